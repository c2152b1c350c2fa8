// The remote's parts that decide on their own: which Host names and origins are ours, what
// credentials a request carries, and what the shared files say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "access.h"
#include "board_trace.h"
#include "dead_reckoning.h"
#include "http_server.h"
#include "program_harness.h"
#include "replay_download.h"
#include "replay_page.h"
#include "request_checks.h"
#include "temporary_directory.h"
#include "vehicle_files.h"
#include "vehicle_watch.h"

namespace {

TEST(RequestChecksTest, ServesOnlyAddressesLocalhostAndNamesGiven) {
    const std::vector<std::string> allowed = {"robot.local"};
    const std::pair<std::string, bool> cases[] = {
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
        {std::string("127.0.0.1\0.evil.example", 23), false},
        {std::string("localhost\0", 10), false},
        {"local host", false},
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

TEST(RequestChecksTest, CountsAnIpv6AddressByItsSlash64) {
    const struct {
        const char* address;
        const char* group;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(remote::addressGroup(testCase.address), testCase.group) << testCase.address;
    }
}

// The client that a chain of proxies names: the last entry that is not one of ours, and
// nothing when that entry is no address.
TEST(RequestChecksTest, TakesTheLastClientThatIsNoTrustedProxy) {
    const std::vector<std::string> proxies = {"10.0.0.1", "2001:db8::1"};
    const struct {
        const char* forwardedFor;
        const char* client;
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {" 192.168.1.20 ", "192.168.1.20"},
        {"1.2.3.4, 192.168.1.20", "192.168.1.20"},
        {"192.168.1.20, 10.0.0.1", "192.168.1.20"},
        {"192.168.1.20,10.0.0.1, 2001:db8::1", "192.168.1.20"},
        {"10.0.0.1", "10.0.0.1"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"2001:DB8:0:0::7", "2001:db8::7"},
        {"", ""},
        {"192.168.1.20, unknown", ""},
        {"192.168.1.20:4711", ""},
        {"192.168.1.20, ", ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(remote::forwardedClient(testCase.forwardedFor, proxies), testCase.client)
            << "'" << testCase.forwardedFor << "'";
    }
}

// However many addresses guess, one that has not is never made to wait, and the table
// stays bounded.
TEST(LoginThrottleTest, ACrowdOfGuessersMakesNobodyElseWait) {
    remote::LoginThrottle throttle;
    long retryAfterS = 0;
    for (int n = 0; n < 5000; ++n) {
        std::string address = "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250);
        ASSERT_TRUE(throttle.admit(address, retryAfterS)) << address;
        throttle.recordFailure(address);
    }
    EXPECT_TRUE(throttle.admit("192.168.1.20", retryAfterS));
    EXPECT_TRUE(throttle.admit("2001:db8:1:2::1", retryAfterS));
    // The latest guessers wait.
    EXPECT_FALSE(throttle.admit("10.0.19.249", retryAfterS));
    EXPECT_EQ(retryAfterS, 1);
    // A host that changes the rest of its IPv6 address is the same guesser.
    throttle.recordFailure("2001:db8:1:2::1");
    EXPECT_FALSE(throttle.admit("2001:db8:1:2:ffff::9", retryAfterS));
    EXPECT_TRUE(throttle.admit("2001:db8:1:3::1", retryAfterS));
}

// A classroom's worth of sign-ins pushes nobody out: not the driver, not a live view (every
// session here was used a moment ago); only a store full of such sessions says no.
TEST(SessionStoreTest, AFullStoreRefusesRatherThanPushOutASessionInUse) {
    std::string driver;
    remote::SessionStore sessions([&](const std::string& id) { return id == driver; });
    ASSERT_EQ(sessions.open("the driver", driver), remote::SessionStore::Opened::opened);
    std::vector<std::string> ids;
    for (size_t n = 1; n < remote::SessionStore::maxSessions; ++n) {
        std::string id;
        ASSERT_EQ(sessions.open("viewer " + std::to_string(n), id),
                  remote::SessionStore::Opened::opened)
            << n;
        ids.push_back(id);
    }
    std::string refused = "not yet";
    EXPECT_EQ(sessions.open("one too many", refused), remote::SessionStore::Opened::full);
    EXPECT_EQ(refused, "");
    EXPECT_TRUE(sessions.isOpen(driver));
    for (const std::string& id : ids) ASSERT_TRUE(sessions.isOpen(id));
    sessions.close(ids.front());
    EXPECT_FALSE(sessions.isOpen(ids.front()));
    std::string next;
    EXPECT_EQ(sessions.open("the next", next), remote::SessionStore::Opened::opened);
    EXPECT_TRUE(sessions.isOpen(next));
}

// Signed in before a restart is signed in after it; signed out stays signed out. The file
// is the user's alone, and one that others may read is not trusted.
TEST(SessionStoreTest, KeepsItsSessionsAcrossARestartInAPrivateFile) {
    TemporaryDirectory dir("k47c1-sessions");
    const std::string file = dir.path("token.sessions");
    std::string kept;
    std::string leaving;
    {
        remote::SessionStore before;
        std::string error;
        ASSERT_TRUE(before.useFile(file, error, [](const std::string&, const std::string&) {
            ADD_FAILURE() << "a session from nowhere";
        })) << error;
        ASSERT_EQ(before.open("the computer at 10.0.0.8", leaving),
                  remote::SessionStore::Opened::opened);
        before.close(leaving);
        // Ended right after a sign-in, with nothing saved since.
        ASSERT_EQ(before.open("the phone at 10.0.0.7", kept), remote::SessionStore::Opened::opened);
    }
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    remote::SessionStore after;
    std::vector<std::pair<std::string, std::string>> restored;
    std::string error;
    ASSERT_TRUE(after.useFile(file, error, [&](const std::string& id, const std::string& label) {
        restored.emplace_back(id, label);
    })) << error;
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].first, kept);
    EXPECT_EQ(restored[0].second, "the phone at 10.0.0.7");
    EXPECT_TRUE(after.isOpen(kept));
    EXPECT_FALSE(after.isOpen(leaving));

    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    remote::SessionStore careless;
    EXPECT_FALSE(careless.useFile(file, error, [](const std::string&, const std::string&) {
        ADD_FAILURE() << "a session read from a file that others may read";
    }));
    EXPECT_FALSE(careless.isOpen(kept));
}

TEST(VehicleFilesTest, ShowsTextThatIsNotUtf8WithReplacementCharacters) {
    const std::string replacement = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "Set headlight to 3", "Set headlight to 3"},
        {"UTF-8 kept", "Vorw\xc3\xa4rts \xe2\x82\xac \xf0\x9f\x9a\x97",
         "Vorw\xc3\xa4rts \xe2\x82\xac \xf0\x9f\x9a\x97"},
        {"Latin-1", "Vorw\xe4rts", "Vorw" + replacement + "rts"},
        {"cut at the end", "a\xe2\x82", "a" + replacement + replacement},
        {"overlong", "\xc0\xaf", replacement + replacement},
        {"surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80",
         replacement + replacement + replacement + replacement},
        {"stray continuation", "\x80", replacement},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(vehiclefiles::validUtf8(testCase.text), testCase.shown) << testCase.name;
    }
}

