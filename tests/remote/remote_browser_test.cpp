// The remote's page in headless Chromium (tests/remote/browser/drive_page.js), against the
// remote and the controller on the simulated board at real speed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "remote_harness.h"

namespace {

TEST(RemoteBrowserTest, DrivesTheVehicleFromThePage) {
    const std::string scriptDir = K47_BROWSER_TEST_DIR;
    ASSERT_TRUE(fileExists(scriptDir + "/node_modules/playwright-core"))
        << "playwright-core is missing: run 'npm ci' in " << scriptDir << " (scripts/test.sh does)";
    ASSERT_TRUE(fileExists("/usr/bin/chromium"))
        << "chromium is missing (scripts/test.sh installs it)";

    RemoteSystemOptions options;
    options.simEnv["K47_SIM_SPEED"] = "1";
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();

    // The token goes by its file, never on a command line.
    std::string command = "cd '" + scriptDir + "' && REMOTE_URL='" + system.origin() +
                          "/' TOKEN_FILE='" + system.tokenPath() + "' WORK_DIR='" +
                          system.controller().workDir() + "' TRACE_FILE='" +
                          system.controller().rootDir() + "/trace' SCREENSHOT='" +
                          K47_SCREENSHOT_PATH + "' PHONE_SCREENSHOT='" + K47_PHONE_SCREENSHOT_PATH +
                          "' timeout 150 node drive_page.js 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char buffer[512];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, run)) > 0) output.append(buffer, count);
    int status = pclose(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(system.remoteOutput().find(system.token()), std::string::npos);
}

}  // namespace
