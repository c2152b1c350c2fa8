#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "command_stretches.h"
#include "time_axis.h"

namespace tracetool {
namespace {

using boardtrace::Channel;
using boardtrace::Event;
using boardtrace::Record;

// Layout, in pixels (points in the SVG).
constexpr double imageWidth = 1200;
constexpr double sideMargin = 24;
constexpr double labelColumn = 150;  // lane names, left of the timeline
constexpr double titleHeight = 64;
constexpr double eventLabelHeight = 18;
constexpr double laneHeight = 58;
constexpr double laneGap = 8;
constexpr double busyLaneHeight = 34;
constexpr double axisHeight = 44;
constexpr double pathTop = 40;  // above the path panel: its heading
constexpr double pathHeight = 600;
constexpr double bottomMargin = 24;

struct Colour {
    double red, green, blue;
};
constexpr Colour ink{0.13, 0.13, 0.15};
constexpr Colour faint{0.45, 0.45, 0.5};
constexpr Colour gridColour{0.88, 0.88, 0.9};
constexpr Colour laneBackground{0.97, 0.97, 0.98};
constexpr Colour idleColour{0.92, 0.92, 0.94};
constexpr Colour haltColour{0.8, 0.1, 0.1};
constexpr Colour poweroffColour{0.1, 0.1, 0.1};
constexpr Colour startColour{0.1, 0.6, 0.2};
constexpr Colour endColour{0.8, 0.1, 0.1};
constexpr Colour pwmColours[] = {
    {0.12, 0.47, 0.71}, {0.84, 0.37, 0.0}, {0.42, 0.24, 0.6}, {0.75, 0.6, 0.0}};
constexpr Colour batteryColour{0.17, 0.55, 0.3};
// One per command, in turn.
constexpr Colour commandColours[] = {
    {0.12, 0.47, 0.71}, {0.84, 0.15, 0.16}, {0.17, 0.63, 0.17}, {0.58, 0.4, 0.74},
    {1.0, 0.5, 0.05},   {0.55, 0.34, 0.29}, {0.89, 0.47, 0.76}, {0.09, 0.75, 0.81},
};

const Colour& commandColour(int number) {
    constexpr int count = sizeof commandColours / sizeof commandColours[0];
    return commandColours[(number - 1) % count];
}

void setColour(cairo_t* cr, const Colour& colour, double alpha = 1) {
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, alpha);
}

enum class Align { left, centre, right };

// Selects the font and returns the width of text in it.
double measureText(cairo_t* cr, const std::string& text, double size, bool bold = false) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

// Draws text with its baseline at y.
void drawText(cairo_t* cr, double x, double y, const std::string& text, double size,
              Align align = Align::left, const Colour& colour = ink, bool bold = false) {
    double width = measureText(cr, text, size, bold);
    double left = align == Align::left ? x : align == Align::centre ? x - width / 2 : x - width;
    setColour(cr, colour);
    cairo_move_to(cr, left, y);
    cairo_show_text(cr, text.c_str());
}

void strokeLine(cairo_t* cr, double x0, double y0, double x1, double y1, const Colour& colour,
                double width, bool dashed = false) {
    const double dash[] = {4, 3};
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    setColour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_set_dash(cr, dash, 0, 0);
}

std::string formatNumber(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten, at least minimum.
double niceStep(double minimum) {
    double power = std::pow(10.0, std::floor(std::log10(minimum)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= minimum) return factor * power;
    }
    return 10 * power;
}

int decimalsFor(double step) {
    return step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
}

// "left_wheel" as "left wheel".
std::string spokenRole(const Channel& channel) {
    std::string role = channel.role;
    std::replace(role.begin(), role.end(), '_', ' ');
    return role;
}

// ---- What the picture shows, gathered from the trace once.

struct Step {
    int64_t timeUs;
    long long value;
};

struct Timeline {
    std::vector<Step>
        pwm[boardtrace::pwmOutputCount];  // widths reaching each pin, after every change
    std::vector<Step> batteryReadings;
    std::vector<std::pair<int64_t, Event>> events;
    int64_t startUs = 0;
    int64_t endUs = 0;
};

Timeline gatherTimeline(const std::vector<Record>& records) {
    Timeline timeline;
    timeline.startUs = records.front().timeUs;
    timeline.endUs = records.back().timeUs;
    boardtrace::BoardState state;
    for (int index = 0; index < boardtrace::pwmOutputCount; ++index)
        timeline.pwm[index].push_back({timeline.startUs, 0});
    for (const Record& record : records) {
        if (!boardtrace::apply(state, record)) continue;
        if (record.event != Event::call) timeline.events.push_back({record.timeUs, record.event});
        if (record.function == "mraa_aio_read") {
            timeline.batteryReadings.push_back({record.timeUs, record.value});
        }
        for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
            long long width = state.effectivePulseWidthUs(index);
            std::vector<Step>& steps = timeline.pwm[index];
            if (steps.back().value == width) continue;
            if (steps.back().timeUs == record.timeUs) {
                steps.back().value = width;
            } else {
                steps.push_back({record.timeUs, width});
            }
        }
    }
    return timeline;
}

// ---- The timeline.

struct Box {
    double left, top, width, height;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

void drawLaneName(cairo_t* cr, const Box& lane, const std::string& name, const std::string& pin) {
    double middle = lane.top + lane.height / 2;
    drawText(cr, sideMargin, middle - 2, name, 13, Align::left, ink, true);
    drawText(cr, sideMargin, middle + 13, pin, 11, Align::left, faint);
}

// Long idles: a band across the lanes.
void drawIdleBands(cairo_t* cr, const TimeAxis& axis, double top, double bottom) {
    for (const AxisSegment& segment : axis.segments) {
        if (!segment.shortened) continue;
        setColour(cr, idleColour);
        cairo_rectangle(cr, segment.fromX, top, segment.toX - segment.fromX, bottom - top);
        cairo_fill(cr);
    }
}

// Long idles on the time axis at y: two slanted strokes where it breaks, and the time left
// out.
void drawAxisBreaks(cairo_t* cr, const TimeAxis& axis, double y) {
    for (const AxisSegment& segment : axis.segments) {
        if (!segment.shortened) continue;
        for (double x : {segment.fromX + 4, segment.toX - 4}) {
            strokeLine(cr, x - 4, y + 6, x + 4, y - 6, faint, 1.2);
        }
        std::string idle =
            "+" + formatNumber(double(segment.toUs - segment.fromUs) / 1e6, 0) + " s";
        drawText(cr, (segment.fromX + segment.toX) / 2, y + 30, idle, 10, Align::centre, faint);
    }
}

void drawPwmLane(cairo_t* cr, const Box& lane, const TimeAxis& axis, const Timeline& timeline,
                 int index, const Channel& channel) {
    const std::vector<Step>& steps = timeline.pwm[index];
    long long fullScaleUs = index == boardtrace::headlightPwm ? 20000 : 2000;
    for (const Step& step : steps) fullScaleUs = std::max(fullScaleUs, step.value);
    drawLaneName(cr, lane, spokenRole(channel), "pin " + std::to_string(channel.pin) + ", us");
    const double plotHeight = lane.height - 10;
    auto yOf = [&](long long widthUs) {
        return lane.top + 4 + plotHeight - double(widthUs) / double(fullScaleUs) * plotHeight;
    };
    for (long long mark : {0LL, fullScaleUs / 2, fullScaleUs}) {
        strokeLine(cr, lane.left, yOf(mark), lane.right(), yOf(mark), gridColour, 1);
        drawText(cr, lane.left - 6, yOf(mark) + 4, std::to_string(mark), 9, Align::right, faint);
    }
    const Colour& colour = pwmColours[index];
    cairo_move_to(cr, timeToX(axis, steps.front().timeUs), yOf(0));
    long long previous = 0;
    for (const Step& step : steps) {
        double x = timeToX(axis, step.timeUs);
        cairo_line_to(cr, x, yOf(previous));
        cairo_line_to(cr, x, yOf(step.value));
        previous = step.value;
    }
    cairo_line_to(cr, timeToX(axis, timeline.endUs), yOf(previous));
    cairo_path_t* outline = cairo_copy_path(cr);
    cairo_line_to(cr, timeToX(axis, timeline.endUs), yOf(0));
    cairo_close_path(cr);
    setColour(cr, colour, 0.18);
    cairo_fill(cr);
    cairo_append_path(cr, outline);
    cairo_path_destroy(outline);
    setColour(cr, colour);
    cairo_set_line_width(cr, 1.4);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    cairo_stroke(cr);
}

void drawBusyLane(cairo_t* cr, const Box& lane, const TimeAxis& axis,
                  const std::vector<CommandStretch>& stretches, const Channel& channel) {
    drawLaneName(cr, lane, "busy", "pin " + std::to_string(channel.pin));
    for (const CommandStretch& stretch : stretches) {
        double from = timeToX(axis, stretch.startUs);
        double to = std::max(timeToX(axis, stretch.endUs), from + 1);
        setColour(cr, commandColour(stretch.number), 0.85);
        cairo_rectangle(cr, from, lane.top + 4, to - from, lane.height - 8);
        cairo_fill(cr);
        // The command's number, and its motion where there is room.
        std::string label = std::to_string(stretch.number);
        std::string what = stretch.motion.empty() && stretch.halted ? "shutdown" : stretch.motion;
        std::string full = what.empty() ? label : label + " " + what;
        if (measureText(cr, full, 11) + 6 < to - from) label = full;
        if (measureText(cr, label, 11) + 4 < to - from) {
            drawText(cr, (from + to) / 2, lane.top + lane.height / 2 + 4, label, 11, Align::centre,
                     Colour{1, 1, 1}, true);
        } else {
            drawText(cr, (from + to) / 2, lane.top - 1, label, 9, Align::centre, ink);
        }
    }
}

void drawBatteryLane(cairo_t* cr, const Box& lane, const TimeAxis& axis, const Timeline& timeline,
                     const Channel& channel) {
    drawLaneName(cr, lane, "battery", "pin " + std::to_string(channel.pin) + ", reading");
    const std::vector<Step>& readings = timeline.batteryReadings;
    if (readings.empty()) {
        drawText(cr, lane.left + 8, lane.top + lane.height / 2 + 4, "no reading", 11, Align::left,
                 faint);
        return;
    }
    long long low = readings.front().value;
    long long high = low;
    for (const Step& reading : readings) {
        low = std::min(low, reading.value);
        high = std::max(high, reading.value);
    }
    const double plotHeight = lane.height - 16;
    auto yOf = [&](long long value) {
        double share = high == low ? 0.5 : double(value - low) / double(high - low);
        return lane.top + 8 + plotHeight * (1 - share);
    };
    for (long long mark : {low, high}) {
        strokeLine(cr, lane.left, yOf(mark), lane.right(), yOf(mark), gridColour, 1);
        drawText(cr, lane.left - 6, yOf(mark) + 4, std::to_string(mark), 9, Align::right, faint);
        if (low == high) break;
    }
    setColour(cr, batteryColour);
    for (const Step& reading : readings) {
        cairo_arc(cr, timeToX(axis, reading.timeUs), yOf(reading.value), 3, 0, 2 * M_PI);
        cairo_fill(cr);
    }
}

void drawTimeAxis(cairo_t* cr, const TimeAxis& axis, double y) {
    strokeLine(cr, axis.segments.front().fromX, y, axis.segments.back().toX, y, ink, 1);
    const double step = niceStep(80 / (axis.pxPerUs * 1e6));
    const int decimals = decimalsFor(step);
    double lastLabelX = -1e9;
    for (const AxisSegment& segment : axis.segments) {
        if (segment.shortened) continue;
        double first = std::ceil(double(segment.fromUs) / 1e6 / step) * step;
        for (double seconds = first; seconds * 1e6 <= double(segment.toUs) + 0.5; seconds += step) {
            double x = timeToX(axis, int64_t(std::llround(seconds * 1e6)));
            if (x - lastLabelX < 50) continue;
            strokeLine(cr, x, y, x, y + 5, ink, 1);
            drawText(cr, x, y + 18, formatNumber(seconds, decimals) + " s", 10, Align::centre);
            lastLabelX = x;
        }
    }
}

void drawEvents(cairo_t* cr, const TimeAxis& axis, const Timeline& timeline, double top,
                double bottom) {
    double lastLabelRight = -1e9;
    for (const auto& timedEvent : timeline.events) {
        const int64_t timeUs = timedEvent.first;
        const Event event = timedEvent.second;
        const bool halt = event == Event::halt;
        const Colour& colour = halt ? haltColour : poweroffColour;
        const double x = timeToX(axis, timeUs);
        strokeLine(cr, x, top, x, bottom, colour, 1.6, !halt);
        const std::string label = halt ? "init 0" : "poweroff";
        const double width = measureText(cr, label, 11);
        // Side by side when they fall close together.
        double left = std::min(std::max(x - width / 2, lastLabelRight + 6),
                               imageWidth - sideMargin / 2 - width);
        drawText(cr, left, top - 4, label, 11, Align::left, colour, true);
        lastLabelRight = left + width;
    }
}

double drawTimeline(cairo_t* cr, double top, const Timeline& timeline, const TimeAxis& axis,
                    const std::vector<CommandStretch>& stretches) {
    const double left = sideMargin + labelColumn;
    const double width = imageWidth - sideMargin - left;
    const double lanesTop = top + eventLabelHeight;
    double y = lanesTop;
    std::vector<Box> lanes;
    for (const Channel& channel : boardtrace::channels) {
        double height = channel.kind == Channel::digital ? busyLaneHeight : laneHeight;
        lanes.push_back({left, y, width, height});
        y += height + laneGap;
    }
    const double lanesBottom = y - laneGap;
    for (const Box& lane : lanes) {
        setColour(cr, laneBackground);
        cairo_rectangle(cr, lane.left, lane.top, lane.width, lane.height);
        cairo_fill(cr);
    }
    drawIdleBands(cr, axis, lanesTop, lanesBottom);
    int laneIndex = 0;
    for (const Channel& channel : boardtrace::channels) {
        const Box& lane = lanes[laneIndex++];
        if (channel.kind == Channel::pwm) {
            drawPwmLane(cr, lane, axis, timeline, boardtrace::pwmIndexOfPin(channel.pin), channel);
        } else if (channel.kind == Channel::digital) {
            drawBusyLane(cr, lane, axis, stretches, channel);
        } else {
            drawBatteryLane(cr, lane, axis, timeline, channel);
        }
    }
    drawTimeAxis(cr, axis, lanesBottom);
    drawAxisBreaks(cr, axis, lanesBottom);
    drawEvents(cr, axis, timeline, lanesTop, lanesBottom);
    return lanesBottom + axisHeight;
}

// ---- The path seen from above.

struct Sample {
    int64_t timeUs;
    Pose pose;
};

// Poses along path from fromUs to toUs, close enough together to draw arcs smoothly.
std::vector<Sample> samplePath(const std::vector<PathPoint>& path, int64_t fromUs, int64_t toUs,
                               const VehicleGeometry& geometry) {
    constexpr int64_t sampleUs = 20000;
    std::vector<int64_t> times;
    for (int64_t t = fromUs; t < toUs; t += sampleUs) times.push_back(t);
    for (const PathPoint& point : path) {
        if (point.timeUs > fromUs && point.timeUs < toUs) times.push_back(point.timeUs);
    }
    times.push_back(toUs);
    std::sort(times.begin(), times.end());
    std::vector<Sample> samples;
    for (int64_t t : times) samples.push_back({t, poseAt(path, t, geometry)});
    return samples;
}

struct View {
    double originX, originY, pxPerM;
    double x(double xM) const { return originX + xM * pxPerM; }
    double y(double yM) const { return originY - yM * pxPerM; }  // y grows upwards on paper
};

View fitView(const std::vector<Sample>& samples, const Box& box) {
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const Sample& sample : samples) {
        minX = std::min(minX, sample.pose.xM);
        maxX = std::max(maxX, sample.pose.xM);
        minY = std::min(minY, sample.pose.yM);
        maxY = std::max(maxY, sample.pose.yM);
    }
    // At least half a metre across, so that a short run is not blown up.
    constexpr double minimumSpanM = 0.5;
    double spanX = std::max(maxX - minX, minimumSpanM);
    double spanY = std::max(maxY - minY, minimumSpanM);
    double pxPerM = std::min(box.width / spanX, box.height / spanY);
    double centreX = (minX + maxX) / 2;
    double centreY = (minY + maxY) / 2;
    return {box.left + box.width / 2 - centreX * pxPerM,
            box.top + box.height / 2 + centreY * pxPerM, pxPerM};
}

void drawGrid(cairo_t* cr, const View& view, const Box& frame) {
    const double stepM = niceStep(70 / view.pxPerM);
    const int decimals = decimalsFor(stepM);
    double firstX = std::ceil((frame.left - view.originX) / view.pxPerM / stepM) * stepM;
    for (double xM = firstX; view.x(xM) <= frame.right(); xM += stepM) {
        double x = view.x(xM);
        bool axis = std::fabs(xM) < stepM / 2;
        strokeLine(cr, x, frame.top, x, frame.bottom(), axis ? faint : gridColour, 1);
        drawText(cr, x, frame.bottom() + 14,
                 formatNumber(std::fabs(xM) < stepM / 2 ? 0 : xM, decimals), 10, Align::centre,
                 faint);
    }
    double firstY = std::ceil((view.originY - frame.bottom()) / view.pxPerM / stepM) * stepM;
    for (double yM = firstY; view.y(yM) >= frame.top; yM += stepM) {
        double y = view.y(yM);
        bool axis = std::fabs(yM) < stepM / 2;
        strokeLine(cr, frame.left, y, frame.right(), y, axis ? faint : gridColour, 1);
        drawText(cr, frame.left - 6, y + 4, formatNumber(axis ? 0 : yM, decimals), 10, Align::right,
                 faint);
    }
    drawText(cr, frame.right(), frame.bottom() + 30, "x, m (the start heading)", 10, Align::right,
             faint);
    drawText(cr, frame.left - 6, frame.top - 8, "y, m", 10, Align::right, faint);
}

void tracePolyline(cairo_t* cr, const View& view, const std::vector<Sample>& samples) {
    cairo_move_to(cr, view.x(samples.front().pose.xM), view.y(samples.front().pose.yM));
    for (const Sample& sample : samples)
        cairo_line_to(cr, view.x(sample.pose.xM), view.y(sample.pose.yM));
}

// A triangle pointing along the heading.
void drawVehicle(cairo_t* cr, double x, double y, double headingRad, const Colour& colour) {
    const double size = 11;
    double c = std::cos(headingRad);
    double s = -std::sin(headingRad);  // paper y grows downwards
    cairo_move_to(cr, x + c * size, y + s * size);
    cairo_line_to(cr, x - c * size * 0.6 - s * size * 0.6, y - s * size * 0.6 + c * size * 0.6);
    cairo_line_to(cr, x - c * size * 0.6 + s * size * 0.6, y - s * size * 0.6 - c * size * 0.6);
    cairo_close_path(cr);
    setColour(cr, colour);
    cairo_fill(cr);
}

std::string describeStretch(const CommandStretch& stretch, const std::vector<PathPoint>& path,
                            const VehicleGeometry& geometry) {
    Pose from = poseAt(path, stretch.motionStartUs, geometry);
    Pose to = poseAt(path, stretch.motionEndUs, geometry);
    std::string text = std::to_string(stretch.number) + " " + stretch.motion;
    if (stretch.motion.rfind("turn", 0) == 0) {
        double degrees = std::fabs(to.headingRad - from.headingRad) * 180 / M_PI;
        return text + " " + formatNumber(degrees, 0) + "\u00b0";
    }
    if (stretch.motion == "forward" || stretch.motion == "backward") {
        return text + " " + formatNumber(std::hypot(to.xM - from.xM, to.yM - from.yM), 2) + " m";
    }
    return text;
}

struct Label {
    double left, top, right, bottom;
    bool overlaps(const Label& other) const {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

// Places a label near (x, y) inside frame, moving it down past labels already placed.
void placeLabel(cairo_t* cr, std::vector<Label>& placed, const Box& frame, double x, double y,
                const std::string& text, const Colour& colour) {
    const double size = 12;
    const double width = measureText(cr, text, size);
    // Right of the point, or left of it where the frame ends.
    double left = x + 8 + width <= frame.right() - 4 ? x + 8 : x - 8 - width;
    left = std::max(left, frame.left + 4);
    double top = std::min(std::max(y - 18, frame.top + 4), frame.bottom() - size - 8);
    Label label{left, top, left + width, top + size + 3};
    for (int tries = 0; tries < 20; ++tries) {
        bool clear = std::none_of(placed.begin(), placed.end(),
                                  [&](const Label& other) { return label.overlaps(other); });
        if (clear) break;
        label.top += size + 3;
        label.bottom += size + 3;
    }
    setColour(cr, Colour{1, 1, 1}, 0.8);
    cairo_rectangle(cr, label.left - 2, label.top - 1, width + 4, size + 4);
    cairo_fill(cr);
    drawText(cr, label.left, label.top + size, text, size, Align::left, colour, true);
    placed.push_back(label);
}

void drawPathPanel(cairo_t* cr, double top, const std::vector<PathPoint>& path,
                   const std::vector<CommandStretch>& stretches, const VehicleGeometry& geometry) {
    drawText(cr, sideMargin, top + 18, "Path seen from above", 15, Align::left, ink, true);
    char note[160];
    snprintf(note, sizeof note,
             "dead reckoning of both wheels: %.2f m/s at full pulse, %.2f m track; the vehicle "
             "starts at 0, 0 heading along x",
             geometry.fullSpeedMps, geometry.trackWidthM);
    drawText(cr, sideMargin + 190, top + 18, note, 11, Align::left, faint);
    const Box frame{sideMargin + labelColumn, top + pathTop,
                    imageWidth - 2 * sideMargin - labelColumn, pathHeight - pathTop - 40};
    const Box inner{frame.left + 30, frame.top + 30, frame.width - 60, frame.height - 60};
    std::vector<Sample> whole = samplePath(path, path.front().timeUs, path.back().timeUs, geometry);
    const View view = fitView(whole, inner);
    setColour(cr, laneBackground);
    cairo_rectangle(cr, frame.left, frame.top, frame.width, frame.height);
    cairo_fill(cr);
    drawGrid(cr, view, frame);

    // The whole path thin and grey, then each command's stretch in its colour.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    tracePolyline(cr, view, whole);
    setColour(cr, faint);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    for (const CommandStretch& stretch : stretches) {
        if (stretch.motion.empty()) continue;
        tracePolyline(cr, view,
                      samplePath(path, stretch.motionStartUs, stretch.motionEndUs, geometry));
        setColour(cr, commandColour(stretch.number));
        cairo_set_line_width(cr, 3);
        cairo_stroke(cr);
    }
    const Pose start = path.front().pose;
    const Pose end = path.back().pose;
    std::vector<Label> labels;
    setColour(cr, startColour);
    cairo_arc(cr, view.x(start.xM), view.y(start.yM), 6, 0, 2 * M_PI);
    cairo_fill(cr);
    drawVehicle(cr, view.x(end.xM), view.y(end.yM), end.headingRad, endColour);
    placeLabel(cr, labels, frame, view.x(start.xM) - 60, view.y(start.yM) + 34, "start",
               startColour);
    placeLabel(cr, labels, frame, view.x(end.xM) + 4, view.y(end.yM) + 34, "end", endColour);
    for (const CommandStretch& stretch : stretches) {
        if (stretch.motion.empty()) continue;
        Pose middle = poseAt(path, (stretch.motionStartUs + stretch.motionEndUs) / 2, geometry);
        placeLabel(cr, labels, frame, view.x(middle.xM), view.y(middle.yM),
                   describeStretch(stretch, path, geometry), commandColour(stretch.number));
    }
}

// ---- The image.

cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    FILE* out = static_cast<FILE*>(closure);
    return fwrite(data, 1, length, out) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void drawPicture(cairo_t* cr, const std::vector<Record>& records, const PlotOptions& options,
                 double height) {
    const Timeline timeline = gatherTimeline(records);
    const std::vector<PathPoint> path = reckonPath(records, options.geometry);
    const std::vector<CommandStretch> stretches = findCommandStretches(records, path);
    const TimeAxis axis =
        layOutTimeAxis(records, sideMargin + labelColumn, imageWidth - sideMargin);

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, imageWidth, height);
    cairo_fill(cr);
    drawText(cr, sideMargin, 30, "k47c1 run: " + options.title, 18, Align::left, ink, true);
    char summary[160];
    snprintf(summary, sizeof summary, "%zu command%s, %.1f s of board time", stretches.size(),
             stretches.size() == 1 ? "" : "s", double(timeline.endUs - timeline.startUs) / 1e6);
    drawText(cr, sideMargin, 50, summary, 12, Align::left, faint);
    double timelineBottom = drawTimeline(cr, titleHeight, timeline, axis, stretches);
    drawPathPanel(cr, timelineBottom, path, stretches, options.geometry);
}

double pictureHeight() {
    double lanes = 0;
    for (const Channel& channel : boardtrace::channels) {
        lanes += (channel.kind == Channel::digital ? busyLaneHeight : laneHeight) + laneGap;
    }
    return titleHeight + eventLabelHeight + lanes + axisHeight + pathHeight + bottomMargin;
}

}  // namespace

bool imageFormatOfPath(const std::string& path, ImageFormat& format) {
    auto endsWith = [&](const char* extension) {
        size_t length = strlen(extension);
        return path.size() > length &&
               strcasecmp(path.c_str() + path.size() - length, extension) == 0;
    };
    if (endsWith(".png")) {
        format = ImageFormat::png;
        return true;
    }
    if (endsWith(".svg")) {
        format = ImageFormat::svg;
        return true;
    }
    return false;
}

bool drawPlot(const std::vector<Record>& records, const PlotOptions& options, ImageFormat format,
              FILE* out, std::string& error) {
    const double height = pictureHeight();
    cairo_surface_t* surface =
        format == ImageFormat::svg
            ? cairo_svg_surface_create_for_stream(writeToFile, out, imageWidth, height)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(imageWidth), int(height));
    cairo_t* cr = cairo_create(surface);
    drawPicture(cr, records, options, height);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && format == ImageFormat::png) {
        status = cairo_surface_write_to_png_stream(surface, writeToFile, out);
    }
    cairo_surface_finish(surface);  // an SVG is written out here
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The font caches go too, so that memory checkers see every allocation freed.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot draw the picture: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace tracetool