// The replay page is named by its trace's file, whose name may hold any byte.
TEST(ReplayPageTest, ATraceNamedWithBytesThatAreNotUtf8IsReplayed) {
    std::vector<boardtrace::Record> records;
    for (const char* line : {"0 mraa_pwm_enable 6 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
                             "1500000 mraa_pwm_pulsewidth_us 6 0"}) {
        boardtrace::Record record;
        std::string error;
        ASSERT_TRUE(boardtrace::parseLine(line, record, error)) << error;
        records.push_back(record);
    }
    std::string page;
    ASSERT_NO_THROW(page = tracetool::replayPage(records, tracetool::VehicleGeometry(),
                                                 "Fahrt-M\xfcnchen.trace"));
    EXPECT_NE(page.find("\"title\":\"Fahrt-M\xef\xbf\xbdnchen.trace\""), std::string::npos);
}

TEST_F(LineFollowerTest, ReadsLinesBackwardsFromALinesStart) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    text += std::string(5000, 'x') + "\nlast\n";
    writeFile(path(), text);
    int fd = vehiclefiles::openRegularFile(AT_FDCWD, path().c_str());
    ASSERT_GE(fd, 0);
    vehiclefiles::BackwardLines back;
    back.reset(off_t(text.size()));
    std::vector<std::string> lines;
    back.read(fd, 0, 1, lines);  // one block at least
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "last");
    EXPECT_EQ(lines[1], "line 19999");  // the over-long line is dropped
    while (back.position() > 0) back.read(fd, 0, 100000, lines);
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines.back(), "line 0");
    EXPECT_EQ(lines[20000 - 1234], "line 1234");

    // From both ends, meeting within a line: that line is made whole of both pieces.
    const off_t middle = off_t(text.find("line 777")) + 3;
    back.reset(off_t(text.size()));
    lines.clear();
    back.read(fd, middle, size_t(-1), lines);
    EXPECT_EQ(lines.back(), "line 778");
    vehiclefiles::ForwardLines start;
    start.reset();
    lines.clear();
    start.read(fd, middle, size_t(-1), lines);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 776");
    EXPECT_EQ(start.cutLine() + back.cutLine(), "line 777");
    close(fd);

    // Followed from its end, a file gives only what is written after.
    remote::LineFollower follower(path(), remote::LineFollower::fromEnd);
    bool restarted = false;
    EXPECT_TRUE(poll(follower, restarted).empty());
    EXPECT_EQ(follower.startOffset(), off_t(text.size()));
    append("next\n");
    EXPECT_EQ(poll(follower, restarted), std::vector<std::string>{"next"});
}

