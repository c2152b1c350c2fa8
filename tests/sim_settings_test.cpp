// The simulated board's settings: a bad one must stop the run, not become a default. And its
// clock while the controller idles, which real time must reach whole.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../board/monotonic_wait.h"
#include "platform.h"
#include "sim_board.h"

namespace {

// Feeds parseSimSettings from a map instead of the process environment, so cases cannot affect
// each other through it. A missing name yields nullptr, as getenv does for an unset variable, and
// so stays distinct from one set to empty text.
bool parse(const std::map<std::string, std::string>& variables, SimSettings& settings,
           std::string& error) {
    return parseSimSettings(
        [&variables](const char* name) -> const char* {
            auto found = variables.find(name);
            return found == variables.end() ? nullptr : found->second.c_str();
        },
        settings, error);
}

// Halt delay is given in seconds and kept in microseconds, so 0.5 becomes 500000, while the call
// cost is already in microseconds. The pins keep the order in which they were written.
TEST(SimSettingsTest, ReadsEverySetting) {
    SimSettings settings;
    std::string error;
    ASSERT_TRUE(parse({{"K47_SIM_TRACE", "/tmp/t"},
                       {"K47_SIM_TRACE_APPEND", "1"},
                       {"K47_SIM_SPEED", "250.5"},
                       {"K47_SIM_BATTERY", "-1"},
                       {"K47_SIM_BATTERY_FILE", "level"},
                       {"K47_SIM_FAIL_PINS", "6,2"},
                       {"K47_SIM_HALT_AFTER", "0.5"},
                       {"K47_SIM_CALL_US", "2000"}},
                      settings, error))
        << error;
    EXPECT_EQ(settings.tracePath, "/tmp/t");
    EXPECT_TRUE(settings.appendTrace);
    EXPECT_DOUBLE_EQ(settings.speed, 250.5);
    EXPECT_EQ(settings.batteryReading, -1);
    EXPECT_EQ(settings.batteryFile, "level");
    EXPECT_EQ(settings.failPins, (std::vector<int>{6, 2}));
    EXPECT_EQ(settings.haltAfterUs, 500000);
    EXPECT_EQ(settings.callUs, 2000);

    ASSERT_TRUE(parse({{"K47_SIM_HALT_AFTER", "never"}}, settings, error));
    EXPECT_EQ(settings.haltAfterUs, simHaltNever);
    // The same settings object is passed again on purpose: its halt delay was just set to never,
    // so getting 5000000 back shows that a parse starts from the defaults and keeps nothing of an
    // earlier one.
    ASSERT_TRUE(parse({}, settings, error));
    EXPECT_EQ(settings.speed, 1);
    EXPECT_EQ(settings.batteryReading, 700);
    EXPECT_EQ(settings.haltAfterUs, 5000000);
    EXPECT_TRUE(settings.failPins.empty());
    EXPECT_FALSE(settings.appendTrace);
}

// Covers text that is no number, numbers out of range and malformed lists. 7OO ends in letters, so
// a parser that stopped at the first non-digit would wrongly take it as 7; 99999999999 does not
// fit a 32-bit int.
TEST(SimSettingsTest, RejectsValuesThatDoNotParse) {
    const std::pair<const char*, const char*> bad[] = {
        {"K47_SIM_SPEED", "fast"},
        {"K47_SIM_SPEED", "0"},
        {"K47_SIM_SPEED", "-3"},
        {"K47_SIM_SPEED", "inf"},
        {"K47_SIM_BATTERY", "7OO"},
        {"K47_SIM_BATTERY", ""},
        {"K47_SIM_BATTERY", "99999999999"},
        {"K47_SIM_FAIL_PINS", "6,,2"},
        {"K47_SIM_FAIL_PINS", "six"},
        {"K47_SIM_HALT_AFTER", "soon"},
        {"K47_SIM_HALT_AFTER", "-1"},
        {"K47_SIM_CALL_US", "1.5"},
        {"K47_SIM_TRACE", ""},
        {"K47_SIM_TRACE_APPEND", "yes"},
    };
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        // Both are new for each case: an error left from the case before could name the same
        // variable and satisfy the check below.
        SimSettings settings;
        std::string error;
        EXPECT_FALSE(parse({{name, value}}, settings, error));
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
}

// The spin reads the clock again and again, each pass far shorter than a microsecond: the
// idle time between readings must all reach the virtual clock, at speed times its rate.
TEST(SimClockTest, IdleTimeReachesTheClockWholeAtAnySpeed) {
    constexpr int64_t idleNs = 100000000;
    for (double speed : {1.0, 0.25, 40.0}) {
        SCOPED_TRACE("speed " + std::to_string(speed));
        SimSettings settings;
        settings.speed = speed;
        settings.haltAfterUs = simHaltNever;
        int64_t configuringNs = monotonicNowNs();
        simConfigure(settings);
        int64_t configuredNs = monotonicNowNs();
        while (monotonicNowNs() - configuredNs < idleNs) readMonotonicSeconds();
        int64_t lastReadingNs = monotonicNowNs();
        readMonotonicSeconds();
        int64_t endNs = monotonicNowNs();
        // Between the shortest and the longest span that the readings can have seen.
        double fewestUs = double(lastReadingNs - configuredNs) / 1000.0 * speed;
        double mostUs = double(endNs - configuringNs) / 1000.0 * speed;
        EXPECT_GE(double(simNowUs()), fewestUs - 1.0);
        EXPECT_LE(double(simNowUs()), mostUs);
    }
}

}  // namespace
