// The Stop button: stops the vehicle for every source (lib/command_source's stopVehicle)
// and empties the remote's queue; nothing is taken until a controller is ready again, which
// the queue sees by itself.
#pragma once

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
    // Looks whether the vehicle was stopped, or is ready again after a stop; true when that
    // changed.
    bool poll();

  private:
    const int dirFd_;
    commandsource::CommandQueue& queue_;
    std::mutex mutex_;  // one Stop at a time
};

}  // namespace remote
