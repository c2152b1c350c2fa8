// k47c1-remote while it makes the replay of a trace near its 8 MiB bound: a second or more
// here, many on the board, during which Stop and everything else must still be answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "remote_harness.h"

namespace {

using nlohmann::json;

// Many short forwards, each with the busy indicator around it, to just under 8 MiB.
std::string longTrace() {
    std::string trace =
        "0 mraa_pwm_init 6\n0 mraa_pwm_init 5\n0 mraa_pwm_enable 6 1\n0 mraa_pwm_enable 5 1\n";
    const size_t size = (8u << 20) - 4096;
    for (long long timeUs = 1000; trace.size() < size - 256; timeUs += 300000) {
        const std::string start = std::to_string(timeUs) + " ";
        const std::string end = std::to_string(timeUs + 200000) + " ";
        trace += start + "mraa_gpio_write 13 1\n" + start + "mraa_pwm_pulsewidth_us 6 2000\n" +
                 start + "mraa_pwm_pulsewidth_us 5 1000\n" + end + "mraa_pwm_pulsewidth_us 6 0\n" +
                 end + "mraa_pwm_pulsewidth_us 5 0\n" + end + "mraa_gpio_write 13 0\n";
    }
    return trace;
}

class RemoteReplayTest : public testing::Test {
  protected:
    void SetUp() override {
        RemoteSystemOptions options;
        options.withController = false;
        system_.reset(new RemoteSystem(options));
        writeFile(system_->controller().rootDir() + "/trace", longTrace());
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }
    void TearDown() override {
        for (int fd : opened_) close(fd);
    }
    // A connection that has sent a request for path with the token.
    int ask(const std::string& method, const std::string& path, const std::string& body = "") {
        int fd = connectFrom("", system_->port());
        EXPECT_GE(fd, 0);
        opened_.push_back(fd);
        const std::string request = requestFor(method, path, body);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }
    std::string requestFor(const std::string& method, const std::string& path,
                           const std::string& body = "") {
        std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              system_->token() + "\r\n";
        if (method == "POST") {
            request +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        }
        return request + "\r\n" + body;
    }
    // Asks for two replays at once: one is made, the other refused at once. The connection
    // whose replay is being made, or -1 when that is not what happened.
    int startReplay() {
        const int asked[] = {ask("GET", "/api/replay"), ask("GET", "/api/replay")};
        pollfd ready[] = {{asked[0], POLLIN, 0}, {asked[1], POLLIN, 0}};
        if (poll(ready, 2, 60000) < 1) return -1;
        const int refused = (ready[0].revents & POLLIN) != 0 ? 0 : 1;
        const std::string answer = readHttpAnswer(asked[refused], 10000);
        EXPECT_EQ(httpStatus(answer), 503) << answer.substr(0, 200);
        EXPECT_NE(answer.find("another replay is being made"), std::string::npos);
        return httpStatus(answer) == 503 ? asked[1 - refused] : -1;
    }
    void leave(int fd) {
        opened_.erase(std::find(opened_.begin(), opened_.end(), fd));
        close(fd);
    }

    std::unique_ptr<RemoteSystem> system_;

  private:
    std::vector<int> opened_;
};

TEST_F(RemoteReplayTest, StopAndTheStateAreAnsweredWhileAReplayIsMade) {
    const int making = startReplay();
    ASSERT_GE(making, 0);
    const std::string stop = readHttpAnswer(ask("POST", "/api/stop", "{}"), 30000);
    EXPECT_EQ(httpStatus(stop), 200) << stop;
    const std::string state = readHttpAnswer(ask("GET", "/api/state"), 30000);
    EXPECT_EQ(httpStatus(state), 200) << state;
    EXPECT_FALSE(hasInput(making, 0)) << "the replay was made before Stop was answered";
    const std::string replay = readHttpAnswer(making, 60000);
    ASSERT_EQ(httpStatus(replay), 200) << replay.substr(0, 500);
    EXPECT_NE(replay.find("Content-Disposition: attachment; filename=\"k47c1-replay.html\""),
              std::string::npos);
    EXPECT_NE(replay.find("\r\n\r\n<!doctype html>"), std::string::npos);
    // Once it is made, the next may be.
    auto again = system_->client()->Get("/api/replay", system_->bearer());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// The replay of a client that has left is dropped: the new connections opened at once,
// one of which likely has its descriptor, get their own answers and nothing more.
TEST_F(RemoteReplayTest, AReplayWhoseClientHasLeftReachesNobodyElse) {
    const int making = startReplay();
    ASSERT_GE(making, 0);
    leave(making);
    std::vector<int> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(ask("GET", "/api/state"));
        const std::string state = readHttpAnswer(others.back(), 30000);
        EXPECT_EQ(httpStatus(state), 200) << state;
    }
    // A replay is made again once the one left behind is done.
    EXPECT_TRUE(pollUntil(
        [&] {
            auto replay = system_->client()->Get("/api/replay", system_->bearer());
            return replay && replay->status == 200;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100)));
    for (int fd : others) {
        EXPECT_FALSE(hasInput(fd, 0)) << readHttpAnswer(fd, 1000).substr(0, 200);
        // Each goes on with its own requests and answers.
        const std::string request = requestFor("GET", "/api/state");
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string own = readHttpAnswer(fd, 30000);
        ASSERT_EQ(httpStatus(own), 200) << own.substr(0, 200);
        EXPECT_TRUE(json::parse(own.substr(own.find("\r\n\r\n") + 4))["controller"].is_string());
    }
}

// A replay still being made when the remote is told to stop ends before the server it
// answers through is gone.
TEST_F(RemoteReplayTest, TheRemoteStopsCleanlyWhileAReplayIsMade) {
    const int making = startReplay();
    ASSERT_GE(making, 0);
    system_->remote().sendSignal(SIGTERM);
    EXPECT_EQ(system_->remote().waitForExit(std::chrono::seconds(60)), 0)
        << system_->remoteOutput();
    EXPECT_EQ(system_->remoteOutput().find("ERROR"), std::string::npos) << system_->remoteOutput();
}

}  // namespace
