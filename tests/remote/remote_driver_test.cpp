// k47c1-remote with several clients: one drives at a time, the others are told who; and
// what it shows of the run: the path, the battery's day and the replay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "board_trace.h"
#include "dead_reckoning.h"
#include "remote_harness.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// The remote names a browser by its user agent: the tests below expect "the phone at" for this one
// and "the computer at" for laptopAgent.
constexpr const char* phoneAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36";
constexpr const char* laptopAgent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0";

// A browser's session: signed in with its own user agent.
struct Browser {
    // Held by reference, so the system must outlive the browser; the tests declare it first.
    const RemoteSystem& system;
    httplib::Headers headers;

    // Signs in with the token and keeps the session's cookie for later requests. A constructor
    // cannot use ASSERT, which returns from its function, so a failed sign-in is only recorded,
    // and the cookie stays empty when no answer came.
    Browser(const RemoteSystem& system, const char* userAgent) : system(system) {
        auto client = system.client();
        auto login = client->Post("/api/login", {{"User-Agent", userAgent}},
                                  json{{"token", system.token()}}.dump(), "application/json");
        EXPECT_TRUE(login && login->status == 204);
        std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
        // A Cookie header carries the pair alone, without the attributes after the first
        // semicolon: "a=b; Path=/" becomes "a=b".
        headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"User-Agent", userAgent}};
    }
    // Each request uses a new connection, so it is the headers, not the connection, that tell the
    // remote which browser is asking.
    httplib::Result post(const std::string& path, const json& body = json::object()) const {
        return system.client()->Post(path.c_str(), headers, body.dump(), "application/json");
    }
    // Asks for a short drive, which also takes the wheel when it is free. Returns the status, 202
    // when accepted and 409 when another holds the wheel, or -1 without an answer.
    int drive() const {
        auto result = post("/api/commands", {{"motion", "forward"}, {"seconds", 0.5}});
        return result ? result->status : -1;
    }
    // Tries to drive while another holds the wheel. The 409 is checked here, so a caller may
    // ignore the returned text.
    std::string refusal() const {
        auto result = post("/api/commands", {{"motion", "backward"}, {"seconds", 0.5}});
        EXPECT_TRUE(result && result->status == 409);
        return result ? json::parse(result->body, nullptr, false).value("error", "") : "";
    }
    // The seat as this browser's session sees it: "mine", "holder" and "takenOverBy" are answered
    // for whoever asks. Null without an answer.
    json seat() const {
        auto result = system.client()->Get("/api/state", headers);
        return result ? json::parse(result->body, nullptr, false)["seat"] : json();
    }
};

// Drives with the bearer token instead of a session, so it stands for one more client beside the
// two browsers. Returns the status as Browser::drive does.
int scriptDrives(const RemoteSystem& system) {
    auto result = system.postJson("/api/commands", R"({"motion":"turn-left","seconds":0.5})");
    return result ? result->status : -1;
}