// With a long trace, the first look shows what each output was last set to, read from
// the trace's end; an output set only at the start is found by the looks that follow.
TEST_F(LineFollowerTest, FindsTheStateOfALongTraceFromItsEnd) {
    std::string text =
        "0 mraa_pwm_period_ms 3 20\n1 mraa_pwm_pulsewidth_us 3 1500\n2 mraa_pwm_enable 3 1\n";
    int64_t t = 10;
    auto call = [&](const std::string& rest) { text += std::to_string(t++) + " " + rest + "\n"; };
    for (int pin : {6, 5, 10}) {
        call("mraa_pwm_period_ms " + std::to_string(pin) + " 20");
        call("mraa_pwm_pulsewidth_us " + std::to_string(pin) + " 1000");
        call("mraa_pwm_enable " + std::to_string(pin) + " 1");
    }
    call("mraa_gpio_write 13 1");
    while (text.size() < (24u << 20)) call("mraa_aio_read 2 700");
    call("mraa_pwm_pulsewidth_us 10 15000");
    call("mraa_pwm_pulsewidth_us 6 2000");
    call("mraa_pwm_pulsewidth_us 5 2000");
    call("mraa_gpio_write 13 0");
    writeFile(path(), text);

    remote::VehicleWatch watch(AT_FDCWD, "", path());
    auto started = std::chrono::steady_clock::now();
    watch.poll();
    auto took = std::chrono::steady_clock::now() - started;
    nlohmann::json board = watch.snapshot()["board"];
    ASSERT_TRUE(board.is_object());
    EXPECT_EQ(board["channels"][0]["pulseWidthUs"], 2000);
    EXPECT_EQ(board["channels"][1]["pulseWidthUs"], 2000);
    EXPECT_EQ(board["channels"][3]["pulseWidthUs"], 15000);
    EXPECT_EQ(board["busy"], 0);
    EXPECT_LT(took, std::chrono::seconds(1));
    // The camera's width lies 24 MB back.
    for (int i = 0; i < 30 && watch.snapshot()["board"]["channels"][2]["pulseWidthUs"] != 1500;
         ++i) {
        watch.poll();
    }
    EXPECT_EQ(watch.snapshot()["board"]["channels"][2]["pulseWidthUs"], 1500);
    // Followed on from there.
    append(std::to_string(t) + " mraa_pwm_pulsewidth_us 10 0\n");
    EXPECT_TRUE(watch.poll());
    EXPECT_EQ(watch.snapshot()["board"]["channels"][3]["pulseWidthUs"], 0);
}

