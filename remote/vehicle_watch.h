// What the remote knows of the vehicle from the shared files, looked at a few times a
// second: the battery, whether a command is pending, the log's last lines, and with a
// board trace each channel's latest value.
#pragma once

#include <bitset>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "board_trace.h"
#include "vehicle_files.h"

namespace remote {

class VehicleWatch {
  public:
    static constexpr size_t logLines = 20;

    // dirFd: the controller's working directory; logPath and tracePath may be empty.
    VehicleWatch(int dirFd, const std::string& logPath, const std::string& tracePath);

    // Looks at every file once; true when anything changed.
    bool poll();

    // {"battery", "commandPending", "log", "board"}: null where there is nothing to show.
    nlohmann::json snapshot();
    // A command is pending, or the busy indicator is high.
    bool looksBusy();

  private:
    bool pollTrace();

    int dirFd_;
    std::mutex mutex_;
    std::optional<BatteryReading> battery_;
    bool commandPending_ = false;
    std::unique_ptr<LineFollower> log_;
    std::deque<std::string> logTail_;
    std::unique_ptr<LineFollower> trace_;
    boardtrace::BoardState board_;
    bool traceSeen_ = false;
    BackwardLines traceBack_;     // the trace before where it is followed from, from there
    ForwardLines traceStart_;     // and from the start, until the two meet
    bool traceScanned_ = true;    // they have met: the whole trace is taken into account
    std::bitset<16> traceKnown_;  // which of board_'s fields the trace has set, by fieldOf
};

}  // namespace remote
