#include "vehicle_stop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace remote {

constexpr std::chrono::milliseconds VehicleStop::readyAfter;

VehicleStop::VehicleStop(int dirFd, commandsource::CommandQueue& queue)
    : dirFd_(dirFd), queue_(queue) {}

bool VehicleStop::commandFilePresent() const {
    struct stat status;
    return fstatat(dirFd_, "Commands.txt", &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool VehicleStop::anotherCommandRuns() const {
    struct stat command;
    if (fstatat(dirFd_, "Commands.txt", &command, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (stoppedFileLeft_ && command.st_dev == stoppedFile_.st_dev &&
        command.st_ino == stoppedFile_.st_ino &&
        command.st_mtim.tv_sec == stoppedFile_.st_mtim.tv_sec &&
        command.st_mtim.tv_nsec == stoppedFile_.st_mtim.tv_nsec) {
        return false;
    }
    std::string error;
    pid_t pid = findController(dirFd_, error);
    return pid >= 0 && pid != stoppedPid_;
}

StopReport VehicleStop::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    StopReport report;
    if (waiting_ && !anotherCommandRuns()) {
        // Stopped already, and not back yet: the command file left is the stopped one.
        report.wasRunning = true;
        report.commands = queue_.stopAll();
        report.controller = {StopOutcome::signalled, stoppedPid_,
                             "stopped already; the controller is starting again"};
        return report;
    }
    // Idle, the wheels and the camera are at 0 already: only the queue goes.
    report.wasRunning = queue_.sending() || commandFilePresent();
    if (!report.wasRunning) {
        report.commands.cancelled = queue_.cancelQueued();
        return report;
    }
    report.controller = stopController(dirFd_);
    if (report.controller.outcome != StopOutcome::signalled) {
        // Nothing has stopped: what is under way is left to run and be reported as it ends.
        report.commands.cancelled = queue_.cancelQueued();
        printf("k47c1-remote: stop: %s\n", report.controller.message.c_str());
        return report;
    }
    report.commands = queue_.stopAll();
    holdUntilReady(report.controller.pid, nullptr);
    printf("k47c1-remote: stop: %s\n", report.controller.message.c_str());
    return report;
}

void VehicleStop::holdUntilReady(pid_t stoppedPid, const char* note) {
    if (note != nullptr) queue_.stopAll(note);
    waiting_ = true;
    stoppedPid_ = stoppedPid;
    runningPid_ = -1;
    stoppedFileLeft_ = fstatat(dirFd_, "Commands.txt", &stoppedFile_, AT_SYMLINK_NOFOLLOW) == 0;
    newSeen_ = false;
}

bool VehicleStop::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    pid_t pid = findController(dirFd_, error);
    if (!waiting_) {
        // A controller that ends while it runs our command has stopped it, whoever ended
        // it: the command is not done, and nothing more goes until one is ready again.
        if (!queue_.sending()) {
            runningPid_ = -1;
            return false;
        }
        if (runningPid_ < 0) {
            runningPid_ = pid;
            return false;
        }
        if (pid == runningPid_) return false;
        printf("k47c1-remote: the controller (pid %d) ended while a command ran\n",
               int(runningPid_));
        holdUntilReady(runningPid_,
                       "stopped: the controller ended while it ran; it will not run again");
        return true;
    }
    if (pid < 0 || pid == stoppedPid_) {
        newSeen_ = false;
        return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (!newSeen_) {
        newSeen_ = true;
        newSeenAt_ = now;
    }
    // The stopped command's file is gone once the new controller's start-up is through.
    if (now - newSeenAt_ < readyAfter || commandFilePresent()) return false;
    waiting_ = false;
    printf("k47c1-remote: the controller (pid %d) is ready again\n", int(pid));
    queue_.release();
    return true;
}

}  // namespace remote
