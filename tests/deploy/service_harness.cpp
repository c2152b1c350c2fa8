/*
 * Prepares a boot script and its settings file on disk, then runs the script through the system
 * shell and hands back its exit status and combined output.
 */
#include "service_harness.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "program_harness.h"

bool installUnderShell(const std::string& source, const std::string& target,
                       const std::string& shebang, const std::string& onlyPath) {
    std::string script = readFile(std::string(K47_SOURCE_DIR) + "/deploy/" + source);
    // The kept text begins with the old first line's line feed, so shebang comes without one.
    script = shebang + script.substr(script.find('\n'));
    if (!onlyPath.empty()) {
        size_t path = script.find("\nPATH=");
        if (path == std::string::npos) return false;
        // The search from path + 1 skips the line feed already matched: for "\nPATH=/bin\n", 10
        // characters are replaced and the closing line feed stays.
        script.replace(path, script.find('\n', path + 1) - path, "\nPATH=" + onlyPath);
    }
    writeFile(target, script);
    chmod(target.c_str(), 0755);
    return true;
}

void writeSettings(const std::string& path, std::map<std::string, std::string> settings,
                   const std::map<std::string, std::string>& changes) {
    // settings is the function's own copy, so the caller's map keeps its values.
    for (const auto& change : changes) settings[change.first] = change.second;
    std::string text;
    for (const auto& setting : settings) text += setting.first + "='" + setting.second + "'\n";
    writeFile(path, text);
}

int runWithSettings(const std::string& settings, const std::string& script,
                    const std::string& action, const std::string& outputPath, std::string& output,
                    const std::string& prefix) {
    // prefix stands unquoted so that a wrapper can bring its own arguments.
    std::string command = "K47C1_DEFAULTS='" + settings + "' " + prefix + " '" + script + "' " +
                          action + " >'" + outputPath + "' 2>&1 </dev/null";
    int status = system(command.c_str());
    output = readFile(outputPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
