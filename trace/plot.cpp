/*
 * Draws a RunSummary with cairo as one picture: a timeline with a lane per channel, and below it
 * the path seen from above. drawPlot makes the surface and drawPicture fills it from top to
 * bottom, each part handing on the height where the next begins. Times become x through one shared
 * Placement, so marks in different lanes line up. Later strokes cover earlier ones, so the order
 * of the drawing calls matters. plotSummaryLimits works out its sizes from the same layout, so
 * that a summary can be made to fit the picture before drawing starts.
 */
#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tracetool {
namespace {

using boardtrace::Channel;
using boardtrace::Event;

// Layout, in pixels (points in the SVG).
constexpr double imageWidth = 1200;
constexpr double sideMargin = 24;
constexpr double labelColumn = 150;  // lane names, left of the timeline
constexpr double titleHeight = 64;
constexpr double eventLabelHeight = 18;
constexpr double laneHeight = 58;
constexpr double laneGap = 8;
constexpr double busyLaneHeight = 34;
// Holds the time labels 18 px below the lanes and the idle labels 30 px below them.
constexpr double axisHeight = 44;
constexpr double pathTop = 40;  // above the path panel: its heading
// Counts the heading and the labels under the grid as well: the frame itself is 600 - 40 - 40 =
// 520 high.
constexpr double pathHeight = 600;
constexpr double bottomMargin = 24;

// Components run from 0 to 1, as cairo takes them.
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
constexpr Colour gapColour{0.55, 0.55, 0.6};
constexpr Colour startColour{0.1, 0.6, 0.2};
constexpr Colour endColour{0.8, 0.1, 0.1};
// Indexed by PWM index in drawPwmLane, so each PWM channel needs an entry here.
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
    // Commands count from 1: 1 takes the first colour, 8 the last and 9 the first again. A number
    // of 0, which stands for no command, would give index -1, so callers must leave it out.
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
    // The advance, not the extent of the ink, so that spaces at the ends count too.
    return extents.x_advance;
}

// Draws text with its baseline at y.
void drawText(cairo_t* cr, double x, double y, const std::string& text, double size,
              Align align = Align::left, const Colour& colour = ink, bool bold = false) {
    // Needed for left-aligned text as well, since it also selects the font that cairo_show_text
    // uses below.
    double width = measureText(cr, text, size, bold);
    // For x 100 and a width of 40, the text starts at 100, 80 or 60 for left, centre and right.
    double left = align == Align::left ? x : align == Align::centre ? x - width / 2 : x - width;
    setColour(cr, colour);
    cairo_move_to(cr, left, y);
    cairo_show_text(cr, text.c_str());
}

// Works on the context's current path and cairo_stroke clears it, so this must not be called while
// a caller is still building a path of its own.
void strokeLine(cairo_t* cr, double x0, double y0, double x1, double y1, const Colour& colour,
                double width, bool dashed = false) {
    const double dash[] = {4, 3};
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    setColour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    // Dashes are part of the context's state; left on, they would show in later strokes that set
    // just a colour and a width.
    cairo_set_dash(cr, dash, 0, 0);
}

std::string formatNumber(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten, at least minimum.
double niceStep(double minimum) {
    // The minimum must be above 0 for the logarithm. For 0.03 the power is 0.01; 0.01 and 0.02 are
    // too small, so the step is 0.05. For 70 the factors 1, 2 and 5 give at most 50, and 10 gives
    // 100.
    double power = std::pow(10.0, std::floor(std::log10(minimum)));
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= minimum) return factor * power;
    }
    // Reached when rounding leaves the power so low that even ten times it falls short of the
    // minimum.
    return 10 * power;
}

int decimalsFor(double step) {
    // A step of 0.05 needs ceil(1.30) = 2 decimals, and 0.2 needs ceil(0.70) = 1. The 1e-9 keeps a
    // power of ten such as 0.01 at 2 when its logarithm comes out a hair above.
    return step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
}

// "left_wheel" as "left wheel".
std::string spokenRole(const Channel& channel) {
    std::string role = channel.role;
    std::replace(role.begin(), role.end(), '_', ' ');
    return role;
}

// ---- The timeline.

