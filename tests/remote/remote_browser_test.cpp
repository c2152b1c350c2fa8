// The remote's page in headless Chromium (tests/remote/browser/drive_page.js), against the
// remote and the controller on the simulated board at real speed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "remote_harness.h"

namespace {

// Runs script (in browser/) against system with the settings given; its output, and
// whether it ended well.
bool runPageScript(const std::string& script, RemoteSystem& system, const std::string& settings,
                   std::string& output) {
    const std::string scriptDir = K47_BROWSER_TEST_DIR;
    // The token goes by its file, never on a command line.
    std::string command = "cd '" + scriptDir + "' && REMOTE_URL='" + system.origin() +
                          "/' TOKEN_FILE='" + system.tokenPath() + "' WORK_DIR='" +
                          system.controller().workDir() + "' " + settings + " timeout 150 node " +
                          script + " 2>&1";
    FILE* run = popen(command.c_str(), "r");
    if (run == nullptr) return false;
    char buffer[512];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, run)) > 0) output.append(buffer, count);
    int status = pclose(run);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void expectBrowserAtHand() {
    const std::string scriptDir = K47_BROWSER_TEST_DIR;
    ASSERT_TRUE(fileExists(scriptDir + "/node_modules/playwright-core"))
        << "playwright-core is missing: run 'npm ci' in " << scriptDir << " (scripts/test.sh does)";
    ASSERT_TRUE(fileExists("/usr/bin/chromium"))
        << "chromium is missing (scripts/test.sh installs it)";
}

TEST(RemoteBrowserTest, DrivesTheVehicleFromThePage) {
    ASSERT_NO_FATAL_FAILURE(expectBrowserAtHand());
    RemoteSystemOptions options;
    options.simEnv["K47_SIM_SPEED"] = "1";
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();

    std::string output;
    EXPECT_TRUE(runPageScript("drive_page.js", system,
                              "TRACE_FILE='" + system.controller().rootDir() +
                                  "/trace' SCREENSHOT='" + K47_SCREENSHOT_PATH +
                                  "' PHONE_SCREENSHOT='" + K47_PHONE_SCREENSHOT_PATH + "'",
                              output))
        << output;
    EXPECT_EQ(system.remoteOutput().find(system.token()), std::string::npos);
}

TEST(RemoteBrowserTest, ShowsBytesThatAreNotUtf8AndServesOn) {
    ASSERT_NO_FATAL_FAILURE(expectBrowserAtHand());
    RemoteSystemOptions options;
    options.simEnv["K47_SIM_SPEED"] = "100";
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();

    std::string output;
    EXPECT_TRUE(runPageScript("foreign_bytes.js", system, "", output)) << output;
    EXPECT_TRUE(system.remote().running()) << system.remoteOutput();
    auto state = system.client()->Get("/api/state", system.bearer());
    EXPECT_TRUE(state && state->status == 200);
}

}  // namespace
