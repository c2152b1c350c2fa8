// The picture of a run: above, a timeline with one lane per channel (pulse widths as steps,
// the busy indicator as a band per command, battery readings as points, "init 0" and the
// poweroff marked); below, the vehicle's path seen from above, from dead reckoning, with
// its start and end marked and each command's stretch labelled with its motion.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "board_trace.h"
#include "dead_reckoning.h"

namespace tracetool {

enum class ImageFormat { png, svg };

// The format that a file name asks for by its extension (.png or .svg, in any case).
bool imageFormatOfPath(const std::string& path, ImageFormat& format);

struct PlotOptions {
    VehicleGeometry geometry;
    std::string title;  // e.g. the trace's file name
};

// Draws records (in time order, at least one) into out. On failure says why in error.
bool drawPlot(const std::vector<boardtrace::Record>& records, const PlotOptions& options,
              ImageFormat format, FILE* out, std::string& error);

}  // namespace tracetool
