// The Stop button: stops the vehicle for every source (lib/command_source's stopVehicle)
// and empties the remote's queue; nothing is taken until a controller is ready again, which
// the queue sees by itself. Also: a controller that ends while it runs our command without
// a Stop (a crash, its service restarted) has stopped that command all the same.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "command_queue.h"
#include "controller_stop.h"

namespace remote {

struct StopReport {
    commandsource::StopResult controller;
    commandsource::StopTaken commands;
};

class VehicleStop {
  public:
    // dirFd: the controller's working directory; queue: the remote's commands.
    VehicleStop(int dirFd, commandsource::CommandQueue& queue);

    StopReport stop();
    // Looks whether the vehicle was stopped, or is ready again after a stop, or whether the
    // controller ended while our command ran; true when any of that changed.
    bool poll();

  private:
    const int dirFd_;
    commandsource::CommandQueue& queue_;
    std::mutex mutex_;
    pid_t runningPid_ = -1;                  // the controller seen while our command runs, or -1
    uint64_t runningId_ = 0;                 // the command it was seen with
    commandsource::StopMarkId runningMark_;  // the stop mark then
    pid_t endedPid_ = -1;  // the controller that ended under our command, until one is back
};

}  // namespace remote
