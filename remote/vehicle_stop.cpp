#include "vehicle_stop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace remote {

namespace cs = commandsource;

VehicleStop::VehicleStop(int dirFd, cs::CommandQueue& queue) : dirFd_(dirFd), queue_(queue) {}

StopReport VehicleStop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    StopReport report;
    report.controller = cs::stopVehicle(dirFd_, "the web remote");
    // The remote's own command may be going in place this very moment: once it is there,
    // it is stopped like any other.
    struct stat command;
    for (int look = 0;
         look < 100 && report.controller.outcome == cs::StopOutcome::nothingUnderWay &&
         queue_.sending();
         ++look) {
        if (fstatat(dirFd_, "Commands.txt", &command, AT_SYMLINK_NOFOLLOW) == 0) {
            report.controller = cs::stopVehicle(dirFd_, "the web remote");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (cs::leavesStopped(report.controller.outcome)) {
        report.commands = queue_.stopAll("the web remote");
    } else {
        // Nothing has stopped: what is under way is left to run and be reported as it ends.
        report.commands.cancelled = queue_.cancelQueued();
    }
    printf("k47c1-remote: stop: %s\n", report.controller.message.c_str());
    return report;
}

bool VehicleStop::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = queue_.lookAtStop();
    if (endedPid_ >= 0) {
        // Held after the controller ended under our command: until another is ready.
        if (!cs::readyAfter(dirFd_, endedPid_)) return changed;
        printf("k47c1-remote: the controller is ready again\n");
        endedPid_ = -1;
        queue_.release();
        return true;
    }
    const uint64_t sent = queue_.sentId();
    if (sent == 0) {
        runningPid_ = -1;
        return changed;
    }
    cs::FoundController controller = cs::findController(dirFd_);
    const pid_t pid = controller.finding == cs::Finding::controller ||
                              controller.finding == cs::Finding::unverified
                          ? controller.pid
                          : -1;
    // A command not seen before runs with the controller there now: the one seen with an
    // earlier command may have ended under that one, told by its hand-over meanwhile.
    if (runningPid_ < 0 || sent != runningId_) {
        runningPid_ = pid;
        runningId_ = sent;
        runningMark_ = cs::stopMarkId(dirFd_);
        return changed;
    }
    if (pid == runningPid_) return changed;
    // A Stop from any source is told by its mark, and the queue has seen to it.
    if (cs::stopMarkId(dirFd_) != runningMark_) {
        runningPid_ = -1;
        return changed;
    }
    printf("k47c1-remote: the controller (pid %d) ended while a command ran\n", int(runningPid_));
    queue_.holdAfterEnd("stopped: the controller ended while it ran; it will not run again");
    endedPid_ = runningPid_;
    runningPid_ = -1;
    return true;
}

}  // namespace remote
