// The remote's parts for one driver at a time, the battery's day and the live path.
#include "driver_seat.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "battery_history.h"
#include "program_harness.h"
#include "temporary_directory.h"
#include "vehicle_watch.h"

namespace {

using remote::BatteryHistory;
using remote::DriverSeat;

TEST(DriverSeatTest, TheFirstToDriveHoldsTheWheelUntilItLetsGo) {
    DriverSeat seat;
    seat.name("phone", "the phone at 10.0.0.2 that signed in at 10:41");
    seat.name("laptop", "the computer at 10.0.0.3 that signed in at 10:45");
    std::string reason;
    EXPECT_TRUE(seat.view("laptop")["holder"].is_null());
    ASSERT_TRUE(seat.claim("phone", reason));
    EXPECT_TRUE(seat.claim("phone", reason)) << "the holder drives on";

    for (const char* other : {"laptop", remote::scriptKey, "a session without a name"}) {
        reason.clear();
        EXPECT_FALSE(seat.claim(other, reason)) << other;
        EXPECT_EQ(reason.rfind("driving: the phone at 10.0.0.2 that signed in at 10:41", 0), 0u)
            << reason;
    }
    EXPECT_EQ(seat.view("laptop")["holder"], "the phone at 10.0.0.2 that signed in at 10:41");
    EXPECT_FALSE(seat.view("laptop")["mine"]);
    EXPECT_TRUE(seat.view("phone")["mine"]);

    seat.release("laptop");  // not its to let go
    EXPECT_FALSE(seat.claim("laptop", reason));
    seat.release("phone");
    EXPECT_TRUE(seat.view("phone")["holder"].is_null());
    EXPECT_TRUE(seat.claim("laptop", reason));
    EXPECT_FALSE(seat.claim("phone", reason));
}

TEST(DriverSeatTest, ATakeOverIsShownToTheOneWhoLostTheWheel) {
    DriverSeat seat;
    seat.name("phone", "the phone");
    seat.name("laptop", "the laptop");
    std::string reason;
    ASSERT_TRUE(seat.claim("phone", reason));
    seat.takeOver("laptop");
    EXPECT_TRUE(seat.view("laptop")["mine"]);
    EXPECT_EQ(seat.view("phone")["takenOverBy"], "the laptop");
    EXPECT_TRUE(seat.view("laptop")["takenOverBy"].is_null());
    EXPECT_FALSE(seat.claim("phone", reason));
    EXPECT_EQ(reason.rfind("driving: the laptop", 0), 0u) << reason;
    // Taking it back clears the notice.
    seat.takeOver("phone");
    EXPECT_TRUE(seat.view("phone")["takenOverBy"].is_null());
    EXPECT_EQ(seat.view("laptop")["takenOverBy"], "the phone");
}

TEST(DriverSeatTest, LetsGoAfterItsIdleLimitAndWhenItsHolderSignsOut) {
    DriverSeat seat(std::chrono::seconds(1));
    std::string reason;
    ASSERT_TRUE(seat.claim("phone", reason));
    EXPECT_FALSE(seat.expire());
    EXPECT_FALSE(seat.claim("laptop", reason));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(seat.expire());
    EXPECT_FALSE(seat.expire()) << "told once";
    EXPECT_TRUE(seat.claim("laptop", reason));

    seat.name("laptop", "the laptop");
    seat.release("laptop", true);
    EXPECT_TRUE(seat.view("phone")["holder"].is_null());
    EXPECT_TRUE(seat.claim("phone", reason));
}

// The live views hear of a wheel let go by the watcher's expire(); a look at the state
// (a script's GET /api/state, one view's message) in between must not take that news away.
TEST(DriverSeatTest, ALookAtTheSeatLeavesItsLettingGoToBeTold) {
    DriverSeat seat(std::chrono::milliseconds(200));
    std::string reason;
    ASSERT_TRUE(seat.claim("phone", reason));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(seat.view("laptop")["holder"].is_null());
    EXPECT_TRUE(seat.expire()) << "the others are never told";
    EXPECT_FALSE(seat.expire());
    EXPECT_TRUE(seat.view("laptop")["holder"].is_null());
}

TEST(DriverSeatTest, KeepsABoundedNumberOfNamesAndNeverDropsTheHolders) {
    DriverSeat seat;
    std::string reason;
    seat.name("first", "the first");
    ASSERT_TRUE(seat.claim("first", reason));
    for (size_t i = 0; i < 3 * DriverSeat::maxClients; ++i) {
        seat.name("client" + std::to_string(i), "client " + std::to_string(i));
    }
    EXPECT_EQ(seat.view("client1")["holder"], "the first");
    EXPECT_EQ(seat.view("client1")["you"], "a browser signed in earlier");
    const std::string newest = std::to_string(3 * DriverSeat::maxClients - 1);
    EXPECT_EQ(seat.view("client" + newest)["you"], "client " + newest);
}

// 4 May 2026 at hour:minute, local time.
std::time_t localTimeOn4May(int hour, int minute) {
    struct tm parts = {};
    parts.tm_year = 126;
    parts.tm_mon = 4;
    parts.tm_mday = 4;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_isdst = -1;
    return mktime(&parts);
}

TEST(DescribeClientTest, NamesTheKindOfDeviceItsAddressAndTheTime) {
    struct Case {
        const char* userAgent;
        const char* kind;
    };
    const Case cases[] = {
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36",
         "phone"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) Mobile/15E148", "phone"},
        {"Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) Mobile/15E148", "tablet"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36",
         "computer"},
        {"", "computer"},
    };
    const std::time_t signedIn = localTimeOn4May(10, 41);
    for (const Case& each : cases) {
        EXPECT_EQ(remote::describeClient(each.userAgent, "192.168.1.20", signedIn),
                  std::string("the ") + each.kind + " at 192.168.1.20 that signed in at 10:41")
            << each.userAgent;
    }
}

