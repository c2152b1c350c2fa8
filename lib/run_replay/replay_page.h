// A run replayed in one HTML page that needs nothing beside it and no network: the
// timeline of the outputs and the commands, the path from above, and a time slider with
// play and pause. Every pose the page shows is reckoned here, at the slider's steps, so
// that it is the trace tool's own.
#pragma once

#include <string>
#include <vector>

#include "board_trace.h"
#include "dead_reckoning.h"
#include "run_pictures.h"

namespace tracetool {

// The slider's steps: at most this many, and no closer than minReplayStepUs.
constexpr size_t maxReplaySteps = 4000;
constexpr int64_t minReplayStepUs = 20000;

// The times (us, as in the trace) at which the page can show the run.
std::vector<int64_t> replayTimes(const std::vector<boardtrace::Record>& records);

// The camera's pictures of the run, and when the trace's last record was written (its
// file's modification time, ms since 1970), which puts them on the trace's clock.
struct ReplayPictures {
    std::vector<RunPicture> pictures;
    int64_t endUnixMs = 0;
};
// At most this many go into a page, the latest.
constexpr size_t maxReplayPictures = 100;

// The page for records; title names the run (e.g. the trace's file name). Empty records
// give a page that says so. At each moment it shows the picture of the last command that
// ended, of those given.
std::string replayPage(const std::vector<boardtrace::Record>& records,
                       const VehicleGeometry& geometry, const std::string& title,
                       const ReplayPictures& pictures = ReplayPictures());

}  // namespace tracetool
