// A short run of the controller under valgrind's memcheck: no memory error, no leak of its
// own, no file left open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "program_harness.h"

namespace {

constexpr const char* valgrindPath = "/usr/bin/valgrind";

TEST(MemcheckTest, AShortRunHasNoMemoryErrorAndNoLeak) {
    if (access(valgrindPath, X_OK) != 0) GTEST_SKIP() << "skipped: valgrind is not installed";
    ProgramRun::Options options =
        simProgram({{"K47_SIM_SPEED", "100"}, {"K47_SIM_HALT_AFTER", "never"}});
    // Relative to the working directory: the log lands beside it.
    options.wrapper = {valgrindPath, "--leak-check=full", "--show-leak-kinds=definite,indirect",
                       "--track-fds=yes", "--log-file=../memcheck.log"};
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    for (const char* line : {"xxxxxx102xx041", "ShutDownxxxxx2", "xxxxxxxxxxx05x", ""}) {
        ASSERT_TRUE(program.runCommand(std::string(line) + "\n", std::chrono::seconds(60))) << line;
    }
    program.sendSignal(SIGTERM);
    ASSERT_NE(program.waitForExit(std::chrono::seconds(60)), -1);
    EXPECT_NE(program.stdoutText().find("Stopped by signal 15\n"), std::string::npos);

    std::string report = readFile(program.rootDir() + "/memcheck.log");
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    bool leakCheckRan = report.find("LEAK SUMMARY") != std::string::npos ||
                        report.find("All heap blocks were freed") != std::string::npos;
    EXPECT_TRUE(leakCheckRan) << report;
    for (const char* kind : {"definitely lost: ", "indirectly lost: "}) {
        for (size_t at = report.find(kind); at != std::string::npos;
             at = report.find(kind, at + 1)) {
            EXPECT_EQ(report.compare(at + strlen(kind), 2, "0 "), 0) << report;
        }
    }
    // Each command file is closed once its line is read.
    EXPECT_EQ(report.find("Commands.txt"), std::string::npos) << report;
}

}  // namespace
