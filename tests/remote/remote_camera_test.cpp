// The camera through the remote, against the stand-in camera preloaded into it: the stream
// of the newest frames, its viewers and their bound, a camera that goes and comes back or
// will not work, and a picture at the end of every command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "camera_fixture.h"
#include "camera_pictures.h"
#include "remote_harness.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// AddressSanitizer keeps what is freed for a while, and more beside: no bound holds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentSizeMeans = false;
#else
constexpr bool residentSizeMeans = true;
#endif

class RemoteCameraTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mkdir(cameraDir().c_str(), 0755), 0); }

    std::string cameraDir() const { return root_.path("cameras"); }

    // The remote with the camera at dir/name, beside the controller.
    void startSystem(const StandInCamera& camera, const std::string& device,
                     std::vector<std::string> extra = {}, bool realTime = false) {
        RemoteSystemOptions options;
        // The board's trace then runs on a clock as fast as the pictures'.
        if (realTime) options.simEnv["K47_SIM_SPEED"] = "1";
        options.remoteEnv = camera.env();
        options.remoteArguments = {"--camera", device};
        options.remoteArguments.insert(options.remoteArguments.end(), extra.begin(), extra.end());
        system_ = std::make_unique<RemoteSystem>(options);
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }
    RemoteSystem& sys() { return *system_; }
    std::string bearer() { return "Authorization: Bearer " + sys().token() + "\r\n"; }
    bool waitForCamera(const std::string& state, const std::string& message = "") {
        return sys().waitForState([&](const json& current) {
            return current["camera"].is_object() && current["camera"]["state"] == state &&
                   current["camera"]["message"].get<std::string>().find(message) !=
                       std::string::npos;
        });
    }
    std::unique_ptr<CameraViewer> openViewer(int receiveBytes = 0) {
        auto viewer = std::make_unique<CameraViewer>(sys().port(), bearer(), receiveBytes);
        EXPECT_TRUE(viewer->readHead());
        EXPECT_EQ(viewer->status(), 200) << viewer->head();
        return viewer;
    }

    TemporaryDirectory root_{"k47c1-camera"};
    std::unique_ptr<RemoteSystem> system_;
};

TEST_F(RemoteCameraTest, AViewerGetsTheNewFramesWholeAndInOrder) {
    StandInCamera camera(cameraDir());
    camera.plug("video0");
    startSystem(camera, camera.device("video0"));
    ASSERT_TRUE(waitForCamera("streaming", "640x480"));

    auto viewer = openViewer();
    EXPECT_NE(viewer->head().find("Content-Type: multipart/x-mixed-replace;boundary=k47c1-frame"),
              std::string::npos)
        << viewer->head();
    CameraPart previous;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 15; ++i) {
        CameraPart part;
        ASSERT_TRUE(viewer->readPart(part)) << i;
        EXPECT_TRUE(isWholeJpeg(part.jpeg));
        EXPECT_GT(part.number, previous.number);
        EXPECT_GT(standInFrameNumber(part.jpeg), standInFrameNumber(previous.jpeg));
        EXPECT_GE(part.ageUs, 0);
        previous = part;
    }
    // At the default of 15 frames a second, not the camera's 30.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_GT(seconds, 14 / 15.0 * 0.8);
}

TEST_F(RemoteCameraTest, OnlyTheTokensHoldersSeeTheCamera) {
    StandInCamera camera(cameraDir());
    camera.plug("video0");
    startSystem(camera, camera.device("video0"));
    // A signed-in page sees it until it signs out (first: a wrong token makes the address wait).
    auto login = sys().client()->Post("/api/login", "{\"token\":\"" + sys().token() + "\"}",
                                      "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 204);
    const std::string cookie = login->get_header_value("Set-Cookie");
    const std::string session = cookie.substr(0, cookie.find(';'));
    CameraViewer viewer(sys().port(), "Cookie: " + session + "\r\n");
    ASSERT_TRUE(viewer.readHead());
    ASSERT_EQ(viewer.status(), 200) << viewer.head();
    CameraPart part;
    ASSERT_TRUE(viewer.readPart(part));
    auto logout =
        sys().client()->Post("/api/logout", {{"Cookie", session}}, "{}", "application/json");
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 204);
    EXPECT_TRUE(viewer.closedByServer(10s));

    const struct {
        const char* what;
        std::string headers;
    } strangers[] = {
        {"no credentials", ""},
        {"a wrong token", "Authorization: Bearer wrong\r\n"},
        {"a session that is not open", "Cookie: k47c1_session=0123456789abcdef\r\n"},
    };
    for (const auto& stranger : strangers) {
        SCOPED_TRACE(stranger.what);
        CameraViewer viewer(sys().port(), stranger.headers);
        ASSERT_TRUE(viewer.readHead());
        EXPECT_EQ(viewer.status(), 401) << viewer.head();
        EXPECT_EQ(viewer.head().find("multipart"), std::string::npos);
    }
}

