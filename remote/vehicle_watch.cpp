#include "vehicle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace remote {
namespace {

using vehiclefiles::isoTime;
using vehiclefiles::readBattery;
using vehiclefiles::validUtf8;

constexpr size_t logTailBytes = 64 * 1024;
constexpr int maxArcSamples = 12;
constexpr double degreesPerSample = 5;
// The longest command: beyond it the wheels have stopped, whatever the trace says yet.
constexpr double maxMovingS = 49.5;
// Records of the trace's end that wait for the path's pass through its start.
constexpr size_t maxPathPending = 100000;

// How much of a trace is read backwards per look, until every output is known.
constexpr size_t traceBackBytesPerPoll = 1 << 20;

// What of the board's state a record sets: an index into VehicleWatch::traceKnown_, or -1.
// The outputs come first: once they are all known, nothing older matters.
int fieldOf(const boardtrace::Record& record) {
    if (record.event == boardtrace::Event::halt) return 14;
    if (record.event == boardtrace::Event::poweroff) return 15;
    if (!record.hasValue) return -1;
    const int index = boardtrace::pwmIndexOfPin(record.pin);
    if (index >= 0 && record.function == "mraa_pwm_pulsewidth_us") return index * 3;
    if (index >= 0 && record.function == "mraa_pwm_enable") return index * 3 + 1;
    if (index >= 0 && record.function == "mraa_pwm_period_ms") return index * 3 + 2;
    if (record.pin == 13 && record.function == "mraa_gpio_write") return 12;
    if (record.function == "mraa_aio_read") return 13;
    return -1;
}
constexpr int outputFields = 13;

// Lost calls, met before (older than) the newest setting of some outputs: those not yet
// found are unknown from there on. Looking back, what is found is known; looking forward
// from the start, what follows the gap sets them again.
void forgetUnfound(boardtrace::BoardState& board, std::bitset<16>& known, bool lookingBack,
                   long long lostCalls) {
    for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
        const size_t width = size_t(index * 3);
        const size_t enable = width + 1;
        if (known.test(width)) continue;
        // A disabled output carries nothing, whatever was lost before.
        const bool disabled = known.test(enable) && !board.pwm[index].enabled;
        if (!disabled) board.pwm[index].known = false;
        board.pwm[index].setUp = false;
        if (lookingBack) known.set(width);
    }
    if (!known.test(12)) {
        board.busyLevel = -1;
        if (lookingBack) known.set(12);
    }
    board.lostCalls += lostCalls;
}

bool sameBattery(const commandsource::Optional<BatteryReading>& a,
                 const commandsource::Optional<BatteryReading>& b) {
    if (!a || !b) return !a && !b;
    return a->reading == b->reading && a->threshold == b->threshold && a->modified == b->modified;
}

}  // namespace

VehicleWatch::VehicleWatch(int dirFd, const std::string& logPath, const std::string& tracePath,
                           const tracetool::VehicleGeometry& geometry)
    : dirFd_(dirFd), geometry_(geometry), reckoner_(geometry) {
    if (!logPath.empty()) history_.fillFromLogFile(logPath, time(nullptr));
    if (!logPath.empty()) log_ = std::make_unique<LineFollower>(logPath, logTailBytes);
    if (!tracePath.empty()) {
        trace_ = std::unique_ptr<LineFollower>(new LineFollower(tracePath, LineFollower::fromEnd));
    }
}

bool VehicleWatch::poll() {
    commandsource::Optional<BatteryReading> battery;
    BatteryReading reading;
    if (readBattery(dirFd_, reading)) battery = reading;
    struct stat status;
    bool pending = fstatat(dirFd_, "Commands.txt", &status, AT_SYMLINK_NOFOLLOW) == 0;

    std::vector<std::string> lines;
    bool restarted = false;
    if (log_) log_->poll(lines, restarted);

    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = !sameBattery(battery, battery_) || pending != commandPending_;
        battery_ = battery;
        if (battery) history_.add(battery->modified, battery->reading, time(nullptr));
        commandPending_ = pending;
        if (restarted) logTail_.clear();
        for (auto& line : lines) {
            logTail_.push_back(validUtf8(line));
            if (logTail_.size() > logLines) logTail_.pop_front();
        }
        changed = changed || restarted || !lines.empty();
    }
    return pollTrace() || changed;
}

namespace {

// The records among lines; a line of another kind says nothing about the channels.
std::vector<boardtrace::Record> recordsOf(const std::vector<std::string>& lines) {
    std::vector<boardtrace::Record> records;
    for (const std::string& line : lines) {
        boardtrace::Record record;
        std::string error;
        if (boardtrace::parseLine(line, record, error)) records.push_back(record);
    }
    return records;
}

}  // namespace

// Called with mutex_ held.
void VehicleWatch::reckon(boardtrace::Record record) {
    record.timeUs = runs_.join(record.timeUs);
    lastTraceUs_ = record.timeUs;
    lastTraceRead_ = std::chrono::steady_clock::now();
    reckoner_.add(record);
    stretches_.add(record);
}

