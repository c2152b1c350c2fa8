// The picture of a run: above, a timeline with one lane per channel (pulse widths as steps,
// the busy indicator as a band per command, battery readings as points, "init 0" and the
// poweroff marked); below, the vehicle's path seen from above, from dead reckoning, with
// its start and end marked and each command's stretch labelled with its motion. It is drawn
// from the run's summary, so that its size and cost do not grow with the run's length.
#pragma once

#include <cstdio>
#include <string>

#include "dead_reckoning.h"
#include "run_summary.h"

namespace tracetool {

enum class ImageFormat { png, svg };

// The format that a file name asks for by its extension (.png or .svg, in any case).
bool imageFormatOfPath(const std::string& path, ImageFormat& format);

struct PlotOptions {
    VehicleGeometry geometry;
    std::string title;  // e.g. the trace's file name
};

// What a summary keeps for the picture's layout.
SummaryLimits plotSummaryLimits();

// Draws a finished summary of at least one record, made with plotSummaryLimits(), into out.
// On failure says why in error.
bool drawPlot(const RunSummary& summary, const PlotOptions& options, ImageFormat format, FILE* out,
              std::string& error);

}  // namespace tracetool
