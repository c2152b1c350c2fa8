#include "vehicle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace remote {
namespace {

using vehiclefiles::readBattery;

constexpr size_t logTailBytes = 64 * 1024;
constexpr int maxArcSamples = 12;
constexpr double degreesPerSample = 5;
// The longest command: beyond it the wheels have stopped, whatever the trace says yet.
constexpr double maxMovingS = 49.5;

std::string isoTime(time_t time) {
    struct tm parts;
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr) return "";
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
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
    if (!tracePath.empty()) trace_ = std::make_unique<LineFollower>(tracePath, 0);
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

    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = !sameBattery(battery, battery_) || pending != commandPending_;
    battery_ = battery;
    if (battery) history_.add(battery->modified, battery->reading, time(nullptr));
    commandPending_ = pending;
    if (restarted) logTail_.clear();
    for (auto& line : lines) {
        logTail_.push_back(std::move(line));
        if (logTail_.size() > logLines) logTail_.pop_front();
    }
    changed = changed || restarted || !lines.empty();
    return pollTrace() || changed;
}

// Called with mutex_ held.
bool VehicleWatch::pollTrace() {
    if (!trace_) return false;
    std::vector<std::string> lines;
    bool restarted = false;
    trace_->poll(lines, restarted);
    bool changed = false;
    if (restarted) {
        board_ = boardtrace::BoardState{};
        traceSeen_ = false;
        reckoner_ = tracetool::PathReckoner(geometry_);
        runs_ = tracetool::RunJoiner();
        stretches_ = tracetool::BusyStretchFinder();
        changed = true;
    }
    for (const std::string& line : lines) {
        boardtrace::Record record;
        std::string error;
        // A line of another kind says nothing about the channels.
        if (!boardtrace::parseLine(line, record, error)) continue;
        traceSeen_ = true;
        record.timeUs = runs_.join(record.timeUs);
        lastTraceUs_ = record.timeUs;
        lastTraceRead_ = std::chrono::steady_clock::now();
        reckoner_.add(record);
        stretches_.add(record);
        // Each analogue read counts as news to the trace; the battery is shown from
        // Battery.txt, so only the outputs matter here.
        bool applied = boardtrace::apply(board_, record);
        changed = changed || (applied && record.function != "mraa_aio_read");
    }
    reckoner_.keepLatest(pathPoints);
    stretches_.keepLatest(pathCommands);
    return changed;
}

nlohmann::json VehicleWatch::path() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!trace_ || !traceSeen_) return nullptr;
    const std::vector<tracetool::PathPoint> points = reckoner_.pathUntil(lastTraceUs_);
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
        commands.push_back({{"number", stretch.number},
                            {"x", at.xM},
                            {"y", at.yM},
                            {"motion", stretch.motion}});
    }
    nlohmann::json moving = nullptr;
    const tracetool::PathPoint& last = points.back();
    if (last.leftSpeedMps != 0 || last.rightSpeedMps != 0) {
        const double sinceS = std::min(
            maxMovingS, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                      lastTraceRead_)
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
            int pulseWidthUs = board_.effectivePulseWidthUs(boardtrace::pwmIndexOfPin(channel.pin));
            channels.push_back(
                {{"name", channel.role}, {"pin", channel.pin}, {"pulseWidthUs", pulseWidthUs}});
        }
        state["board"] = {{"channels", channels},
                          {"busy", board_.busyLevel < 0 ? nlohmann::json(nullptr)
                                                        : nlohmann::json(board_.busyLevel)},
                          {"halted", board_.halted},
                          {"poweredOff", board_.poweredOff}};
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