// The log's readings have no time: the supervisor's dated lines and the 30 s between
// checks place them, and none is later than the log's last change.
TEST(BatteryHistoryTest, PlacesTheLogsReadingsByItsDatedLines) {
    const std::time_t ten = localTimeOn4May(10, 0);
    const std::string log =
        "batteryStatus=520.00000\n"
        "batteryStatus=519.00000\n"
        "2026-05-04 10:00:00 k47c1 supervisor: started the controller (pid 812)\n"
        "commandsLine='xxxxxx002xxxxx\n"
        "batteryStatus=518.00000\n"
        "Driving forward for 1000000us\n"
        "batteryStatus=517.00000\n"
        "batteryStatus = 1\n"
        "2026-05-04 11:00:00 k47c1 supervisor: the controller (pid 812) ended by signal 9\n"
        "batteryStatus=516.00000\n"
        "batteryStatus=515.00000\n";
    BatteryHistory history;
    history.fillFromLog(log, ten + 3600 + 45, ten + 3600 + 45);
    std::vector<std::pair<std::time_t, long>> got;
    for (const remote::BatteryPoint& point : history.points()) {
        EXPECT_TRUE(point.estimated);
        got.push_back({point.time - ten, point.reading});
    }
    const std::vector<std::pair<std::time_t, long>> expected = {
        {-30, 520}, {0, 519}, {30, 518}, {60, 517}, {3630, 516}, {3645, 515}};
    EXPECT_EQ(got, expected);

    // Battery.txt's readings go in by their own time, each once.
    EXPECT_TRUE(history.add(ten + 3700, 514, ten + 3700));
    EXPECT_FALSE(history.add(ten + 3700, 514, ten + 3700));
    EXPECT_TRUE(history.add(ten + 3650, 513, ten + 3700));
    EXPECT_EQ(history.points().back().reading, 514);
    EXPECT_FALSE(history.points().back().estimated);
}

