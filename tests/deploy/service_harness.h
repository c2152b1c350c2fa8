// What the tests of the boot services share: a script installed as the board has it but run
// by the shell under test, a settings file in the form the scripts read, and a run of the
// script with that file.
#pragma once

#include <map>
#include <string>

// Installs the deploy/ file named source as target, its first line replaced by shebang and,
// with onlyPath, its PATH= line by PATH=onlyPath; false when it has no such line.
bool installUnderShell(const std::string& source, const std::string& target,
                       const std::string& shebang, const std::string& onlyPath = "");
// Writes settings as NAME='VALUE' lines, over changes to them, to path.
void writeSettings(const std::string& path, std::map<std::string, std::string> settings,
                   const std::map<std::string, std::string>& changes);
// Runs "script action" (after prefix, a wrapper, when given) with K47C1_DEFAULTS=settings,
// its output to outputPath and into output; returns its exit status, -1 when it had none.
int runWithSettings(const std::string& settings, const std::string& script,
                    const std::string& action, const std::string& outputPath, std::string& output,
                    const std::string& prefix = "");
