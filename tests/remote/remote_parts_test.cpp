// The remote's parts that decide on their own: which Host names and origins are ours, what
// credentials a request carries, and what the shared files say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "program_harness.h"
#include "request_checks.h"
#include "temporary_directory.h"
#include "vehicle_files.h"

namespace {

TEST(RequestChecksTest, ServesOnlyAddressesLocalhostAndNamesGiven) {
    const std::vector<std::string> allowed = {"robot.local"};
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8047", true},
        {"192.168.4.7:80", true},
        {"[::1]:8047", true},
        {"[fe80::1]", true},
        {"localhost", true},
        {"LocalHost:8047", true},
        {"robot.local:8047", true},
        {"ROBOT.LOCAL", true},
        {"", false},
        {"evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"robot.local.evil.example", false},
        {"0x7f.1", false},
        {"127.1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"::1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80a", false},
        {"[evil.example]:80", false},
        {"localhost:8047:1", false},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(remote::isAllowedHost(host, allowed), expected) << "'" << host << "'";
    }
}

TEST(RequestChecksTest, AcceptsOnlyOurOwnOrigin) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"http://127.0.0.1:8047", "127.0.0.1:8047", true},
        {"http://robot.local", "robot.local:80", true},
        {"http://Robot.Local:8047", "robot.local:8047", true},
        {"https://127.0.0.1:8047", "127.0.0.1:8047", false},
        {"http://127.0.0.1:8048", "127.0.0.1:8047", false},
        {"http://evil.example", "127.0.0.1:8047", false},
        {"null", "127.0.0.1:8047", false},
        {"", "127.0.0.1:8047", false},
    };
    for (const auto& [origin, host, expected] : cases) {
        EXPECT_EQ(remote::isSameOrigin(origin, host), expected) << origin << " for " << host;
    }
}

TEST(RequestChecksTest, FindsTheCredentialsAndTheBodysType) {
    EXPECT_EQ(remote::sessionIdFromCookies("a=1; k47c1_session=abc; b=2"), "abc");
    EXPECT_EQ(remote::sessionIdFromCookies("xk47c1_session=abc"), "");
    EXPECT_EQ(remote::sessionIdFromCookies(""), "");
    EXPECT_EQ(remote::bearerToken("Bearer t0ken"), "t0ken");
    EXPECT_EQ(remote::bearerToken("bearer  t0ken "), "t0ken");
    EXPECT_EQ(remote::bearerToken("Basic dXNlcjpwYXNz"), "");
    EXPECT_EQ(remote::bearerToken("Bearer "), "");
    EXPECT_TRUE(remote::isJsonContentType("application/json"));
    EXPECT_TRUE(remote::isJsonContentType("Application/JSON; charset=utf-8"));
    EXPECT_FALSE(remote::isJsonContentType("text/plain"));
    EXPECT_FALSE(remote::isJsonContentType("application/json-patch+json"));
    EXPECT_FALSE(remote::isJsonContentType(""));
}

TEST(VehicleFilesTest, ReadsTheBatteryAsTheControllerWritesIt) {
    const std::tuple<const char*, bool, long> cases[] = {
        {"Battery =   700/   435\n\n", true, 700},       {"Battery =    -1/   435\n\n", true, -1},
        {"Battery =   435/   435\n", true, 435},         {"Battery = 700\n", false, 0},
        {"Battery =   700/   435 and more\n", false, 0}, {"", false, 0},
    };
    for (const auto& [text, parses, reading] : cases) {
        vehiclefiles::BatteryReading battery;
        EXPECT_EQ(vehiclefiles::parseBatteryText(text, battery), parses) << text;
        if (parses) {
            EXPECT_EQ(battery.reading, reading);
            EXPECT_EQ(battery.threshold, 435);
        }
    }
}

class LineFollowerTest : public testing::Test {
  protected:
    TemporaryDirectory directory_{"k47c1-follow"};
    const std::string dir_ = directory_.path();

