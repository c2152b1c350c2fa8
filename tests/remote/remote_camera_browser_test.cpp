// The camera's view on the remote's page in headless Chromium (tests/remote/browser/),
// with the stand-in camera preloaded into the remote and the controller on the simulated
// board at real speed, restarted after each Stop as its boot service would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "camera_fixture.h"
#include "remote_harness.h"

namespace {

// Each test gets a remote and a controller with one camera plugged in, then leaves the browser
// work to a Node script and judges it by the exit status and by the remote still running.
// runScript needs the objects SetUp builds, for the address, token file and device; a failed
// assertion in SetUp keeps the test body from running. An empty K47_PICTURE_DIR counts as unset.
std::string pictureDir() {
    const char* dir = getenv("K47_PICTURE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : K47_PICTURE_BUILD_DIR;
}

class CameraBrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fileExists(scriptDir_ + "/node_modules/playwright-core"))
            << "playwright-core is missing: run 'npm ci' in " << scriptDir_
            << " (scripts/test.sh does)";
        ASSERT_TRUE(fileExists("/usr/bin/chromium"))
            << "chromium is missing (scripts/test.sh installs it)";
        ASSERT_EQ(mkdir(root_.path("cameras").c_str(), 0755), 0);
        camera_ = std::make_unique<StandInCamera>(root_.path("cameras"));
        camera_->plug("video0");
        RemoteSystemOptions options;
        options.simEnv["K47_SIM_SPEED"] = "1";
        options.simEnv["K47_SIM_TRACE_APPEND"] = "1";
        // The controller runs in the background under wait because a shell holds back its trap
        // until a foreground child ends; this way TERM kills the child and leaves the loop at
        // once.
        options.controllerWrapper = {"/bin/sh", "-c",
                                     "trap 'kill $c 2>/dev/null; exit 0' TERM INT; "
                                     "while :; do \"$0\" \"$@\" & c=$!; wait $c; sleep 0.3; done"};
        options.remoteEnv = camera_->env();
        options.remoteArguments = {"--camera", camera_->device("video0")};
        system_ = std::make_unique<RemoteSystem>(options);
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }

    // Runs script; what it printed.
    std::string runScript(const std::string& script, const std::string& extra = "") {
        // Only the token file's path is on the command line. extra must be NAME='value'
        // assignments, as it stands before the command. After 150 s timeout exits with 124, which
        // fails the status check below.
        std::string command = "cd '" + scriptDir_ + "' && REMOTE_URL='" + system_->origin() +
                              "/' TOKEN_FILE='" + system_->tokenPath() + "' TRACE_FILE='" +
                              system_->controller().rootDir() + "/trace' CAMERA_DEVICE='" +
                              camera_->device("video0") + "' " + extra + " timeout 150 node " +
                              script + " 2>&1";
        FILE* run = popen(command.c_str(), "r");
        EXPECT_NE(run, nullptr);
        std::string output;
        // EXPECT_NE does not return, so a null pipe must not reach finishPipe.
        if (run == nullptr) return output;
        int status = finishPipe(run, output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_TRUE(system_->remote().running()) << system_->remoteOutput();
        return output;
    }

    // Members are destroyed in reverse order: the system goes before the camera and the directory
    // it uses.
    const std::string scriptDir_ = K47_BROWSER_TEST_DIR;
    TemporaryDirectory root_{"k47c1-camera-page"};
    std::unique_ptr<StandInCamera> camera_;
    std::unique_ptr<RemoteSystem> system_;
};

TEST_F(CameraBrowserTest, ThePageShowsFramesThatAdvanceBesideThePad) {
    const std::string dir = pictureDir();
    runScript("camera_view.js", "SCREENSHOT='" + dir + "/remote-camera.png' PHONE_SCREENSHOT='" +
                                    dir + "/remote-camera-phone.png'");
}

TEST_F(CameraBrowserTest, TenTabsWithTheCameraOnAndAStopWithin500Ms) {
    // The script fails on a Stop slower than 500 ms; the times are shown with the result.
    const std::string output = runScript("camera_tabs.js");
    // Keeps what was printed before "ten tabs"; without that text find gives npos and the whole
    // output is recorded.
    RecordProperty("stops", output.substr(0, output.find("ten tabs")));
}

}  // namespace