// The trace is followed from its end; what lies before is read backwards, newest first,
// until every output's last setting is found. The path is reckoned in the trace's order:
// a pass through what lies before its end, a bounded amount per look, with the records of
// the end waiting for it. Only the watcher reads the files, so the lock is taken for the
// state alone, not for the reading.
bool VehicleWatch::pollTrace() {
    if (!trace_) return false;
    std::vector<std::string> lines;
    bool restarted = false;
    trace_->poll(lines, restarted);
    if (restarted) {
        traceKnown_.reset();
        traceBack_.reset(trace_->fd() >= 0 ? trace_->startOffset() : 0);
        traceStart_.reset();
        traceScanned_ = trace_->fd() < 0 || trace_->startOffset() == 0;
        pathStart_.reset();
    }
    std::vector<boardtrace::Record> newer = recordsOf(lines);
    for (const boardtrace::Record& record : newer) {
        int field = fieldOf(record);
        if (field >= 0) traceKnown_.set(size_t(field));
        // After lost calls nothing before them says what the outputs do.
        if (record.event == boardtrace::Event::lost) {
            for (int known = 0; known < outputFields; ++known) traceKnown_.set(size_t(known));
        }
    }
    bool outputsKnown = true;
    for (int field = 0; field < outputFields; ++field) {
        outputsKnown = outputsKnown && traceKnown_.test(size_t(field));
    }
    // Newest first from the end, and oldest first from the start: until they meet, an
    // output not yet found at the end shows how the start left it.
    std::vector<boardtrace::Record> older;
    std::vector<boardtrace::Record> oldest;
    if (!outputsKnown && !traceScanned_ && trace_->fd() >= 0) {
        lines.clear();
        traceBack_.read(trace_->fd(), traceStart_.position(), traceBackBytesPerPoll, lines);
        older = recordsOf(lines);
        lines.clear();
        traceStart_.read(trace_->fd(), traceBack_.position(), traceBackBytesPerPoll, lines);
        if (traceStart_.position() >= traceBack_.position()) {
            lines.push_back(traceStart_.cutLine() + traceBack_.cutLine());
            traceScanned_ = true;
        }
        oldest = recordsOf(lines);
    }
    std::vector<boardtrace::Record> pathOlder;
    bool pathDone = true;
    if (trace_->fd() >= 0) {
        lines.clear();
        pathStart_.read(trace_->fd(), trace_->startOffset(), traceBackBytesPerPoll, lines);
        pathOlder = recordsOf(lines);
        pathDone = pathStart_.position() >= trace_->startOffset();
    }

    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = restarted;
    if (restarted) {
        board_ = boardtrace::BoardState{};
        traceSeen_ = false;
        reckoner_ = tracetool::PathReckoner(geometry_);
        runs_ = tracetool::RunJoiner();
        stretches_ = tracetool::BusyStretchFinder();
        pathPending_.clear();
        pathReady_ = false;
    }
    traceSeen_ = traceSeen_ || !newer.empty() || !older.empty() || !oldest.empty();
    for (const boardtrace::Record& record : newer) {
        // Each analogue read counts as news to the trace; the battery is shown from
        // Battery.txt, so only the outputs matter here.
        bool applied = boardtrace::apply(board_, record);
        changed = changed || (applied && record.function != "mraa_aio_read");
    }
    for (const boardtrace::Record& record : older) {
        if (record.event == boardtrace::Event::lost) {
            forgetUnfound(board_, traceKnown_, true, record.value);
            changed = true;
            continue;
        }
        // Only the newest setting of each counts.
        int field = fieldOf(record);
        if (field < 0 || traceKnown_.test(size_t(field))) continue;
        traceKnown_.set(size_t(field));
        boardtrace::apply(board_, record);
        changed = true;
    }
    for (const boardtrace::Record& record : oldest) {
        if (record.event == boardtrace::Event::lost) {
            forgetUnfound(board_, traceKnown_, false, record.value);
            changed = true;
            continue;
        }
        int field = fieldOf(record);
        if (field < 0 || traceKnown_.test(size_t(field))) continue;
        changed = boardtrace::apply(board_, record) || changed;
    }

    if (!pathReady_) {
        for (const boardtrace::Record& record : pathOlder) reckon(record);
        pathPending_.insert(pathPending_.end(), newer.begin(), newer.end());
        if (pathPending_.size() > maxPathPending) {
            // The end grows faster than its start is read: the path begins at the end.
            reckoner_ = tracetool::PathReckoner(geometry_);
            runs_ = tracetool::RunJoiner();
            stretches_ = tracetool::BusyStretchFinder();
            pathDone = true;
        }
        if (pathDone) {
            for (const boardtrace::Record& record : pathPending_) reckon(record);
            pathPending_.clear();
            pathPending_.shrink_to_fit();
            pathReady_ = true;
        }
        changed = changed || !pathOlder.empty() || pathDone;
    } else {
        for (const boardtrace::Record& record : newer) reckon(record);
    }
    reckoner_.keepLatest(pathPoints);
    stretches_.keepLatest(pathCommands);
    return changed;
}

