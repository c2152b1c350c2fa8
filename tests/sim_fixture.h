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
