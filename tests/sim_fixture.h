// A fresh simulated board for each in-process test, on a virtual clock that moves only
// with the controller's waits and board calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_board.h"

inline SimSettings virtualBoard() {
    SimSettings settings;
    settings.followRealTime = false;
    settings.keepTrace = true;
    settings.haltAfterUs = simHaltNever;
    return settings;
}

// The trace's calls without their times.
inline std::vector<std::string> traceCalls() {
    std::vector<std::string> calls;
    for (const auto& line : simTrace()) calls.push_back(line.call);
    return calls;
}

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "board_channels.h"
#include "command_intake.h"
#include "temporary_directory.h"

// What the controller did for one piece of work: its board calls as "<t> <call>", with t
// in virtual microseconds from the work's start, and what it printed.
struct BoardActivity {
    std::vector<std::string> timedCalls;
    std::string output;
    std::string errors;
};

// A fresh temporary working directory for the test's lifetime: the controller's files
// and shell commands land there.
class TemporaryWorkingDirectory {
  public:
    TemporaryWorkingDirectory() {
        EXPECT_NE(getcwd(previous_, sizeof previous_), nullptr);
        EXPECT_EQ(chdir(directory_.path().c_str()), 0);
    }
    ~TemporaryWorkingDirectory() { EXPECT_EQ(chdir(previous_), 0); }
    TemporaryWorkingDirectory(const TemporaryWorkingDirectory&) = delete;
    TemporaryWorkingDirectory& operator=(const TemporaryWorkingDirectory&) = delete;

  private:
    TemporaryDirectory directory_{"k47c1-unit"};
    char previous_[PATH_MAX] = {};
};

// A fresh board, opened as at start-up, whose later calls runActivity records.
class SimBoardTest : public testing::Test {
  protected:
    void SetUp() override { openBoard(virtualBoard()); }

    void openBoard(const SimSettings& settings) {
        simConfigure(settings);
        testing::internal::CaptureStderr();
        channels = openBoardChannels();
        testing::internal::GetCapturedStderr();
    }

    template <typename Work>
    BoardActivity runActivity(Work work) {
        size_t firstCall = simTrace().size();
        int64_t startUs = simNowUs();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        work();
        fflush(stdout);
        BoardActivity activity;
        activity.errors = testing::internal::GetCapturedStderr();
        activity.output = testing::internal::GetCapturedStdout();
        for (size_t i = firstCall; i < simTrace().size(); ++i) {
            activity.timedCalls.push_back(std::to_string(simTrace()[i].timeUs - startUs) + " " +
                                          simTrace()[i].call);
        }
        return activity;
    }

    // Reads content into the shared line buffer as the intake does.
    void readLine(const std::string& content) {
        FILE* file = tmpfile();
        fwrite(content.data(), 1, content.size(), file);
        rewind(file);
        readCommandLine(file, commandsLine);
        fclose(file);
    }

    // Appends a warning blink's calls from startUs on.
    static void appendBlinks(std::vector<std::string>& calls, int64_t startUs, int count) {
        for (int blink = 0; blink < count; ++blink) {
            int64_t onUs = startUs + blink * int64_t{1000000};
            calls.push_back(std::to_string(onUs) + " mraa_pwm_pulsewidth_us 10 20000");
            calls.push_back(std::to_string(onUs + 500000) + " mraa_pwm_pulsewidth_us 10 0");
        }
    }

    TemporaryWorkingDirectory workingDirectory;
    BoardChannels channels{};
    CommandsLine commandsLine{};
};