nlohmann::json VehicleWatch::path() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!trace_ || !traceSeen_) return nullptr;
    const std::vector<tracetool::PathPoint> points = reckoner_.pathUntil(lastTraceUs_);
    if (points.empty()) return nullptr;
    nlohmann::json shown = nlohmann::json::array();
    for (size_t i = 0; i < points.size(); ++i) {
        const tracetool::PathPoint& point = points[i];
        shown.push_back({point.timeUs, point.pose.xM, point.pose.yM, point.pose.headingRad});
        // An arc is drawn through poses along it, not as one straight line.
        const bool arc =
            point.leftSpeedMps != point.rightSpeedMps && point.leftSpeedMps != -point.rightSpeedMps;
        if (!arc || i + 1 == points.size()) continue;
        // One pose for every few degrees that it turns.
        const double turnedDeg =
            std::fabs(points[i + 1].pose.headingRad - point.pose.headingRad) * 180 / M_PI;
        const int samples = std::min(maxArcSamples, int(std::ceil(turnedDeg / degreesPerSample)));
        const int64_t spanUs = points[i + 1].timeUs - point.timeUs;
        for (int k = 1; k < samples; ++k) {
            const int64_t t = point.timeUs + spanUs * k / samples;
            const tracetool::Pose pose = tracetool::poseAt(points, t, geometry_);
            shown.push_back({t, pose.xM, pose.yM, pose.headingRad});
        }
    }
    nlohmann::json commands = nlohmann::json::array();
    for (const tracetool::CommandStretch& stretch : tracetool::describeStretches(
             stretches_.stretches(), int(stretches_.dropped()) + 1, lastTraceUs_, points)) {
        // Numbered at the middle of its motion, as the trace tool's picture does.
        if (stretch.motion.empty()) continue;
        tracetool::Pose at =
            tracetool::poseAt(points, (stretch.motionStartUs + stretch.motionEndUs) / 2, geometry_);
        commands.push_back(
            {{"number", stretch.number}, {"x", at.xM}, {"y", at.yM}, {"motion", stretch.motion}});
    }
    nlohmann::json moving = nullptr;
    const tracetool::PathPoint& last = points.back();
    if (last.leftSpeedMps != 0 || last.rightSpeedMps != 0) {
        const double sinceS = std::min(
            maxMovingS,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - lastTraceRead_)
                .count());
        const tracetool::Pose now = tracetool::advancePose(last.pose, last.leftSpeedMps,
                                                           last.rightSpeedMps, sinceS, geometry_);
        moving = {now.xM, now.yM, now.headingRad};
    }
    return {{"points", shown},
            {"commands", commands},
            {"moving", moving},
            {"geometry",
             {{"fullSpeedMps", geometry_.fullSpeedMps}, {"trackWidthM", geometry_.trackWidthM}}}};
}

nlohmann::json VehicleWatch::batteryHistory() {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json readings = nlohmann::json::array();
    for (const BatteryPoint& point : history_.points()) {
        readings.push_back({(long long)point.time, point.reading, point.estimated});
    }
    // The controller's own threshold once Battery.txt has told it.
    return {{"threshold", battery_ ? battery_->threshold : 435}, {"readings", readings}};
}

nlohmann::json VehicleWatch::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json state;
    if (battery_) {
        state["battery"] = {{"reading", battery_->reading},
                            {"threshold", battery_->threshold},
                            {"low", battery_->reading <= battery_->threshold},
                            {"time", isoTime(battery_->modified)}};
    } else {
        state["battery"] = nullptr;
    }
    state["commandPending"] = commandPending_;
    state["log"] = log_ ? nlohmann::json(std::vector<std::string>(logTail_.begin(), logTail_.end()))
                        : nlohmann::json(nullptr);
    if (trace_ && traceSeen_) {
        nlohmann::json channels = nlohmann::json::array();
        for (const boardtrace::Channel& channel : boardtrace::channels) {
            if (channel.kind != boardtrace::Channel::pwm) continue;
            const int index = boardtrace::pwmIndexOfPin(channel.pin);
            // Unknown since lost calls: null, not the width before them.
            nlohmann::json pulseWidthUs = nullptr;
            if (board_.pwmKnown(index)) pulseWidthUs = board_.effectivePulseWidthUs(index);
            channels.push_back(
                {{"name", channel.role}, {"pin", channel.pin}, {"pulseWidthUs", pulseWidthUs}});
        }
        state["board"] = {{"channels", channels},
                          {"busy", board_.busyLevel < 0 ? nlohmann::json(nullptr)
                                                        : nlohmann::json(board_.busyLevel)},
                          {"halted", board_.halted},
                          {"poweredOff", board_.poweredOff},
                          {"lostCalls", board_.lostCalls}};
    } else {
        state["board"] = nullptr;
    }
    return state;
}

bool VehicleWatch::looksBusy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commandPending_ || (trace_ && board_.busyLevel == 1);
}

}  // namespace remote
