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

#include <cstdio>

#include "board_channels.h"
#include "command_intake.h"

// What the controller did for one piece of work: its board calls as "<t> <call>", with t
// in virtual microseconds from the work's start, and what it printed.
struct BoardActivity {
    std::vector<std::string> timedCalls;
    std::string output;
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
        work();
        fflush(stdout);
        BoardActivity activity;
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

    BoardChannels channels{};
    CommandsLine commandsLine{};
};
