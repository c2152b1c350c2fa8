// What the remote knows of the vehicle from the shared files, looked at a few times a
// second: the battery, whether a command is pending, the log's last lines, and with a
// board trace each channel's latest value.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "battery_history.h"
#include "board_trace.h"
#include "command_stretches.h"
#include "dead_reckoning.h"
#include "optional_field.h"
#include "vehicle_files.h"

namespace remote {

using vehiclefiles::BatteryReading;
using vehiclefiles::LineFollower;

class VehicleWatch {
  public:
    static constexpr size_t logLines = 20;

    static constexpr size_t pathPoints = 5000;  // kept of the path, the latest
    static constexpr size_t pathCommands = 500;

    // dirFd: the controller's working directory; logPath and tracePath may be empty. The
    // battery's history starts with the readings in the log.
    VehicleWatch(int dirFd, const std::string& logPath, const std::string& tracePath,
                 const tracetool::VehicleGeometry& geometry = tracetool::VehicleGeometry());

    // Looks at every file once; true when anything changed.
    bool poll();

    // {"battery", "commandPending", "log", "board"}: null where there is nothing to show.
    nlohmann::json snapshot();
    // {"points": [[t_us, x_m, y_m, heading_rad]...], "commands": [{"number", "x", "y",
    // "motion"}...], "geometry", "moving": [x_m, y_m, heading_rad] or null}, reckoned from
    // the trace; null without one. "moving" is where the wheels have taken the vehicle
    // since the trace's last line, counted in real time: the trace only says when they
    // change.
    nlohmann::json path();
    // {"threshold", "readings": [[unix_s, reading, estimated]...]}, oldest first.
    nlohmann::json batteryHistory();
    // A command is pending, or the busy indicator is high.
    bool looksBusy();

  private:
    bool pollTrace();

    int dirFd_;
    std::mutex mutex_;
    commandsource::Optional<BatteryReading> battery_;
    bool commandPending_ = false;
    std::unique_ptr<LineFollower> log_;
    std::deque<std::string> logTail_;
    std::unique_ptr<LineFollower> trace_;
    boardtrace::BoardState board_;
    bool traceSeen_ = false;
    tracetool::VehicleGeometry geometry_;
    tracetool::PathReckoner reckoner_;
    tracetool::RunJoiner runs_;
    tracetool::BusyStretchFinder stretches_;
    int64_t lastTraceUs_ = 0;
    std::chrono::steady_clock::time_point lastTraceRead_;  // when that record was read
    BatteryHistory history_;
};

}  // namespace remote