struct Box {
    double left, top, width, height;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

// The axis laid out, and where each column of the summary starts on it.
struct Placement {
    // A reference, so the summary must outlive the placement.
    const RunSummary& summary;
    std::vector<double> xOfColumn;  // before axis, which fills it
    TimeAxis axis;
    double rightX;

    Placement(const RunSummary& run, double leftX, double right)
        : summary(run), axis(run.layOutAxis(leftX, right, xOfColumn)), rightX(right) {}

    double columnEndX(size_t index) const {
        // A column reaches to where the next one starts, and the last to the right edge.
        return index + 1 < xOfColumn.size() ? xOfColumn[index + 1] : rightX;
    }

    // Where timeUs lies, in proportion within its column.
    double xAt(int64_t timeUs) const {
        // Needs at least one column, in order of fromUs. The search finds the first column that
        // starts after timeUs, and the one before it holds the time. With columns from 0, 100 and
        // 400, time 150 lies in the second, a sixth of the way across.
        const std::vector<TimeColumn>& columns = summary.columns();
        auto after =
            std::upper_bound(columns.begin(), columns.end(), timeUs,
                             [](int64_t t, const TimeColumn& column) { return t < column.fromUs; });
        // A time before the first column is held at the left end.
        if (after == columns.begin()) return xOfColumn.front();
        const size_t index = size_t(after - columns.begin()) - 1;
        const int64_t fromUs = columns[index].fromUs;
        const int64_t toUs = summary.columnEndUs(index);
        // Holds a time past the column's end at its right side. It also catches a column of no
        // length, which would otherwise divide by 0 below.
        if (timeUs >= toUs) return columnEndX(index);
        const double share = double(timeUs - fromUs) / double(toUs - fromUs);
        return xOfColumn[index] + share * (columnEndX(index) - xOfColumn[index]);
    }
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
// out, where there is room for them (many idles in a long run leave less).
void drawAxisBreaks(cairo_t* cr, const TimeAxis& axis, double y) {
    // Far to the left, so that the first label has nothing to run into.
    double lastLabelRight = -1e9;
    for (const AxisSegment& segment : axis.segments) {
        // Each of the two strokes is 8 px wide, so a narrower band has no room for a pair that can
        // be told apart.
        if (!segment.shortened || segment.toX - segment.fromX < 12) continue;
        for (double x : {segment.fromX + 4, segment.toX - 4}) {
            strokeLine(cr, x - 4, y + 6, x + 4, y - 6, faint, 1.2);
        }
        std::string idle =
            "+" + formatNumber(double(segment.toUs - segment.fromUs) / 1e6, 0) + " s";
        const double middle = (segment.fromX + segment.toX) / 2;
        const double width = measureText(cr, idle, 10);
        // The strokes are already drawn, so a crowded idle loses its label and not its break mark.
        if (middle - width / 2 < lastLabelRight + 4) continue;
        drawText(cr, middle, y + 30, idle, 10, Align::centre, faint);
        lastLabelRight = middle + width / 2;
    }
}

void drawPwmLane(cairo_t* cr, const Box& lane, const Placement& placement, int index,
                 const Channel& channel) {
    const std::vector<TimeColumn>& columns = placement.summary.columns();
    // The least full scale; the loop below raises it to the largest width in the run, so that no
    // pulse is drawn above its lane. A peak of 2400 on a wheel's lane gives the marks 0, 1200 and
    // 2400.
    long long fullScaleUs = index == boardtrace::headlightPwm ? 20000 : 2000;
    for (const TimeColumn& column : columns) {
        if (!column.blank) fullScaleUs = std::max<long long>(fullScaleUs, column.pwmHigh[index]);
    }
    drawLaneName(cr, lane, spokenRole(channel), "pin " + std::to_string(channel.pin) + ", us");
    const double plotHeight = lane.height - 10;
    // In a lane 58 high the plot takes 48: full scale lies 4 px below the lane's top and 0 lies 52
    // px below it.
    auto yOf = [&](long long widthUs) {
        return lane.top + 4 + plotHeight - double(widthUs) / double(fullScaleUs) * plotHeight;
    };
    for (long long mark : {0LL, fullScaleUs / 2, fullScaleUs}) {
        strokeLine(cr, lane.left, yOf(mark), lane.right(), yOf(mark), gridColour, 1);
        drawText(cr, lane.left - 6, yOf(mark) + 4, std::to_string(mark), 9, Align::right, faint);
    }
    const Colour& colour = pwmColours[index];
    const double endX = placement.xAt(placement.summary.endUs());
    // Starts on the zero line, so that the first width rises from it and the area below the curve
    // can be closed.
    cairo_move_to(cr, placement.xOfColumn.front(), yOf(0));
    // Steps where the width changes; a merged column, narrower than a pixel, as a stroke
    // over the widths it held.
    long long previous = 0;
    for (size_t at = 0; at < columns.size(); ++at) {
        const TimeColumn& column = columns[at];
        // Adds no point, so the line runs on level to the next column that has widths.
        if (column.blank) continue;
        const double x = placement.xOfColumn[at];
        // The order traces everything the column held at one x. With 1500 before it, and 1500
        // first, 1000 lowest, 2000 highest and 1500 last, the line goes down to 1000, up to 2000
        // and back to 1500. Four equal widths make one step, or none.
        for (long long width : {column.pwmFirst[index], column.pwmLow[index], column.pwmHigh[index],
                                column.pwmLast[index]}) {
            if (width == previous) continue;
            cairo_line_to(cr, x, yOf(previous));
            cairo_line_to(cr, x, yOf(width));
            previous = width;
        }
    }
    cairo_line_to(cr, endX, yOf(previous));
    // Copied while still open: the fill below needs the shape closed along the zero line, but the
    // stroke must not draw that base.
    cairo_path_t* outline = cairo_copy_path(cr);
    cairo_line_to(cr, endX, yOf(0));
    cairo_close_path(cr);
    setColour(cr, colour, 0.18);
    cairo_fill(cr);
    // cairo_fill has cleared the path, so the outline is put back for the stroke.
    cairo_append_path(cr, outline);
    cairo_path_destroy(outline);
    setColour(cr, colour);
    cairo_set_line_width(cr, 1.4);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    cairo_stroke(cr);
}

// A band per command, over the columns that it ran in.
void drawBusyLane(cairo_t* cr, const Box& lane, const Placement& placement,
                  const Channel& channel) {
    drawLaneName(cr, lane, "busy", "pin " + std::to_string(channel.pin));
    const std::vector<TimeColumn>& columns = placement.summary.columns();
    double lastLabelRight = -1e9;  // of those above the lane
    // Takes neighbouring columns with the same command as one band: 0, 1, 1, 2 gives a band for
    // command 1 over two columns and one for command 2. The loop has no step of its own; each turn
    // moves at to the end of the group.
    for (size_t at = 0; at < columns.size();) {
        const TimeColumn& first = columns[at];
        const int number = first.busyCommand;
        size_t end = at + 1;
        while (end < columns.size() && number != 0 && columns[end].busyCommand == number) ++end;
        if (number == 0) {
            at = end;
            continue;
        }
        double from = placement.xOfColumn[at];
        // At least 1 px wide, so that a very short command still shows.
        double to = std::max(placement.columnEndX(end - 1), from + 1);
        // Moved on here because the labelling below can leave the turn early. first refers to the
        // column itself, so it still holds.
        at = end;
        setColour(cr, commandColour(number), 0.85);
        cairo_rectangle(cr, from, lane.top + 4, to - from, lane.height - 8);
        cairo_fill(cr);
        // The command's number, and its motion where there is room.
        std::string label = std::to_string(number);
        std::string what;
        // The column's motion is used when the command it names as starting is the band's own;
        // otherwise the number stands alone. A command without motion that met an "init 0" is
        // called a shutdown.
        if (first.startingCommand == number) {
            what = first.motion.empty() && first.halted ? "shutdown" : first.motion;
        }
        std::string full = what.empty() ? label : label + " " + what;
        // Tries number and motion first; when they do not fit, the number alone is tried inside
        // the band and then above the lane.
        if (measureText(cr, full, 11) + 6 < to - from) label = full;
        if (measureText(cr, label, 11) + 4 < to - from) {
            drawText(cr, (from + to) / 2, lane.top + lane.height / 2 + 4, label, 11, Align::centre,
                     Colour{1, 1, 1}, true);
            continue;
        }
        // Above the lane, unless it would run into the one before.
        const double width = measureText(cr, label, 9);
        if ((from + to) / 2 - width / 2 < lastLabelRight + 2) continue;
        drawText(cr, (from + to) / 2, lane.top - 1, label, 9, Align::centre, ink);
        lastLabelRight = (from + to) / 2 + width / 2;
    }
}

void drawBatteryLane(cairo_t* cr, const Box& lane, const Placement& placement,
                     const Channel& channel) {
    drawLaneName(cr, lane, "battery", "pin " + std::to_string(channel.pin) + ", reading");
    const RunSummary& summary = placement.summary;
    // Leaves before the lowest and highest reading are asked for, as without readings there is no
    // range to scale.
    if (summary.readingCount() == 0) {
        drawText(cr, lane.left + 8, lane.top + lane.height / 2 + 4, "no reading", 11, Align::left,
                 faint);
        return;
    }
    const long long low = summary.readingLow();
    const long long high = summary.readingHigh();
    const double plotHeight = lane.height - 16;
    // The lane spans the run's own range, not one from 0: with readings from 400 to 600, 500 lies
    // halfway. When they are all equal there is no range to divide by, and they lie in the middle.
    auto yOf = [&](long long value) {
        double share = high == low ? 0.5 : double(value - low) / double(high - low);
        return lane.top + 8 + plotHeight * (1 - share);
    };
    for (long long mark : {low, high}) {
        strokeLine(cr, lane.left, yOf(mark), lane.right(), yOf(mark), gridColour, 1);
        drawText(cr, lane.left - 6, yOf(mark) + 4, std::to_string(mark), 9, Align::right, faint);
        // One value needs one line and one label.
        if (low == high) break;
    }
    setColour(cr, batteryColour);
    const std::vector<TimeColumn>& columns = summary.columns();
    for (size_t at = 0; at < columns.size(); ++at) {
        const TimeColumn& column = columns[at];
        if (column.readings == 0) continue;
        const double x = placement.xOfColumn[at];
        if (!column.merged) {
            cairo_arc(cr, x, yOf(column.readingLow), 3, 0, 2 * M_PI);
            cairo_fill(cr);
            continue;
        }
        // The readings of a merged column: their range over its width, as the points of
        // each would cover it.
        const double width = std::max(placement.columnEndX(at) - x, 0.0);
        cairo_rectangle(cr, x, yOf(column.readingHigh), width,
                        yOf(column.readingLow) - yOf(column.readingHigh));
        cairo_set_line_width(cr, 6);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // Keeps the rectangle, so that the stroke can use it again.
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
    }
}

void drawTimeAxis(cairo_t* cr, const Placement& placement, double y) {
    const TimeAxis& axis = placement.axis;
    strokeLine(cr, axis.segments.front().fromX, y, axis.segments.back().toX, y, ink, 1);
    // pxPerUs times 1e6 is the pixels per second, so the minimum is the time that 80 px cover. At
    // 30 px per second that is 2.67 s, and the ticks come every 5 s.
    const double step = niceStep(80 / (axis.pxPerUs * 1e6));
    const int decimals = decimalsFor(step);
    double lastLabelX = -1e9;
    for (const AxisSegment& segment : axis.segments) {
        // The scale does not hold within a shortened idle, so it gets no ticks.
        if (segment.shortened) continue;
        // The first multiple of the step within the segment: from 12.3 s with a step of 5 it is 15
        // s.
        double first = std::ceil(double(segment.fromUs) / 1e6 / step) * step;
        // Half a microsecond of slack keeps a tick at the segment's very end when the added steps
        // have drifted slightly.
        for (double seconds = first; seconds * 1e6 <= double(segment.toUs) + 0.5; seconds += step) {
            double x = placement.xAt(int64_t(std::llround(seconds * 1e6)));
            // Ticks within a segment are about 80 px apart or more, but those on either side of a
            // shortened idle can fall closer.
            if (x - lastLabelX < 50) continue;
            strokeLine(cr, x, y, x, y + 5, ink, 1);
            drawText(cr, x, y + 18, formatNumber(seconds, decimals) + " s", 10, Align::centre);
            lastLabelX = x;
        }
    }
}

void drawEvents(cairo_t* cr, const Placement& placement, double top, double bottom) {
    // A label starts at least 6 px after this: if the last one ended at 500, a 50 px label for an
    // event at 505 moves from 480 to 506. The image's right edge goes before that distance.
    double lastLabelRight = -1e9;
    for (const TimedEvent& event : placement.summary.events()) {
        const bool halt = event.event == Event::halt;
        const Colour& colour = halt ? haltColour : poweroffColour;
        const double x = placement.xAt(event.timeUs);
        // Solid for "init 0" and dashed for the poweroff.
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

// Where calls were lost: hatched over every lane, as nothing is known of the outputs there,
// with how many were lost.
void drawGaps(cairo_t* cr, const Placement& placement, double top, double bottom) {
    for (const TraceGap& gap : placement.summary.gaps()) {
        const double from = placement.xAt(gap.fromUs);
        // At least 2 px, so that a short gap can still be seen.
        const double to = std::max(from + 2, placement.xAt(gap.toUs));
        // The clip cuts the slanted strokes off at the gap's edges, and the restore below lifts it
        // again for what is drawn next.
        cairo_save(cr);
        cairo_rectangle(cr, from, top, to - from, bottom - top);
        cairo_clip(cr);
        setColour(cr, laneBackground);
        // Covers what the lanes drew here, since the lines they carried across the gap say nothing
        // about the real outputs.
        cairo_paint(cr);
        // Each stroke leans right by the gap's full height, so the first starts that far to the
        // left; starting at from would leave the upper left corner bare.
        for (double x = from - (bottom - top); x < to; x += 6) {
            strokeLine(cr, x, bottom, x + (bottom - top), top, gapColour, 1);
        }
        cairo_restore(cr);
        strokeLine(cr, from, top, from, bottom, gapColour, 1.6);
        const std::string label = std::to_string(gap.lostCalls) + " calls lost, outputs unknown";
        drawText(cr, from + 3, bottom - 4, label, 10, Align::left, ink, true);
    }
}

// Returns the height at which the path panel starts. The boxes are laid out first, so that the
// idle bands can lie over all the backgrounds and still under what the lanes show.
double drawTimeline(cairo_t* cr, double top, const Placement& placement) {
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
    // The loop adds a gap after the last lane too; it is taken off here.
    const double lanesBottom = y - laneGap;
    for (const Box& lane : lanes) {
        setColour(cr, laneBackground);
        cairo_rectangle(cr, lane.left, lane.top, lane.width, lane.height);
        cairo_fill(cr);
    }
    drawIdleBands(cr, placement.axis, lanesTop, lanesBottom);
    int laneIndex = 0;
    for (const Channel& channel : boardtrace::channels) {
        // The boxes were made in the order of the channels, so counting along pairs them up.
        const Box& lane = lanes[laneIndex++];
        if (channel.kind == Channel::pwm) {
            drawPwmLane(cr, lane, placement, boardtrace::pwmIndexOfPin(channel.pin), channel);
        } else if (channel.kind == Channel::digital) {
            drawBusyLane(cr, lane, placement, channel);
        } else {
            drawBatteryLane(cr, lane, placement, channel);
        }
    }
    // After the lanes, which it must hide, and before the events, whose lines stay visible across
    // a gap.
    drawGaps(cr, placement, lanesTop, lanesBottom);
    drawTimeAxis(cr, placement, lanesBottom);
    drawAxisBreaks(cr, placement.axis, lanesBottom);
    drawEvents(cr, placement, lanesTop, lanesBottom);
    return lanesBottom + axisHeight;
}

// ---- The path seen from above.

struct View {
    // The pixel where 0, 0 of the path lies, and one scale for both axes.
    double originX, originY, pxPerM;
    double x(double xM) const { return originX + xM * pxPerM; }
    double y(double yM) const { return originY - yM * pxPerM; }  // y grows upwards on paper
};

View fitView(const RunSummary& summary, const Box& box) {
    const double minX = summary.minXM(), maxX = summary.maxXM();
    const double minY = summary.minYM(), maxY = summary.maxYM();
    // At least half a metre across, so that a short run is not blown up.
    constexpr double minimumSpanM = 0.5;
    double spanX = std::max(maxX - minX, minimumSpanM);
    double spanY = std::max(maxY - minY, minimumSpanM);
    // The smaller scale fits both directions and keeps angles true. A path of 3 m by 1 m in a box
    // of 942 by 460 px allows 314 and 460 px per metre, so 314 is used.
    double pxPerM = std::min(box.width / spanX, box.height / spanY);
    double centreX = (minX + maxX) / 2;
    double centreY = (minY + maxY) / 2;
    // Chosen so that the middle of the path falls in the middle of the box. The signs differ
    // because y grows downwards in the image.
    return {box.left + box.width / 2 - centreX * pxPerM,
            box.top + box.height / 2 + centreY * pxPerM, pxPerM};
}

// The panel's frame below top, and the box the path is fitted into.
Box pathFrame(double top) {
    // The last 40 px stay free for the grid's numbers and the name of the x axis below the frame.
    return {sideMargin + labelColumn, top + pathTop, imageWidth - 2 * sideMargin - labelColumn,
            pathHeight - pathTop - 40};
}

Box innerPathBox(const Box& frame) {
    // The path keeps 30 px off the frame, which leaves room for the vehicle's triangle, 11 px long
    // from its centre.
    return {frame.left + 30, frame.top + 30, frame.width - 60, frame.height - 60};
}

void drawGrid(cairo_t* cr, const View& view, const Box& frame) {
    // Lines at least 70 px apart: at 314 px per metre that is 0.22 m, so they come every 0.5 m.
    const double stepM = niceStep(70 / view.pxPerM);
    const int decimals = decimalsFor(stepM);
    // The left edge in metres, rounded up to the next multiple of the step.
    double firstX = std::ceil((frame.left - view.originX) / view.pxPerM / stepM) * stepM;
    for (double xM = firstX; view.x(xM) <= frame.right(); xM += stepM) {
        double x = view.x(xM);
        // Added steps may miss 0 by a rounding error, so the line nearest to it counts as the
        // axis. Its label is written from a plain 0, which avoids "-0.0".
        bool axis = std::fabs(xM) < stepM / 2;
        strokeLine(cr, x, frame.top, x, frame.bottom(), axis ? faint : gridColour, 1);
        drawText(cr, x, frame.bottom() + 14,
                 formatNumber(std::fabs(xM) < stepM / 2 ? 0 : xM, decimals), 10, Align::centre,
                 faint);
    }
    // As y grows upwards in the path, the lines start from the frame's bottom edge and go up.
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

// The vertices from first to last (inclusive).
void tracePolyline(cairo_t* cr, const View& view, const std::vector<PathVertex>& path, size_t first,
                   size_t last) {
    // The loop repeats the first vertex on purpose or not without harm: with round line caps, a
    // path of a single vertex then shows as a dot.
    cairo_move_to(cr, view.x(path[first].xM), view.y(path[first].yM));
    for (size_t at = first; at <= last; ++at) {
        cairo_line_to(cr, view.x(path[at].xM), view.y(path[at].yM));
    }
}

// A triangle pointing along the heading.
void drawVehicle(cairo_t* cr, double x, double y, double headingRad, const Colour& colour) {
    const double size = 11;
    double c = std::cos(headingRad);
    double s = -std::sin(headingRad);  // paper y grows downwards
    // For heading 0 the tip lies 11 px to the right of the centre and the two rear corners 6.6 px
    // behind it, 6.6 px to either side.
    cairo_move_to(cr, x + c * size, y + s * size);
    cairo_line_to(cr, x - c * size * 0.6 - s * size * 0.6, y - s * size * 0.6 + c * size * 0.6);
    cairo_line_to(cr, x - c * size * 0.6 + s * size * 0.6, y - s * size * 0.6 - c * size * 0.6);
    cairo_close_path(cr);
    setColour(cr, colour);
    cairo_fill(cr);
}

std::string describeMotion(const PathLabel& label) {
    std::string text = std::to_string(label.command) + " " + label.motion;
    // Matches motions that begin with "turn". The angle goes without a sign, as the name gives the
    // direction: a heading from 0 to half pi reads "3 turn left 90°".
    if (label.motion.rfind("turn", 0) == 0) {
        double degrees = std::fabs(label.to.headingRad - label.from.headingRad) * 180 / M_PI;
        return text + " " + formatNumber(degrees, 0) + "\u00b0";
    }
    if (label.motion == "forward" || label.motion == "backward") {
        // The straight distance between both ends: from 0, 0 to 0.3, 0.4 it is 0.50 m.
        return text + " " +
               formatNumber(std::hypot(label.to.xM - label.from.xM, label.to.yM - label.from.yM),
                            2) +
               " m";
    }
    // Other motions, such as arcs, are given by name alone.
    return text;
}

struct Label {
    double left, top, right, bottom;
    bool overlaps(const Label& other) const {
        // Strict comparisons, so labels that merely touch do not count as overlapping.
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
    // Applied last, so that a text too wide for either side starts inside the frame.
    left = std::max(left, frame.left + 4);
    double top = std::min(std::max(y - 18, frame.top + 4), frame.bottom() - size - 8);
    Label label{left, top, left + width, top + size + 3};
    // Each try moves the label 15 px down. After 20 it is drawn where it stands, even if it still
    // overlaps another.
    for (int tries = 0; tries < 20; ++tries) {
        bool clear = std::none_of(placed.begin(), placed.end(),
                                  [&](const Label& other) { return label.overlaps(other); });
        if (clear) break;
        label.top += size + 3;
        label.bottom += size + 3;
    }
    // A nearly opaque white ground keeps the text readable over the path and the grid.
    setColour(cr, Colour{1, 1, 1}, 0.8);
    cairo_rectangle(cr, label.left - 2, label.top - 1, width + 4, size + 4);
    cairo_fill(cr);
    drawText(cr, label.left, label.top + size, text, size, Align::left, colour, true);
    // Later labels make way for this one, so the order of the calls decides which stay near their
    // points.
    placed.push_back(label);
}

void drawPathPanel(cairo_t* cr, double top, const RunSummary& summary,
                   const VehicleGeometry& geometry) {
    drawText(cr, sideMargin, top + 18, "Path seen from above", 15, Align::left, ink, true);
    char note[160];
    snprintf(note, sizeof note,
             "dead reckoning of both wheels: %.2f m/s at full pulse, %.2f m track; the vehicle "
             "starts at 0, 0 heading along x",
             geometry.fullSpeedMps, geometry.trackWidthM);
    drawText(cr, sideMargin + 190, top + 18, note, 11, Align::left, faint);
    const Box frame = pathFrame(top);
    const Box inner = innerPathBox(frame);
    const View view = fitView(summary, inner);
    setColour(cr, laneBackground);
    cairo_rectangle(cr, frame.left, frame.top, frame.width, frame.height);
    cairo_fill(cr);
    drawGrid(cr, view, frame);

    // The whole path thin and grey, then each command's stretch in its colour.
    const std::vector<PathVertex>& path = summary.path();
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Needs at least one vertex, since the size less one would wrap round on an empty path.
    tracePolyline(cr, view, path, 0, path.size() - 1);
    setColour(cr, faint);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // A vertex's command belongs to the piece of path that leads to it, so the loop starts at 1
    // and a stretch is drawn from the vertex before it. With commands 0, 1, 1, 0, vertices 0 to 2
    // take the colour of command 1.
    for (size_t at = 1; at < path.size();) {
        const int number = path[at].command;
        size_t last = at;
        while (last + 1 < path.size() && path[last + 1].command == number) ++last;
        if (number != 0) {
            tracePolyline(cr, view, path, at - 1, last);
            setColour(cr, commandColour(number));
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
        at = last + 1;
    }
    const Pose end = summary.endPose();
    std::vector<Label> labels;
    setColour(cr, startColour);
    cairo_arc(cr, view.x(0), view.y(0), 6, 0, 2 * M_PI);
    cairo_fill(cr);
    drawVehicle(cr, view.x(end.xM), view.y(end.yM), end.headingRad, endColour);
    // placeLabel starts its text 8 px right of the point and 18 px above it. These offsets put
    // "start" to the lower left and "end" to the lower right, so that they stay apart when the run
    // ends where it began. Both are placed before the motions, which then move out of their way.
    placeLabel(cr, labels, frame, view.x(0) - 60, view.y(0) + 34, "start", startColour);
    placeLabel(cr, labels, frame, view.x(end.xM) + 4, view.y(end.yM) + 34, "end", endColour);
    for (const PathLabel& label : summary.pathLabels()) {
        placeLabel(cr, labels, frame, view.x(label.middleXM), view.y(label.middleYM),
                   describeMotion(label), commandColour(label.command));
    }
    if (summary.tooManyToLabel()) {
        drawText(cr, frame.right() - 8, frame.top + 16,
                 "each command in its colour; too many to name them here", 11, Align::right, faint);
    }
}

// ---- The image.

cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    FILE* out = static_cast<FILE*>(closure);
    // A short write becomes an error that cairo keeps, which is how a full disk reaches drawPlot.
    return fwrite(data, 1, length, out) == length ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void drawPicture(cairo_t* cr, const RunSummary& summary, const PlotOptions& options,
                 double height) {
    // Left and right must be the edges that drawTimeline gives its lanes, or the marks would not
    // lie over the backgrounds.
    const Placement placement(summary, sideMargin + labelColumn, imageWidth - sideMargin);
    // A new RGB24 image is black and an SVG has no background, so the paper is painted first.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, imageWidth, height);
    cairo_fill(cr);
    drawText(cr, sideMargin, 30, "k47c1 run: " + options.title, 18, Align::left, ink, true);
    char line[160];
    const int commands = summary.commandCount();
    snprintf(line, sizeof line, "%d command%s, %.1f s of board time", commands,
             commands == 1 ? "" : "s", double(summary.endUs() - summary.startUs()) / 1e6);
    drawText(cr, sideMargin, 50, line, 12, Align::left, faint);
    double timelineBottom = drawTimeline(cr, titleHeight, placement);
    drawPathPanel(cr, timelineBottom, summary, options.geometry);
}

// Adds up what drawTimeline and drawPathPanel use, so a change to the layout there must be made
// here too. The gap counted after the last lane, which drawTimeline takes off, leaves 8 px more at
// the bottom.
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
        // The path must be longer than the ending, so ".png" alone is refused, while "run.PNG"
        // passes as case does not matter. When neither ending fits, format keeps its value.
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

SummaryLimits plotSummaryLimits() {
    SummaryLimits limits;
    limits.timelineWidthPx = imageWidth - 2 * sideMargin - labelColumn;
    // Just the size is used, so any top will do. The timeline comes to 1002 px and the path's box
    // to 942 by 460.
    const Box inner = innerPathBox(pathFrame(0));
    limits.pathWidthPx = inner.width;
    limits.pathHeightPx = inner.height;
    return limits;
}

bool drawPlot(const RunSummary& summary, const PlotOptions& options, ImageFormat format, FILE* out,
              std::string& error) {
    const double height = pictureHeight();
    // An SVG goes to out through writeToFile, while a PNG is drawn in memory and written once it
    // is complete.
    cairo_surface_t* surface =
        format == ImageFormat::svg
            ? cairo_svg_surface_create_for_stream(writeToFile, out, imageWidth, height)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(imageWidth), int(height));
    cairo_t* cr = cairo_create(surface);
    drawPicture(cr, summary, options, height);
    // After its first error a cairo context keeps that status and ignores further drawing, so one
    // look at the end covers all the calls in drawPicture.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && format == ImageFormat::png) {
        status = cairo_surface_write_to_png_stream(surface, writeToFile, out);
    }
    cairo_surface_finish(surface);  // an SVG is written out here
    // Finishing an SVG can fail on a write, so the surface is asked again, unless there is an
    // earlier error to report.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    // cairo's static data may be reset only when its objects are gone, so the context and the
    // surface are released first.
    cairo_surface_destroy(surface);
    // The font caches go too, so that memory checkers see every allocation freed.
    cairo_debug_reset_static_data();
    // After cairo's own reset, as its font caches hold fontconfig objects until then.
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        error = std::string("cannot draw the picture: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}

}  // namespace tracetool