TEST_F(RemoteCameraTest, AStalledViewerSkipsFramesAndTheRemoteStaysSmall) {
    // Frames of about a megabyte at 30 a second: a backlog would be 30 MB a second each.
    StandInCamera camera(cameraDir(), 1280, 720, true);
    camera.plug("video0");
    startSystem(camera, camera.device("video0"),
                {"--camera-size", "1280x720", "--camera-rate", "30"});
    ASSERT_TRUE(waitForCamera("streaming", "1280x720"));
    auto reader = openViewer();
    CameraPart part;
    ASSERT_TRUE(reader->readPart(part));
    const long before = residentKiB(sys().remote().pid());

    std::vector<std::unique_ptr<CameraViewer>> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(openViewer(4096));
    // The one that reads keeps up meanwhile.
    uint64_t last = part.number;
    for (const auto until = std::chrono::steady_clock::now() + 4s;
         std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(reader->readPart(part));
        EXPECT_GT(part.number, last);
        last = part.number;
    }
    const long after = residentKiB(sys().remote().pid());
    if (residentSizeMeans) {
        EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    }

    // The stalled one finishes the frame it was given, then gets the newest: no backlog.
    CameraPart first, next;
    ASSERT_TRUE(stalled[0]->readPart(first));
    ASSERT_TRUE(stalled[0]->readPart(next));
    EXPECT_GT(next.number, first.number + 30) << "frames were not skipped";
    EXPECT_LT(next.ageUs, 1000000);
    EXPECT_TRUE(isWholeJpeg(next.jpeg));
    EXPECT_TRUE(sys().remote().running());
}

TEST_F(RemoteCameraTest, AtMostFourViewersAndTheFifthIsToldWhy) {
    StandInCamera camera(cameraDir());
    camera.plug("video0");
    startSystem(camera, camera.device("video0"));
    ASSERT_TRUE(waitForCamera("streaming"));
    std::vector<std::unique_ptr<CameraViewer>> viewers;
    for (int i = 0; i < 4; ++i) viewers.push_back(openViewer());
    CameraViewer fifth(sys().port(), bearer());
    ASSERT_TRUE(fifth.readHead());
    EXPECT_EQ(fifth.status(), 503);
    std::string body = fifth.readBody();
    EXPECT_NE(body.find("shown to 4 viewers already"), std::string::npos) << body;
    // The state and a Stop are still answered.
    EXPECT_TRUE(sys().state().is_object());
    auto stop = sys().postJson("/api/stop", "{}");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);

    // Once one leaves, another may come.
    viewers.pop_back();
    bool admitted = sys().remote().waitFor([&] {
        CameraViewer again(sys().port(), bearer());
        return again.readHead() && again.status() == 200;
    });
    EXPECT_TRUE(admitted);
}

TEST_F(RemoteCameraTest, ACameraUnpluggedAndPluggedInAgainIsSaidOnceAndShownAgain) {
    StandInCamera camera(cameraDir());
    camera.plug("video0");
    // The stable name that a replugged camera keeps, whatever /dev/videoN it comes back as.
    const std::string stable = cameraDir() + "/usb-camera-index0";
    ASSERT_EQ(symlink(camera.device("video0").c_str(), stable.c_str()), 0);
    startSystem(camera, stable);
    ASSERT_TRUE(waitForCamera("streaming"));
    auto viewer = openViewer();
    CameraPart part;
    ASSERT_TRUE(viewer->readPart(part));

    camera.unplug("video0");
    ASSERT_TRUE(waitForCamera("lost", "camera lost, retrying"));
    // Tried again and again meanwhile, and said once.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(countOf(sys().remoteOutput(), "camera lost, retrying"), 1) << sys().remoteOutput();
    EXPECT_EQ(countOf(sys().remoteOutput(), "no camera"), 0) << sys().remoteOutput();
    EXPECT_TRUE(sys().remote().running());

    camera.plug("video1");
    ASSERT_EQ(unlink(stable.c_str()), 0);
    ASSERT_EQ(symlink(camera.device("video1").c_str(), stable.c_str()), 0);
    ASSERT_TRUE(waitForCamera("streaming"));
    // The same viewer sees it again, on the stream it had.
    CameraPart again;
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        ASSERT_TRUE(viewer->readPart(again));
        shown = again.number > part.number && standInFrameNumber(again.jpeg) >= 0;
    }
    EXPECT_TRUE(shown);
}