// The steps build on each other: the wheel goes from phone to laptop by release, back to the phone
// by taking over, and to the laptop again by signing out. Moving a step changes who holds it in
// those after it.
TEST(RemoteDriverTest, OneDrivesAtATimeAndTheOthersAreToldWho) {
    RemoteSystem system;
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    Browser phone(system, phoneAgent);
    Browser laptop(system, laptopAgent);
    const std::string phoneName = "the phone at 127.0.0.1 that signed in at ";

    EXPECT_TRUE(laptop.seat()["holder"].is_null());
    ASSERT_EQ(phone.drive(), 202);
    // rfind from position 0 gives 0 only when the text starts with the name; the sign-in time that
    // follows differs from run to run and is left unchecked.
    EXPECT_EQ(laptop.refusal().rfind("driving: " + phoneName, 0), 0u);
    EXPECT_EQ(scriptDrives(system), 409) << "scripts with the token wait their turn too";
    EXPECT_EQ(laptop.seat()["holder"].get<std::string>().rfind(phoneName, 0), 0u);
    EXPECT_FALSE(laptop.seat()["mine"]);
    EXPECT_TRUE(phone.seat()["mine"]);
    // Anyone may cancel what waits.
    auto cancel = laptop.post("/api/commands/cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200);

    // Let go by its button: the next to drive takes the wheel.
    ASSERT_TRUE(phone.post("/api/seat/release"));
    // This 202 shows the release worked: had the phone still held the wheel, the laptop would have
    // got 409.
    EXPECT_EQ(laptop.drive(), 202);
    EXPECT_EQ(phone.refusal().rfind("driving: the computer at 127.0.0.1", 0), 0u);

    // Taken over after asking: the one who held it is told by whom.
    auto take = phone.post("/api/seat/take");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->status, 204);
    EXPECT_EQ(phone.drive(), 202);
    EXPECT_EQ(laptop.seat()["takenOverBy"].get<std::string>().rfind(phoneName, 0), 0u);
    // Called for the check inside it: the laptop must now get 409.
    laptop.refusal();

    // Signing out lets go too.
    ASSERT_TRUE(phone.post("/api/logout"));
    EXPECT_EQ(laptop.drive(), 202);
    // Driving again clears the notice that the phone had taken over.
    EXPECT_TRUE(laptop.seat()["takenOverBy"].is_null());
    EXPECT_EQ(scriptDrives(system), 409);
}

// A browser's live view (/api/events) on a connection of its own.
class LiveView {
  public:
    // Sends the request by hand on a plain socket, since the answer is a stream that stays open
    // and is read piece by piece in seatOnceItHolds. The browser's headers carry its cookie, which
    // ties the stream to its session.
    LiveView(const RemoteSystem& system, const Browser& browser) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(system.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string request =
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(system.port()) +
            "\r\nAccept: text/event-stream\r\n";
        for (const auto& header : browser.headers) {
            request += header.first + ": " + header.second + "\r\n";
        }
        // The empty line ends the request's headers; without it the remote would keep waiting for
        // more.
        request += "\r\n";
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With MSG_NOSIGNAL a connection closed by the remote makes send fail here instead of
        // raising SIGPIPE.
        EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    ~LiveView() { close(fd_); }
    // The object owns its socket; a copy would close the same descriptor twice.
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // The seat of the first state sent that condition holds for; null after 10 s without.
    json seatOnceItHolds(const std::function<bool(const json&)>& condition) {
        // States are used up in the order they came: those the condition rejects are dropped, and
        // a later call goes on after the one returned. A closed connection also ends the wait with
        // null, before the time is up.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t start;
            while ((start = received_.find("data: ")) != std::string::npos) {
                size_t end = received_.find("\n\n", start);
                // Only part of the event has come; it stays in received_ until the next recv
                // completes it.
                if (end == std::string::npos) break;
                json state =
                    json::parse(received_.substr(start + 6, end - start - 6), nullptr, false);
                // Erases the event and whatever stood before it, such as the response's own
                // headers. For "data: {}" and its two newlines, start is 0 and end is 8: the JSON
                // is the 2 characters from 6, and 10 are erased.
                received_.erase(0, end + 2);
                if (state.is_object() && condition(state["seat"])) return state["seat"];
            }
            pollfd ready = {fd_, POLLIN, 0};
            // Waits in steps of 200 ms, so that a silent stream still gets back to the deadline
            // check.
            if (poll(&ready, 1, 200) != 1) continue;
            char buffer[4096];
            ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received_.append(buffer, size_t(count));
        }
        return json();
    }

  private:
    int fd_ = -1;
    // Bytes received but not yet used, kept between calls because one recv may end inside an event
    // or bring several.
    std::string received_;
};

