/*
 * Builds a time-ordered list of battery readings from two sources: a log whose readings have no
 * time of their own, and single readings handed in with their time. For the log, the end of the
 * file is read and split into lines, and each reading gets a time estimated from a dated line and
 * the check interval. Timed readings are put in at their place, and repeats are ignored. Both ways
 * end in trim, which relies on the oldest point being at the front.
 */
#include "battery_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "vehicle_files.h"

namespace remote {
namespace {

// "2026-05-04 10:41:07 k47c1 supervisor: ...": the supervisor's dated lines, local time.
bool datedLine(const std::string& line, std::time_t& time) {
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S ", &parts);
    if (rest == nullptr || std::strstr(rest, "supervisor") == nullptr) return false;
    // -1 lets mktime work out whether summer time holds on that date; the 0 left by memset would
    // claim that it does not.
    parts.tm_isdst = -1;
    time = mktime(&parts);
    return time != std::time_t(-1);
}

// "batteryStatus=512.00000", the controller's line at each check.
bool readingLine(const std::string& line, long& reading) {
    double value = 0;
    int consumed = 0;
    // %n stores how many characters were used and is not counted in the result, so one conversion
    // is success. "batteryStatus=512.00000" uses all 23 characters; anything behind the number
    // makes the lengths differ and the line is passed over.
    if (sscanf(line.c_str(), "batteryStatus=%lf%n", &value, &consumed) != 1) return false;
    if (size_t(consumed) != line.size() || value < -1e9 || value > 1e9) return false;
    reading = long(value);
    return true;
}

}  // namespace

void BatteryHistory::fillFromLog(const std::string& logText, std::time_t modified,
                                 std::time_t now) {
    struct Found {
        long reading;
        bool anchored;
        std::time_t anchor;
        int since;  // readings since the anchor, this one included
    };
    std::vector<Found> found;
    bool anchored = false;
    std::time_t anchor = 0;
    int since = 0;
    size_t start = 0;
    while (start < logText.size()) {
        size_t end = logText.find('\n', start);
        if (end == std::string::npos) end = logText.size();
        const std::string line = logText.substr(start, end - start);
        start = end + 1;
        std::time_t time = 0;
        long reading = 0;
        if (datedLine(line, time)) {
            anchored = true;
            anchor = time;
            // The next reading is thus number 1 and is placed one interval after the dated line,
            // not on it.
            since = 0;
        } else if (readingLine(line, reading)) {
            found.push_back({reading, anchored, anchor, ++since});
        }
    }
    // Before the first dated line, the readings are counted back from the first one (or
    // from the log's last change when there is none).
    std::time_t firstAnchor = modified;
    for (const Found& each : found) {
        if (each.anchored) {
            firstAnchor = each.anchor;
            break;
        }
    }
    size_t unanchored = 0;
    while (unanchored < found.size() && !found[unanchored].anchored) ++unanchored;
    // After a line dated 10:00:00 the third reading is placed at 10:01:30. With four readings
    // before the first dated line, the first is placed 90 s before that line and the fourth at its
    // very time. Readings without an anchor are all at the front, so unanchored - i - 1 does not
    // go below zero.
    for (size_t i = 0; i < found.size(); ++i) {
        const Found& each = found[i];
        std::time_t time = each.anchored
                               ? each.anchor + checkIntervalS * each.since
                               : firstAnchor - checkIntervalS * std::time_t(unanchored - i - 1);
        // An estimate may not lie after the log's last change nor before the point already at the
        // back, which keeps points_ in time order.
        if (time > modified) time = modified;
        if (!points_.empty() && time < points_.back().time) time = points_.back().time;
        points_.push_back({time, each.reading, true});
    }
    trim(now);
}

bool BatteryHistory::fillFromLogFile(const std::string& path, std::time_t now) {
    int fd = vehiclefiles::openRegularFile(AT_FDCWD, path.c_str());
    if (fd < 0) return false;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return false;
    }
    // Of a 10 MiB log, reading starts at 6 MiB.
    off_t from = status.st_size > off_t(maxLogBytes) ? status.st_size - off_t(maxLogBytes) : 0;
    std::string text(size_t(status.st_size - from), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t count = pread(fd, &text[got], text.size() - got, from + off_t(got));
        if (count <= 0) break;
        got += size_t(count);
    }
    close(fd);
    // The file may have shrunk since fstat; the zeros that were not overwritten are cut off.
    text.resize(got);
    // Started in the middle: the first line is cut.
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
    fillFromLog(text, status.st_mtime, now);
    return true;
}

bool BatteryHistory::add(std::time_t time, long reading, std::time_t now) {
    // Estimated points are not compared, so a reading with a true time is kept even beside an
    // equal one from the log.
    for (const BatteryPoint& point : points_) {
        if (!point.estimated && point.time == time && point.reading == reading) return false;
    }
    // Kept in time order, whatever the clock did.
    auto at = points_.end();
    while (at != points_.begin() && (at - 1)->time > time) --at;
    points_.insert(at, {time, reading, false});
    trim(now);
    return true;
}

void BatteryHistory::trim(std::time_t now) {
    while (!points_.empty() && points_.front().time < now - keptS) points_.pop_front();
    while (points_.size() > maxPoints) points_.pop_front();
}

}  // namespace remote
