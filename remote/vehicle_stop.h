// The Stop button: cancels what is queued and, when anything is under way, stops the
// controller at once by its own safe stop. Nothing is sent until the controller that its
// service starts again is ready.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>

#include "command_queue.h"
#include "controller_stop.h"

namespace remote {

struct StopReport {
    bool wasRunning = false;  // a command was in place or under way
    StopResult controller{StopOutcome::noController, -1, ""};  // when it was
    commandsource::StopTaken commands;
};

class VehicleStop {
  public:
    // How long a new controller must have held its lock before it counts as ready: it
    // removes a stale command file after taking the lock and opening its channels.
    static constexpr std::chrono::milliseconds readyAfter{1000};

    // dirFd: the controller's working directory; queue: the remote's commands.
    VehicleStop(int dirFd, commandsource::CommandQueue& queue);

    StopReport stop();
    // Looks whether the controller is ready again after a stop, or has ended (stopped from
    // elsewhere, restarted) while a command of ours ran; true when it changed either.
    bool poll();

  private:
    bool commandFilePresent() const;
    // Since the stop, a new controller has taken a command other than the stopped one (from
    // another source, before this remote counts the controller as ready).
    bool anotherCommandRuns() const;
    // After the controller that ran our command has ended: as after a stop of our own.
    void holdUntilReady(pid_t stoppedPid, const char* note);

    const int dirFd_;
    commandsource::CommandQueue& queue_;
    std::mutex mutex_;
    bool waiting_ = false;  // for a controller other than the stopped one
    pid_t stoppedPid_ = -1;
    struct stat stoppedFile_ = {};  // the command file left by the stopped controller
    bool stoppedFileLeft_ = false;
    bool newSeen_ = false;
    pid_t runningPid_ = -1;  // the controller seen while our command runs, or -1
    std::chrono::steady_clock::time_point newSeenAt_;
};

}  // namespace remote