// Every live view tells its own browser what the seat is to it.
TEST(RemoteDriverTest, EachLiveViewShowsTheSeatAsItIsToItsBrowser) {
    RemoteSystem system;
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    Browser phone(system, phoneAgent);
    Browser laptop(system, laptopAgent);
    LiveView phoneView(system, phone);
    LiveView laptopView(system, laptop);
    // is_object comes first because a constant json value that is null throws when indexed by a
    // key.
    auto free = [](const json& seat) { return seat.is_object() && seat["holder"].is_null(); };
    // Seeing the free seat first proves both streams are running before the phone drives, so the
    // held seat reaches them as a change.
    ASSERT_FALSE(phoneView.seatOnceItHolds(free).is_null());
    ASSERT_FALSE(laptopView.seatOnceItHolds(free).is_null());

    ASSERT_EQ(phone.drive(), 202);
    auto held = [](const json& seat) { return seat.is_object() && !seat["holder"].is_null(); };
    const json phoneSeat = phoneView.seatOnceItHolds(held);
    const json laptopSeat = laptopView.seatOnceItHolds(held);
    ASSERT_FALSE(phoneSeat.is_null());
    ASSERT_FALSE(laptopSeat.is_null());
    EXPECT_TRUE(phoneSeat["mine"]);
    EXPECT_FALSE(laptopSeat["mine"]);
    EXPECT_EQ(phoneSeat["holder"], laptopSeat["holder"]);
    // The holder reads the same to both, while "you" names the browser that asks.
    EXPECT_NE(phoneSeat["you"], laptopSeat["you"]);
}

TEST(RemoteDriverTest, TheWheelIsLetGoAfterItsIdleTime) {
    RemoteSystemOptions options;
    // One second, so that the wheel falls free well within the 10 s waited below.
    options.remoteArguments = {"--seat-idle", "1"};
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    Browser phone(system, phoneAgent);
    ASSERT_EQ(phone.drive(), 202);
    // Its page is told without asking: the stream's state changes.
    ASSERT_TRUE(
        system.waitForState([](const json& state) { return state["seat"]["holder"].is_null(); },
                            std::chrono::seconds(10)));
    EXPECT_EQ(scriptDrives(system), 202);
    // state() asks with the same bearer token that scriptDrives used, so the seat is its own.
    EXPECT_TRUE(system.state()["seat"]["mine"]);
}

TEST(RemoteDriverTest, RefusesABadSeatIdleAndBadGeometry) {
    // Zero, a number with a unit, a negative number and a word: each must be refused.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--seat-idle", "0"},
                                               {"--seat-idle", "1m"},
                                               {"--full-speed", "-1"},
                                               {"--track-width", "wide"}}) {
        RemoteSystemOptions options;
        options.withController = false;
        options.remoteArguments = arguments;
        RemoteSystem system(options);
        // The result is not checked: the remote is expected to exit without listening, which ends
        // the wait inside start() early.
        system.start();
        // waitForExit gives the raw wait status, which holds the exit code in its second byte:
        // code 2 reads as 512.
        EXPECT_EQ(system.remote().waitForExit(), 2 << 8) << arguments[0] << " " << arguments[1];
        EXPECT_NE(system.remoteOutput().find("usage: k47c1-remote"), std::string::npos);
    }
}