    void append(const std::string& text) {
        std::string old = readFile(path());
        writeFile(path(), old + text);
    }
    std::vector<std::string> poll(vehiclefiles::LineFollower& follower, bool& restarted) {
        std::vector<std::string> lines;
        follower.poll(lines, restarted);
        return lines;
    }
    std::string path() const { return dir_ + "/log"; }
};

TEST_F(LineFollowerTest, GivesEachWholeLineOnceAndStartsOverOnANewFile) {
    vehiclefiles::LineFollower follower(path(), 0);
    bool restarted = false;
    EXPECT_TRUE(poll(follower, restarted).empty());

    append("one\ntw");
    EXPECT_EQ(poll(follower, restarted), std::vector<std::string>{"one"});
    EXPECT_TRUE(restarted);
    append("o\nthree");
    EXPECT_EQ(poll(follower, restarted), std::vector<std::string>{"two"});
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(poll(follower, restarted).empty());

    // Rewritten from the start, as the simulated board does with its trace.
    writeFile(path() + ".new", "fresh\n");
    ASSERT_EQ(rename((path() + ".new").c_str(), path().c_str()), 0);
    EXPECT_EQ(poll(follower, restarted), std::vector<std::string>{"fresh"});
    EXPECT_TRUE(restarted);
    // Cut short in place.
    writeFile(path(), "");
    poll(follower, restarted);
    EXPECT_TRUE(restarted);
}

// The log writer and the board's recorder rename a full file PATH.1 and begin PATH afresh:
// the follower reads on, the old file's last lines first, without starting over; also
// when it looks in between the rename and the new file, and with a tail to start from.
TEST_F(LineFollowerTest, ReadsOnAcrossARotation) {
    for (bool lookInBetween : {false, true}) {
        SCOPED_TRACE(lookInBetween ? "looking in between" : "after the new file is there");
        unlink((path() + ".1").c_str());
        writeFile(path(), "");
        vehiclefiles::LineFollower follower(path(), 4);
        bool restarted = false;
        poll(follower, restarted);
        append("one\ntwo\n");
        EXPECT_EQ(poll(follower, restarted), (std::vector<std::string>{"one", "two"}));
        append("three\n");
        ASSERT_EQ(rename(path().c_str(), (path() + ".1").c_str()), 0);
        std::vector<std::string> lines;
        if (lookInBetween) {
            lines = poll(follower, restarted);
            EXPECT_FALSE(restarted);
        }
        writeFile(path(), "four, longer than the tail\nfive\n");
        for (const std::string& line : poll(follower, restarted)) lines.push_back(line);
        EXPECT_FALSE(restarted);
        EXPECT_EQ(lines, (std::vector<std::string>{"three", "four, longer than the tail", "five"}));
    }
    // A new file in its place that is not a rotation still starts over.
    vehiclefiles::LineFollower follower(path(), 0);
    bool restarted = false;
    poll(follower, restarted);
    writeFile(path() + ".new", "fresh\n");
    ASSERT_EQ(rename((path() + ".new").c_str(), path().c_str()), 0);
    EXPECT_EQ(poll(follower, restarted), std::vector<std::string>{"fresh"});
    EXPECT_TRUE(restarted);
}

TEST_F(LineFollowerTest, StartsNearTheEndOfALongLogAndFollowsNoLink) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(path(), text);
    vehiclefiles::LineFollower tail(path(), 100);
    bool restarted = false;
    std::vector<std::string> lines = poll(tail, restarted);
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 20u);
    EXPECT_EQ(lines.back(), "line 999");
    EXPECT_EQ(lines.front().rfind("line ", 0), 0u);  // no cut line

    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path().c_str(), link.c_str()), 0);
    vehiclefiles::LineFollower throughLink(link, 0);
    EXPECT_TRUE(poll(throughLink, restarted).empty());
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    vehiclefiles::LineFollower fifo(dir_ + "/fifo", 0);
    EXPECT_TRUE(poll(fifo, restarted).empty());
    EXPECT_EQ(vehiclefiles::openRegularFile(AT_FDCWD, (dir_ + "/fifo").c_str()), -1);
}

}  // namespace