TEST(BatteryHistoryTest, KeepsADayAndABoundedNumber) {
    BatteryHistory history;
    const std::time_t now = 2000000000;
    history.add(now - BatteryHistory::keptS - 1, 500, now);
    EXPECT_TRUE(history.points().empty());
    for (size_t i = 0; i < BatteryHistory::maxPoints + 10; ++i) {
        history.add(now - std::time_t(i), long(i % 100), now);
    }
    EXPECT_EQ(history.points().size(), BatteryHistory::maxPoints);
    EXPECT_EQ(history.points().back().time, now);
    // A day later, the old ones are gone.
    history.add(now + BatteryHistory::keptS, 450, now + BatteryHistory::keptS);
    EXPECT_EQ(history.points().size(), 1u + 1u);
}

// A controller started again after a stop appends its run to the same trace, its times
// from 0 again: the path goes on where the vehicle stood, and the second run's command is
// numbered and placed after the first.
TEST(VehicleWatchTest, ThePathGoesOnAcrossTheRunsOfAnAppendedTrace) {
    TemporaryDirectory directory{"k47c1-watch"};
    const std::string run =
        "0 mraa_pwm_init 6\n0 mraa_pwm_init 5\n0 mraa_gpio_write 13 1\n"
        "0 mraa_pwm_pulsewidth_us 6 2000\n0 mraa_pwm_pulsewidth_us 5 1000\n"
        "0 mraa_pwm_enable 6 1\n0 mraa_pwm_enable 5 1\n";
    writeFile(directory.path() + "/trace",
              run +
                  "1000000 mraa_pwm_pulsewidth_us 6 0\n1000000 mraa_pwm_pulsewidth_us 5 0\n"
                  "1000000 mraa_gpio_write 13 0\n" +
                  run +
                  "500000 mraa_pwm_pulsewidth_us 6 0\n500000 mraa_pwm_pulsewidth_us 5 0\n"
                  "500000 mraa_gpio_write 13 0\n");
    int dirFd = open(directory.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    remote::VehicleWatch watch(dirFd, "", directory.path() + "/trace");
    watch.poll();
    const nlohmann::json path = watch.path();
    close(dirFd);
    ASSERT_TRUE(path.is_object());
    // 0.2 m/s for 1 s, then for 0.5 s.
    EXPECT_NEAR(path["points"].back()[0].get<double>(), 1500000, 1);
    EXPECT_NEAR(path["points"].back()[1].get<double>(), 0.3, 1e-9);
    ASSERT_EQ(path["commands"].size(), 2u);
    EXPECT_EQ(path["commands"][1]["number"], 2);
    EXPECT_EQ(path["commands"][1]["motion"], "forward");
    EXPECT_NEAR(path["commands"][1]["x"].get<double>(), 0.25, 1e-9);
    EXPECT_TRUE(path["moving"].is_null());
}

// The replay of a long trace (and the live path) names each command's motion from the
// path; made on the server's one thread, it must not take seconds, during which a Stop
// would wait. 40,000 commands over 200,000 points take microseconds each when only the
// points of a command's own time are looked at, and seconds when each looks at them all.
TEST(CommandStretchesTest, EachCommandOfALongRunIsNamedFromItsOwnPartOfThePath) {
    std::vector<tracetool::PathPoint> path(200000);
    for (size_t i = 0; i < path.size(); ++i) {
        path[i].timeUs = int64_t(i) * 1000;
        path[i].leftSpeedMps = path[i].rightSpeedMps = i % 2 == 0 ? 0.2 : 0;
    }
    std::vector<tracetool::BusyStretchFinder::Stretch> busy;
    for (int64_t k = 0; k < 40000; ++k) busy.push_back({k * 4000, k * 4000 + 3000, false});
    const auto start = std::chrono::steady_clock::now();
    const std::vector<tracetool::CommandStretch> stretches =
        tracetool::describeStretches(busy, 1, path.back().timeUs, path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(stretches.size(), busy.size());
    for (size_t k = 0; k < stretches.size(); k += 9999) {
        EXPECT_EQ(stretches[k].number, int(k) + 1);
        EXPECT_EQ(stretches[k].motion, "forward");
        EXPECT_EQ(stretches[k].motionStartUs, int64_t(k) * 4000);
        EXPECT_EQ(stretches[k].motionEndUs, int64_t(k) * 4000 + 3000);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
}

}  // namespace
