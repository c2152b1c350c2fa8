// What every program answers on its command line beside its own options: --help with its
// usage on standard output, --version with its name and the one version of them all, an
// unknown option with its usage on standard error and status 2; each before it touches a
// file, a board output or the working directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_harness.h"
#include "program_info.h"

namespace {

// Every program of this build, by path.
std::vector<std::string> programPaths() {
    std::vector<std::string> paths;
    std::istringstream list(K47_PROGRAM_PATHS);
    for (std::string path; std::getline(list, path, ':');) paths.push_back(path);
    return paths;
}

// Every name in directory, those that begin with a dot included.
std::set<std::string> everythingIn(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = opendir(directory.c_str());
    while (dirent* entry = dir == nullptr ? nullptr : readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    if (dir != nullptr) closedir(dir);
    return names;
}

struct Answer {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs the program with arguments in an empty working directory, with the simulated
// board's and the board recorder's traces set beside it, and checks that neither the
// directory nor a trace has anything in it afterwards.
Answer runWith(const std::string& path, const std::vector<std::string>& arguments) {
    TemporaryDirectory recorderDir("k47c1-recorder");
    const std::string recorderTrace = recorderDir.path("trace");
    ProgramRun::Options options;
    options.program = path;
    options.arguments = arguments;
    options.withPicture = false;
    // The harness names the simulated board's trace beside the working directory.
    options.env["K47C1_TRACE"] = recorderTrace;
    ProgramRun program(options);
    program.start();
    int status = program.waitForExit();
    Answer answer;
    answer.exitStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.out = program.stdoutText();
    answer.err = program.stderrText();
    EXPECT_EQ(everythingIn(program.workDir()), std::set<std::string>{});
    EXPECT_FALSE(fileExists(program.rootDir() + "/trace")) << "the simulated board was used";
    EXPECT_FALSE(fileExists(recorderTrace)) << "the board was used";
    return answer;
}

std::string nameOf(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

TEST(CommandLineTest, EveryProgramAnswersHelpVersionAndAnUnknownOption) {
    const std::vector<std::string> paths = programPaths();
    ASSERT_GE(paths.size(), 4u);
    for (const std::string& path : paths) {
        const std::string name = nameOf(path);
        SCOPED_TRACE(name);

        Answer help = runWith(path, {"--help"});
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.err, "");
        const std::string usageLine = help.out.substr(0, help.out.find('\n') + 1);
        // The first line is the usage, naming the program (or the one it is the same as on
        // the simulated board); the list of options has these two.
        EXPECT_TRUE(usageLine.rfind("usage: k47c1", 0) == 0 ||
                    usageLine.rfind("Usage: k47c1", 0) == 0)
            << help.out;
        EXPECT_NE(help.out.find(name), std::string::npos) << help.out;
        for (const char* option : {"--help", "--version"}) {
            EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
        }

        Answer version = runWith(path, {"--version"});
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_EQ(version.out, name + " " + programinfo::version + "\n");
        EXPECT_EQ(version.err, "");

        for (const char* unknown : {"--no-such-option", "-Q"}) {
            SCOPED_TRACE(unknown);
            Answer bad = runWith(path, {unknown});
            EXPECT_EQ(bad.exitStatus, 2);
            EXPECT_EQ(bad.out, "");
            EXPECT_NE(bad.err.find(usageLine), std::string::npos) << bad.err;
        }
    }
}

// The trace tool answers --help and --version after any of its commands as well.
TEST(CommandLineTest, TheTraceToolAnswersAfterACommandAsBeforeIt) {
    std::string path;
    for (const std::string& candidate : programPaths()) {
        if (nameOf(candidate) == "k47c1-trace") path = candidate;
    }
    if (path.empty()) GTEST_SKIP() << "this build makes no trace tool";
    const Answer help = runWith(path, {"--help"});
    const Answer version = runWith(path, {"--version"});
    for (const char* command : {"vcd", "csv", "plot", "html"}) {
        SCOPED_TRACE(command);
        for (const auto& optionAnswer :
             {std::make_pair("--help", help), std::make_pair("--version", version)}) {
            const char* option = optionAnswer.first;
            const Answer& expected = optionAnswer.second;
            Answer answer = runWith(path, {command, option});
            EXPECT_EQ(answer.exitStatus, 0) << option << ": " << answer.err;
            EXPECT_EQ(answer.out, expected.out) << option;
            EXPECT_EQ(answer.err, "") << option;
        }
    }
}

// Every option that a program takes, with a value it takes: the help names each, and the
// program takes each (with --help after it, it answers with that help).
struct ProgramOptions {
    std::string name;
    std::vector<std::string> before;  // what comes first, the trace tool's command
    std::vector<std::vector<std::string>> options;
};

const std::vector<ProgramOptions> optionTable = {
    {"k47c1-log", {}, {{"-c"}, {"-s", "100"}, {"-k", "2"}}},
    {"k47c1-send",
     {},
     {{"-d", "work"},
      {"-t", "5"},
      {"-m", "forward"},
      {"-s", "1"},
      {"-c", "5"},
      {"-l", "3"},
      {"--shutdown"},
      {"--stop"}}},
    {"k47c1-remote",
     {},
     {{"-d", "work"},
      {"-l", "127.0.0.1:0"},
      {"-k", "token"},
      {"--log", "log"},
      {"--trace", "trace"},
      {"--allow-host", "k47c1.local"},
      {"--trusted-proxy", "127.0.0.1"},
      {"--full-speed", "0.2"},
      {"--track-width", "0.15"},
      {"--seat-idle", "60"},
      {"--camera", "/dev/video0"},
      {"--camera-size", "640x480"},
      {"--camera-rate", "15"},
      {"--camera-viewers", "4"},
      {"--camera-pictures", "pictures"},
      {"--camera-list"}}},
    {"k47c1-mqtt",
     {},
     {{"-d", "work"},
      {"--dir", "work"},
      {"-b", "127.0.0.1:1883"},
      {"--broker", "127.0.0.1:1883"},
      {"-i", "rover-1"},
      {"--id", "rover-1"},
      {"-p", "lab/k47c1"},
      {"--prefix", "lab/k47c1"},
      {"-a", "login"},
      {"--login", "login"},
      {"-s", "state"},
      {"--state-dir", "state"},
      {"-e", "10"},
      {"--expire-after", "10"},
      {"--discovery"},
      {"--discovery=homeassistant"},
      {"--discovery-remove"},
      {"-h"}}},
    {"k47c1-trace",
     {"html"},
     {{"-o", "run.html"},
      {"--output", "run.html"},
      {"--full-speed", "0.2"},
      {"--track-width", "0.15"},
      {"--pictures", "pictures"},
      {"-h"}}},
};

TEST(CommandLineTest, EveryOptionThatAProgramTakesIsInItsHelp) {
    std::map<std::string, std::string> pathOf;
    for (const std::string& path : programPaths()) pathOf[nameOf(path)] = path;
    for (const ProgramOptions& program : optionTable) {
        SCOPED_TRACE(program.name);
        // Host tools that this build leaves out have nothing to answer.
        if (pathOf.count(program.name) == 0) continue;
        const std::string path = pathOf[program.name];
        const std::string help = runWith(path, {"--help"}).out;
        for (const std::vector<std::string>& option : program.options) {
            const std::string spelling = option.front().substr(0, option.front().find('='));
            SCOPED_TRACE(spelling);
            // The spelling alone, not the start of a longer one.
            const std::regex named("(^|[\\s\\[,])" + spelling + "($|[\\s\\[\\],=])");
            EXPECT_TRUE(std::regex_search(help, named)) << help;
            std::vector<std::string> arguments = program.before;
            arguments.insert(arguments.end(), option.begin(), option.end());
            arguments.push_back("--help");
            Answer answer = runWith(path, arguments);
            EXPECT_EQ(answer.exitStatus, 0) << answer.err;
            EXPECT_EQ(answer.out, help);
        }
    }
}

}  // namespace
