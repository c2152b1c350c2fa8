// The remote's board trace as the replay page, for the browser to download.
#pragma once

#include <string>

#include "dead_reckoning.h"

namespace remote {

// Larger traces are left to k47c1-trace html, on a machine with the memory for them.
constexpr long long maxReplayTraceBytes = 8LL << 20;

// The page for the trace at path; false and why in error (status: 404 none yet, 413 too
// large, 503 another one is being made).
bool replayOfTrace(const std::string& path, const tracetool::VehicleGeometry& geometry,
                   std::string& page, int& status, std::string& error);

}  // namespace remote
