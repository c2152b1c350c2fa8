#include "vehicle_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace remote {
namespace {

constexpr size_t logTailBytes = 64 * 1024;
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
    if (!tracePath.empty()) {
        trace_ = std::unique_ptr<LineFollower>(new LineFollower(tracePath, LineFollower::fromEnd));
    }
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

    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = !sameBattery(battery, battery_) || pending != commandPending_;
        battery_ = battery;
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

// The trace is followed from its end; what lies before is read backwards, newest first,
// until every output's last setting is found. Only the watcher reads the files, so the
// lock is taken for the state alone, not for the reading.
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
    }
    std::vector<boardtrace::Record> newer = recordsOf(lines);
    for (const boardtrace::Record& record : newer) {
        int field = fieldOf(record);
        if (field >= 0) traceKnown_.set(size_t(field));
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

    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = restarted;
    if (restarted) {
        board_ = boardtrace::BoardState{};
        traceSeen_ = false;
    }
    traceSeen_ = traceSeen_ || !newer.empty() || !older.empty() || !oldest.empty();
    for (const boardtrace::Record& record : newer) {
        // Each analogue read counts as news to the trace; the battery is shown from
        // Battery.txt, so only the outputs matter here.
        bool applied = boardtrace::apply(board_, record);
        changed = changed || (applied && record.function != "mraa_aio_read");
    }
    for (const boardtrace::Record& record : older) {
        // Only the newest setting of each counts.
        int field = fieldOf(record);
        if (field < 0 || traceKnown_.test(size_t(field))) continue;
        traceKnown_.set(size_t(field));
        boardtrace::apply(board_, record);
        changed = true;
    }
    for (const boardtrace::Record& record : oldest) {
        int field = fieldOf(record);
        if (field < 0 || traceKnown_.test(size_t(field))) continue;
        changed = boardtrace::apply(board_, record) || changed;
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
