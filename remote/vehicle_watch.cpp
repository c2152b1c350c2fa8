#include "vehicle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace remote {
namespace {

using vehiclefiles::readBattery;

constexpr size_t logTailBytes = 64 * 1024;

std::string isoTime(time_t time) {
    struct tm parts;
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr) return "";
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool sameBattery(const std::optional<BatteryReading>& a, const std::optional<BatteryReading>& b) {
    if (!a || !b) return !a && !b;
    return a->reading == b->reading && a->threshold == b->threshold && a->modified == b->modified;
}

}  // namespace

VehicleWatch::VehicleWatch(int dirFd, const std::string& logPath, const std::string& tracePath)
    : dirFd_(dirFd) {
    if (!logPath.empty()) log_ = std::make_unique<LineFollower>(logPath, logTailBytes);
    if (!tracePath.empty()) trace_ = std::make_unique<LineFollower>(tracePath, 0);
}

bool VehicleWatch::poll() {
    std::optional<BatteryReading> battery;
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
        changed = true;
    }
    for (const std::string& line : lines) {
        boardtrace::Record record;
        std::string error;
        // A line of another kind says nothing about the channels.
        if (!boardtrace::parseLine(line, record, error)) continue;
        traceSeen_ = true;
        // Each analogue read counts as news to the trace; the battery is shown from
        // Battery.txt, so only the outputs matter here.
        bool applied = boardtrace::apply(board_, record);
        changed = changed || (applied && record.function != "mraa_aio_read");
    }
    return changed;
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