// The outputs as the remote shows them, from a trace that it read.
nlohmann::json shownBoard(remote::VehicleWatch& watch) {
    for (int i = 0; i < 5; ++i) watch.poll();
    return watch.snapshot()["board"];
}

// After a power cut the trace may end in a line cut short or in NUL bytes: the remote shows
// what its whole lines say, never a width read from a cut number.
TEST_F(LineFollowerTest, ShowsTheWholeLinesOfATraceThatEndsCutShort) {
    const std::string whole =
        "0 mraa_pwm_enable 6 1\n0 mraa_pwm_enable 5 1\n10 mraa_pwm_pulsewidth_us 6 2000\n"
        "10 mraa_gpio_write 13 1\n20 mraa_pwm_pulsewidth_us 5 1000\n";
    const std::string last = "30 mraa_pwm_pulsewidth_us 6 1500\n";
    writeFile(path(), whole);
    nlohmann::json expected;
    {
        remote::VehicleWatch watch(AT_FDCWD, "", path());
        expected = shownBoard(watch);
    }
    ASSERT_EQ(expected["channels"][0]["pulseWidthUs"], 2000);
    std::vector<std::string> ends;
    for (size_t cut = 1; cut < last.size(); ++cut) ends.push_back(last.substr(0, cut));
    ends.push_back(std::string(4096, '\0'));
    ends.push_back(last.substr(0, 12) + std::string(100, '\0'));
    // The replay that the remote makes of it, likewise.
    std::string expectedReplay;
    int status = 0;
    std::string error;
    ASSERT_TRUE(remote::replayOfTrace(path(), {}, expectedReplay, status, error)) << error;
    for (const std::string& end : ends) {
        SCOPED_TRACE(testing::PrintToString(end.substr(0, 40)));
        writeFile(path(), whole + end);
        remote::VehicleWatch watch(AT_FDCWD, "", path());
        EXPECT_EQ(shownBoard(watch), expected);
        std::string replay;
        EXPECT_TRUE(remote::replayOfTrace(path(), {}, replay, status, error)) << error;
        EXPECT_EQ(replay, expectedReplay);
    }
}