// The path is the trace tool's reckoning of the same trace, with the remote's geometry.
TEST(RemoteDriverTest, ShowsThePathTheBatterysDayAndTheReplayOfItsTrace) {
    RemoteSystemOptions options;
    options.remoteArguments = {"--full-speed", "0.3", "--track-width", "0.12"};
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    for (const char* command :
         {R"({"motion":"forward","seconds":1})", R"({"motion":"front-left","seconds":1.5})",
          R"({"motion":"turn-right","seconds":0.5})"}) {
        auto sent = system.postJson("/api/commands", command);
        ASSERT_TRUE(sent && sent->status == 202);
    }
    // An empty queue alone would not do, as the last command may still be running: all three must
    // be in the history and the board no longer busy. The board is checked to be an object before
    // its field is read.
    ASSERT_TRUE(system.waitForState([](const json& state) {
        return state["queue"].empty() && state["history"].size() == 3 &&
               state["board"].is_object() && state["board"]["busy"] == 0;
    }));
    // The trace as it stands once the wheels are still: its end does not move after.
    std::vector<boardtrace::Record> records;
    std::string error;
    ASSERT_TRUE(boardtrace::readFile(system.controller().rootDir() + "/trace", records, error))
        << error;
    // Must match the arguments given to the remote above, or the two reckonings would differ.
    const tracetool::VehicleGeometry geometry{0.3, 0.12};
    const tracetool::Pose end = tracetool::reckonPath(records, geometry).back().pose;
    // The remote reads the trace on its own round, which may come after the state's.
    json shown;
    // A point is time, x, y and heading. The path has caught up when its last point is no earlier
    // than the trace's last record; comparing sooner would set a shorter path against the full
    // one.
    const bool caughtUp = pollUntil(
        [&] {
            auto path = system.client()->Get("/api/path", system.bearer());
            if (!path || path->status != 200) return false;
            shown = json::parse(path->body)["path"];
            return shown.is_object() && shown["commands"].size() == 3 &&
                   shown["points"].back()[0].get<int64_t>() >= records.back().timeUs;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    ASSERT_TRUE(shown.is_object());
    EXPECT_TRUE(caughtUp) << shown.dump();
    const json& last = shown["points"].back();
    EXPECT_NEAR(last[1].get<double>(), end.xM, 1e-9);
    EXPECT_NEAR(last[2].get<double>(), end.yM, 1e-9);
    EXPECT_NEAR(last[3].get<double>(), end.headingRad, 1e-9);
    // Two paths that never moved would agree as well; this demands real travel forward.
    EXPECT_GT(end.xM, 0.25);
    ASSERT_EQ(shown["commands"].size(), 3u);
    // Commands are numbered from 1, so index 1 holds number 2, the "front-left" sent above.
    EXPECT_EQ(shown["commands"][1]["number"], 2);
    EXPECT_EQ(shown["commands"][1]["motion"], "front left arc");

    // A reading written to Battery.txt joins the day's readings, with its own time; the
    // controller is stopped first, or its own next reading would replace it at once.
    system.controller().sendSignal(SIGTERM);
    ASSERT_NE(system.controller().waitForExit(), -1);
    const std::string battery = system.controller().path("Battery.txt");
    // Written beside the file and then renamed over it, so the remote cannot read a half-written
    // one.
    writeFile(battery + ".new", "Battery =   431/   435\n\n");
    ASSERT_EQ(rename((battery + ".new").c_str(), battery.c_str()), 0);
    struct stat status;
    // Renaming keeps the modification time, which the reading must carry as its own.
    ASSERT_EQ(stat(battery.c_str(), &status), 0);
    json history;
    ASSERT_TRUE(system.remote().waitFor([&] {
        auto result = system.client()->Get("/api/battery", system.bearer());
        if (!result || result->status != 200) return false;
        history = json::parse(result->body);
        return !history["readings"].empty() && history["readings"].back()[1] == 431;
    })) << history.dump();
    EXPECT_EQ(history["threshold"], 435);
    EXPECT_EQ(history["readings"].back()[0].get<long long>(), (long long)status.st_mtime);
    EXPECT_FALSE(history["readings"].back()[2]);

    auto replay = system.client()->Get("/api/replay", system.bearer());
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 200);
    EXPECT_EQ(replay->get_header_value("Content-Disposition"),
              "attachment; filename=\"k47c1-replay.html\"");
    EXPECT_EQ(replay->body.rfind("<!doctype html>", 0), 0u);
    // The replay carries the geometry from the remote's arguments, not a default.
    EXPECT_NE(replay->body.find("\"fullSpeedMps\":0.3"), std::string::npos);

    // None of it without signing in.
    for (const char* view : {"/api/path", "/api/battery", "/api/replay"}) {
        auto refused = system.client()->Get(view);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << view;
    }
}

TEST(RemoteDriverTest, WithoutATraceThereIsNoPathAndNoReplay) {
    RemoteSystemOptions options;
    options.withController = false;
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    // A missing trace is no error for the path, which answers 200 with null; the replay has
    // nothing to send and answers 404.
    auto path = system.client()->Get("/api/path", system.bearer());
    ASSERT_TRUE(path && path->status == 200);
    EXPECT_TRUE(json::parse(path->body)["path"].is_null());
    auto replay = system.client()->Get("/api/replay", system.bearer());
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 404);
}

}  // namespace
