// The remote's page in headless Chromium (tests/remote/browser/), against the remote and
// the controller on the simulated board at real speed. The pictures go to the build tree,
// or to K47_PICTURE_DIR when it is set (scripts/make-remote-pictures.sh sets docs/).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "board_trace.h"
#include "dead_reckoning.h"
#include "remote_harness.h"

namespace {

std::string pictureDir() {
    const char* dir = getenv("K47_PICTURE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : K47_PICTURE_BUILD_DIR;
}

class RemoteBrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fileExists(scriptDir_ + "/node_modules/playwright-core"))
            << "playwright-core is missing: run 'npm ci' in " << scriptDir_
            << " (scripts/test.sh does)";
        ASSERT_TRUE(fileExists("/usr/bin/chromium"))
            << "chromium is missing (scripts/test.sh installs it)";
        RemoteSystemOptions options;
        options.simEnv["K47_SIM_SPEED"] = "1";
        // Stop ends the controller; here, as its boot service would, a loop starts it
        // again, adding to the same trace.
        options.simEnv["K47_SIM_TRACE_APPEND"] = "1";
        options.controllerWrapper = {"/bin/sh", "-c",
                                     "trap 'kill $c 2>/dev/null; exit 0' TERM INT; "
                                     "while :; do \"$0\" \"$@\" & c=$!; wait $c; sleep 0.3; done"};
        options.remoteArguments = {"--full-speed", "0.25", "--track-width", "0.16"};
        system_ = std::make_unique<RemoteSystem>(options);
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }
    void TearDown() override {
        if (system_) {
            EXPECT_EQ(system_->remoteOutput().find(system_->token()), std::string::npos);
        }
    }

    // Runs script with the system's addresses and files; returns what it printed.
    std::string runScript(const std::string& script, const std::string& extra = "") {
        // The token goes by its file, never on a command line.
        std::string command = "cd '" + scriptDir_ + "' && REMOTE_URL='" + system_->origin() +
                              "/' TOKEN_FILE='" + system_->tokenPath() + "' WORK_DIR='" +
                              system_->controller().workDir() + "' TRACE_FILE='" + tracePath() +
                              "' " + extra + " timeout 150 node " + script + " 2>&1";
        FILE* run = popen(command.c_str(), "r");
        EXPECT_NE(run, nullptr);
        if (run == nullptr) return "";
        std::string output;
        int status = finishPipe(run, output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        return output;
    }
    std::string tracePath() const { return system_->controller().rootDir() + "/trace"; }

    const std::string scriptDir_ = K47_BROWSER_TEST_DIR;
    std::unique_ptr<RemoteSystem> system_;
};

TEST_F(RemoteBrowserTest, DrivesTheVehicleFromThePage) {
    const std::string dir = pictureDir();
    runScript("drive_page.js", "SCREENSHOT='" + dir + "/remote-basic.png' PHONE_SCREENSHOT='" +
                                   dir + "/remote-basic-phone.png'");
}

// Reads "<label>: X Y HEADING" (after "at T" when at is given) from the script's output.
bool readPose(const std::string& output, const std::string& label, tracetool::Pose& pose,
              int64_t* at = nullptr) {
    size_t start = output.find(label);
    if (start == std::string::npos) return false;
    std::istringstream line(output.substr(start + label.size()));
    if (at != nullptr) {
        std::string colon;
        if (!(line >> *at)) return false;
        line.ignore(1);
    }
    return bool(line >> pose.xM >> pose.yM >> pose.headingRad);
}

// The poses the page showed are the trace tool's reckoning of the same trace, with the
// remote's geometry: the path's end, and the replay's pose at its slider's moment.
TEST_F(RemoteBrowserTest, DrivesFromKeysAGamepadAndTwoBrowsersAndReplaysTheRun) {
    const std::string dir = pictureDir();
    const std::string output =
        runScript("drive_more.js", "PICTURE_DIR='" + dir + "' REPLAY_FILE='" +
                                       system_->controller().rootDir() + "/replay.html'");
    // The controller's runs between the stops, one after another.
    std::vector<boardtrace::Record> records;
    tracetool::RunJoiner runs;
    std::istringstream lines(readFile(tracePath()));
    for (std::string line; std::getline(lines, line);) {
        boardtrace::Record record;
        std::string error;
        ASSERT_TRUE(boardtrace::parseLine(line, record, error)) << line << ": " << error;
        record.timeUs = runs.join(record.timeUs);
        records.push_back(record);
    }
    ASSERT_FALSE(records.empty());
    const tracetool::VehicleGeometry geometry{0.25, 0.16};
    const std::vector<tracetool::PathPoint> path = tracetool::reckonPath(records, geometry);

    tracetool::Pose shownEnd;
    ASSERT_TRUE(readPose(output, "path end: ", shownEnd)) << output;
    // The end of the keys' and the gamepad's drive, before the second browser's.
    bool found = false;
    for (const tracetool::PathPoint& point : path) {
        if (std::abs(point.pose.xM - shownEnd.xM) < 1e-9 &&
            std::abs(point.pose.yM - shownEnd.yM) < 1e-9 &&
            std::abs(point.pose.headingRad - shownEnd.headingRad) < 1e-9 &&
            point.leftSpeedMps == 0 && point.rightSpeedMps == 0) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << "the page's path ended at " << shownEnd.xM << " " << shownEnd.yM << " "
                       << shownEnd.headingRad << ", where the trace never stood";

    tracetool::Pose shownReplay;
    int64_t atUs = 0;
    ASSERT_TRUE(readPose(output, "replay at ", shownReplay, &atUs)) << output;
    const tracetool::Pose reckoned = tracetool::poseAt(path, atUs, geometry);
    EXPECT_NEAR(shownReplay.xM, reckoned.xM, 1e-9);
    EXPECT_NEAR(shownReplay.yM, reckoned.yM, 1e-9);
    EXPECT_NEAR(shownReplay.headingRad, reckoned.headingRad, 1e-9);
}

// Tabs, phones, crowds, a remote that ends and starts again, a stop from outside it: the
// script runs a remote of its own beside the harness's, on the same controller.
TEST_F(RemoteBrowserTest, KeepsItsUsersThroughTabsCrowdsRestartsAndOutsideStops) {
    const std::string output = runScript(
        "page_users.js", std::string("REMOTE_PROGRAM='") + K47C1_REMOTE_PATH + "' LOG_FILE='" +
                             system_->controller().rootDir() + "/stdout'");
    EXPECT_NE(output.find("the page kept its users"), std::string::npos) << output;
}

TEST_F(RemoteBrowserTest, SignsInAgainAfterTheSessionEndedUnderTheOpenPage) {
    const std::string output = runScript("session_again.js");
    EXPECT_NE(output.find("signed in again after the session ended"), std::string::npos) << output;
}

TEST_F(RemoteBrowserTest, ShowsBytesThatAreNotUtf8AndServesOn) {
    runScript("foreign_bytes.js");
    EXPECT_TRUE(system_->remote().running()) << system_->remoteOutput();
    auto state = system_->client()->Get("/api/state", system_->bearer());
    EXPECT_TRUE(state && state->status == 200);
}

}  // namespace
