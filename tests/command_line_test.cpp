// What every program answers on its command line beside its own options: --help with its
// usage on standard output, --version with its name and the one version of them all, an
// unknown option with its usage on standard error and status 2; each before it touches a
// file, a board output or the working directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