// The remote reads a trace for its replay a piece at a time: lines across the pieces' ends,
// a line of another kind, a restart whose times begin again and a last line cut short give
// the page of the whole lines, the restart's run going on from the one before.
TEST_F(LineFollowerTest, ReplaysALongTraceReadInPiecesAsItsWholeLines) {
    std::string text = "0 mraa_pwm_enable 6 1\n0 mraa_pwm_enable 5 1\n";
    std::vector<std::string> expectedLines = {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_enable 5 1"};
    int64_t offsetUs = 0;
    for (int i = 0; i < 6000; ++i) {
        // Lines of several lengths, so that the pieces end anywhere in them.
        const int64_t atUs = 1000 + (i % 3000) * 250000LL + i % 7;
        const std::string line = std::to_string(atUs) + " mraa_pwm_pulsewidth_us " +
                                 (i % 2 ? "5 " : "6 ") + std::to_string(1000 + i % 1001);
        // Halfway the simulated board starts again, its times from 0.
        if (i == 3000) offsetUs = 1000 + 2999 * 250000LL + 2999 % 7 - atUs;
        text += line + "\n";
        expectedLines.push_back(std::to_string(atUs + offsetUs) + line.substr(line.find(' ')));
        if (i == 1234) text += "a line of another kind\n";
    }
    ASSERT_GT(text.size(), size_t(3 * 64 * 1024));
    writeFile(path(), text + "1500000000 mraa_pwm_pulsewidth_us 6 20");
    std::vector<boardtrace::Record> records;
    for (const std::string& line : expectedLines) {
        boardtrace::Record record;
        std::string error;
        ASSERT_TRUE(boardtrace::parseLine(line, record, error)) << line << ": " << error;
        records.push_back(record);
    }
    const tracetool::VehicleGeometry geometry{0.25, 0.2};
    std::string page;
    int status = 0;
    std::string error;
    ASSERT_TRUE(remote::replayOfTrace(path(), geometry, page, status, error)) << error;
    const std::string expected =
        tracetool::replayPage(records, geometry, "the remote's board trace");
    EXPECT_EQ(page.size(), expected.size());
    EXPECT_TRUE(page == expected) << "the pages differ";
}

// Lost calls in the trace: every output not set since is unknown (null), not its width
// before them, whether the remote finds the gap looking back from the end or sees it come.
TEST_F(LineFollowerTest, ShowsOutputsUnknownFromLostCallsUntilEachIsSetAgain) {
    const std::string before =
        "0 mraa_pwm_enable 6 1\n0 mraa_pwm_enable 5 1\n0 mraa_pwm_enable 3 1\n"
        "0 mraa_pwm_enable 10 1\n10 mraa_pwm_pulsewidth_us 6 2000\n"
        "10 mraa_pwm_pulsewidth_us 5 1000\n10 mraa_pwm_pulsewidth_us 3 1400\n"
        "10 mraa_gpio_write 13 1\n";
    const std::string gap =
        "20 lost 14\n30 mraa_pwm_pulsewidth_us 5 1500\n30 mraa_pwm_enable 10 0\n";
    for (bool seen : {false, true}) {
        SCOPED_TRACE(seen ? "the gap written while the remote follows" : "the gap there before");
        writeFile(path(), seen ? before : before + gap);
        remote::VehicleWatch watch(AT_FDCWD, "", path());
        watch.poll();
        if (seen) {
            ASSERT_EQ(shownBoard(watch)["channels"][0]["pulseWidthUs"], 2000);
            append(gap);
        }
        const nlohmann::json board = shownBoard(watch);
        ASSERT_TRUE(board.is_object());
        EXPECT_EQ(board["channels"][0]["pulseWidthUs"], nullptr);
        EXPECT_EQ(board["channels"][1]["pulseWidthUs"], 1500);
        EXPECT_EQ(board["channels"][2]["pulseWidthUs"], nullptr);
        EXPECT_EQ(board["channels"][3]["pulseWidthUs"], 0);  // disabled after the gap
        EXPECT_EQ(board["busy"], nullptr);
        EXPECT_EQ(board["lostCalls"], 14);
    }
}

// The path of a long trace followed from its end is reckoned in the trace's order: its
// start is passed through a megabyte a look, and what is written meanwhile waits for it.
TEST_F(LineFollowerTest, ReckonsThePathOfALongTraceInItsOrder) {
    std::string text;
    int64_t t = 0;
    auto call = [&](const std::string& rest) { text += std::to_string(t) + " " + rest + "\n"; };
    auto wheels = [&](int left, int right) {
        call("mraa_pwm_pulsewidth_us 6 " + std::to_string(left));
        call("mraa_pwm_pulsewidth_us 5 " + std::to_string(right));
    };
    call("mraa_pwm_init 6");
    call("mraa_pwm_init 5");
    call("mraa_pwm_enable 6 1");
    call("mraa_pwm_enable 5 1");
    wheels(2000, 1000);  // forward
    while (text.size() < (3u << 20)) {
        call("mraa_aio_read 2 700");
        t += 100;
    }
    wheels(1500, 1500);
    writeFile(path(), text);

    remote::VehicleWatch watch(AT_FDCWD, "", path());
    watch.poll();
    // A turn on the spot, written before the start is passed through.
    t += 1000000;
    std::string later;
    std::swap(text, later);
    wheels(2000, 2000);
    t += 500000;
    wheels(1500, 1500);
    std::swap(text, later);
    append(later);
    text += later;
    for (int i = 0; i < 10; ++i) watch.poll();

    std::vector<boardtrace::Record> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        boardtrace::Record record;
        std::string error;
        ASSERT_TRUE(boardtrace::parseLine(line, record, error)) << line << ": " << error;
        records.push_back(record);
    }
    const tracetool::Pose end =
        tracetool::reckonPath(records, tracetool::VehicleGeometry()).back().pose;
    ASSERT_GT(end.xM, 1.0);
    ASSERT_NE(end.headingRad, 0.0);
    const nlohmann::json path = watch.path();
    ASSERT_TRUE(path.is_object());
    const nlohmann::json& last = path["points"].back();
    EXPECT_NEAR(last[1].get<double>(), end.xM, 1e-9);
    EXPECT_NEAR(last[2].get<double>(), end.yM, 1e-9);
    EXPECT_NEAR(last[3].get<double>(), end.headingRad, 1e-9);
}

