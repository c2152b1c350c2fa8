// A run replayed in one HTML page that needs nothing beside it and no network: the
// timeline of the outputs and the commands, the path from above, and a time slider with
// play and pause. Every pose the page shows is reckoned here, at the slider's steps, so
// that it is the trace tool's own.
#pragma once

#include <string>
#include <vector>

#include "board_trace.h"
#include "dead_reckoning.h"

namespace tracetool {

// The slider's steps: at most this many, and no closer than minReplayStepUs.
constexpr size_t maxReplaySteps = 4000;
constexpr int64_t minReplayStepUs = 20000;

// The times (us, as in the trace) at which the page can show the run.
std::vector<int64_t> replayTimes(const std::vector<boardtrace::Record>& records);

// The page for records; title names the run (e.g. the trace's file name). Empty records
// give a page that says so.
std::string replayPage(const std::vector<boardtrace::Record>& records,
                       const VehicleGeometry& geometry, const std::string& title);

}  // namespace tracetool