// A camera that is not there or does not work at the start is said so, and taken once it
// works; meanwhile viewers wait and the remote serves on.
TEST_F(RemoteCameraTest, ACameraThatDoesNotWorkIsSaidSoAndTakenOnceItDoes) {
    const struct {
        const char* what;
        bool plugged;
        std::string setting;
        const char* state;
        const char* message;
    } cases[] = {
        {"no camera at all", false, "", "missing", "no camera"},
        {"no MJPEG", true, "formats=YUYV,H264\n", "unusable", "only YUYV, H264"},
        {"it sends nothing", true, "fault=stall\n", "lost", "camera lost, retrying"},
        {"every frame larger than its buffer", true, "fault=oversize\n", "lost",
         "camera lost, retrying"},
    };
    StandInCamera camera(cameraDir());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.plugged) camera.plug("video0", row.setting);
        startSystem(camera, camera.device("video0"));
        auto viewer = openViewer();
        ASSERT_TRUE(waitForCamera(row.state, row.message));
        CameraPart part;
        EXPECT_FALSE(viewer->readPart(part, 500ms)) << "a frame came through";
        EXPECT_EQ(countOf(sys().remoteOutput(), row.message), 1) << sys().remoteOutput();

        camera.plug("video0");
        // The camera of no MJPEG is looked at again less often.
        ASSERT_TRUE(viewer->readPart(part, 15s));
        EXPECT_TRUE(isWholeJpeg(part.jpeg));
        EXPECT_TRUE(waitForCamera("streaming"));
        system_.reset();
        camera.unplug("video0");
    }
}

std::vector<std::string> picturesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (dirent* entry = readdir(listing)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RemoteCameraTest, APictureAtTheEndOfEveryCommandWhateverSentIt) {
    StandInCamera camera(cameraDir());
    camera.plug("video0");
    const std::string pictures = root_.path("pictures");
    ASSERT_EQ(mkdir(pictures.c_str(), 0755), 0);
    startSystem(camera, camera.device("video0"), {"--camera-pictures", pictures}, true);
    ASSERT_TRUE(waitForCamera("streaming"));
    const int64_t begunMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();

    // Two dropped straight into the directory, one through the remote.
    ASSERT_TRUE(sys().controller().runCommand("xxxxxx001xx011\n"));
    ASSERT_TRUE(sys().remote().waitFor([&] { return picturesIn(pictures).size() == 1; }));
    ASSERT_TRUE(sys().controller().runCommand("xxxxxx101xx011\n"));
    ASSERT_TRUE(sys().remote().waitFor([&] { return picturesIn(pictures).size() == 2; }));
    auto sent = sys().postJson("/api/commands", R"({"motion":"forward","seconds":0.5})");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 202);
    ASSERT_TRUE(sys().remote().waitFor([&] { return picturesIn(pictures).size() == 3; }));
    std::this_thread::sleep_for(1s);  // and no more for the same commands

    const std::vector<std::string> names = picturesIn(pictures);
    ASSERT_EQ(names.size(), 3u);
    long previousFrame = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        uint64_t number = 0;
        int64_t unixMs = 0;
        ASSERT_TRUE(remote::parsePictureName(names[i], number, unixMs)) << names[i];
        EXPECT_EQ(number, i + 1);
        EXPECT_GE(unixMs, begunMs - 1000);
        const std::string jpeg = readFile(pictures + "/" + names[i]);
        EXPECT_TRUE(isWholeJpeg(jpeg));
        EXPECT_GT(standInFrameNumber(jpeg), previousFrame);
        previousFrame = standInFrameNumber(jpeg);
    }

    // The replay of the run shows them, each from the end of its command.
    const std::string replay = root_.path("replay.html");
    const std::string command = std::string(K47C1_TRACE_PATH) + " html '" +
                                sys().controller().rootDir() + "/trace' --pictures '" + pictures +
                                "' -o '" + replay + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    const std::string page = readFile(replay);
    const size_t start = page.find("<script type=\"application/json\" id=\"run-data\">");
    ASSERT_NE(start, std::string::npos);
    const json run = json::parse(page.substr(
        page.find('>', start) + 1, page.find("</script>", start) - page.find('>', start) - 1));
    ASSERT_EQ(run["pictures"].size(), 3u) << run["pictures"].dump().substr(0, 500);
    ASSERT_EQ(run["commands"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run["pictures"][i]["name"], names[i]);
        EXPECT_EQ(run["pictures"][i]["t"], run["commands"][i]["endUs"]);
    }
    // And so does the replay that the page downloads.
    auto downloaded = sys().client()->Get("/api/replay", sys().bearer());
    ASSERT_TRUE(downloaded);
    ASSERT_EQ(downloaded->status, 200);
    for (const std::string& name : names) {
        EXPECT_NE(downloaded->body.find("\"name\":\"" + name + "\""), std::string::npos) << name;
    }
}

}  // namespace