// Sends request to 127.0.0.1:port and reads until the server closes; what came.
std::string exchangeWith(int port, const std::string& request) {
    ExchangeOptions options;
    options.waitMs = 5000;
    return exchangeHttp(port, request, options);
}

// A handler that throws answers its request 500, once logged, and the server serves on.
TEST(HttpServerTest, AnswersARequestThatFailsWith500AndServesOn) {
    remote::ServerHooks hooks;
    hooks.check = [](const remote::Request&, remote::Response&) { return false; };
    hooks.handle = [](const remote::Request& req, remote::Response& res) {
        if (req.path == "/fails") throw std::runtime_error("no such luck");
        res.set_content("fine", "text/plain");
    };
    remote::HttpServer server(remote::ServerLimits(), hooks);
    int port = server.listen("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    testing::internal::CaptureStdout();
    std::thread serving([&] { server.run(); });
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(exchangeWith(port, "GET /fails" + tail).compare(0, 12, "HTTP/1.1 500"), 0);
    }
    std::string fine = exchangeWith(port, "GET /fine" + tail);
    server.stop();
    serving.join();
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fine.compare(0, 12, "HTTP/1.1 200"), 0) << fine;
    EXPECT_NE(fine.find("\r\n\r\nfine"), std::string::npos) << fine;
    EXPECT_EQ(countOf(logged, "no such luck"), 1) << logged;
}

// HEAD asks for an answer's head alone: for an event stream that is its head, with no
// stream behind it that keeps the connection and a place among the live views.
TEST(HttpServerTest, AnswersHeadForAnEventStreamWithItsHeadAlone) {
    remote::ServerHooks hooks;
    hooks.check = [](const remote::Request&, remote::Response&) { return false; };
    hooks.handle = [](const remote::Request&, remote::Response& res) { res.eventStream = true; };
    hooks.streamMessage = [](const remote::Request&) { return std::string("{}"); };
    hooks.streamAllowed = [](const remote::Request&) { return true; };
    remote::HttpServer server(remote::ServerLimits(), hooks);
    int port = server.listen("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.run(); });
    const auto start = std::chrono::steady_clock::now();
    std::string head =
        exchangeWith(port, "HEAD /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - start;
    std::string stream = exchangeWith(port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    server.stop();
    serving.join();
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(head.find("data:"), std::string::npos) << head;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the connection was kept";
    EXPECT_NE(stream.find("\r\n\r\ndata: {}\n\n"), std::string::npos) << stream;
}

// A server whose handler leaves the answer to /later for the test to give, as the remote
// leaves a replay to a thread of its own.
class HttpServerDeferredTest : public testing::Test {
  protected:
    void SetUp() override {
        remote::ServerHooks hooks;
        hooks.check = [](const remote::Request&, remote::Response&) { return false; };
        hooks.handle = [this](const remote::Request& req, remote::Response& res) {
            if (req.path == "/later") {
                std::lock_guard<std::mutex> hold(lock_);
                waiting_.push_back(req.connection);
                res.deferred = true;
                return;
            }
            res.set_content("now " + req.path, "text/plain");
        };
        server_.reset(new remote::HttpServer(limits(), hooks));
        port_ = server_->listen("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        server_->stop();
        serving_.join();
        for (int fd : opened_) close(fd);
    }
    virtual remote::ServerLimits limits() {
        remote::ServerLimits limits;
        limits.headDeadline = std::chrono::milliseconds(300);
        limits.bodyDeadline = std::chrono::milliseconds(300);
        limits.maxPerAddress = 3;
        return limits;
    }
    // A connection that has sent request.
    int send(const std::string& request) {
        int fd = connectFrom("", port_);
        EXPECT_GE(fd, 0);
        opened_.push_back(fd);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }
    void leave(int fd) {
        opened_.erase(std::find(opened_.begin(), opened_.end(), fd));
        close(fd);
    }
    // The connection of the index-th deferred request, once it has come.
    uint64_t waitingConnection(size_t index) {
        uint64_t connection = 0;
        pollUntil(
            [&] {
                std::lock_guard<std::mutex> hold(lock_);
                if (waiting_.size() > index) connection = waiting_[index];
                return connection != 0;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
        return connection;
    }
    void complete(uint64_t connection, const std::string& body) {
        remote::Response response;
        response.set_content(body, "text/plain");
        server_->complete(connection, response);
    }
    static std::string get(const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    static std::string bodyOf(const std::string& answer) {
        size_t headEnd = answer.find("\r\n\r\n");
        return headEnd == std::string::npos ? "(" + answer + ")" : answer.substr(headEnd + 4);
    }

    std::unique_ptr<remote::HttpServer> server_;
    int port_ = -1;

  private:
    std::thread serving_;
    std::mutex lock_;
    std::vector<uint64_t> waiting_;
    std::vector<int> opened_;
};

// Others are answered while an answer is made; its connection outlives the head deadline
// and a crowd from its address, then has it, and its next request after it.
TEST_F(HttpServerDeferredTest, ComesWhenCompletedWhileOthersAreServedMeanwhile) {
    const int waiting = send(get("/later") + get("/after"));
    const uint64_t connection = waitingConnection(0);
    ASSERT_NE(connection, 0u);
    EXPECT_EQ(bodyOf(readHttpAnswer(send(get("/meanwhile")), 5000)), "now /meanwhile");
    // Past the head deadline, and three more from the same address, one more than it keeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int i = 0; i < 3; ++i) send("GET /slow");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(hasInput(waiting, 0)) << "answered or dropped before its answer was made";
    complete(connection, "made");
    EXPECT_EQ(bodyOf(readHttpAnswer(waiting, 5000)), "made");
    EXPECT_EQ(bodyOf(readHttpAnswer(waiting, 5000)), "now /after");
}

// An answer whose client has left is dropped, even when a new connection that waits for
// an answer of its own has the same descriptor by then.
TEST_F(HttpServerDeferredTest, IsDroppedWhenItsClientHasLeft) {
    const int leaving = send(get("/later"));
    const uint64_t left = waitingConnection(0);
    ASSERT_NE(left, 0u);
    leave(leaving);
    // Its leaving is seen at once: both its descriptors, here and in the server, are free
    // for the next connection, which this process opens before the server accepts it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int next = send(get("/later"));
    const uint64_t own = waitingConnection(1);
    ASSERT_NE(own, 0u);
    EXPECT_NE(own, left);
    complete(left, "not yours");
    EXPECT_FALSE(hasInput(next, 300)) << readHttpAnswer(next, 100);
    complete(own, "yours");
    EXPECT_EQ(bodyOf(readHttpAnswer(next, 5000)), "yours");
    EXPECT_EQ(bodyOf(readHttpAnswer(send(get("/still")), 5000)), "now /still");
}

}  // namespace
