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
    waiting_ = true;
    stoppedPid_ = report.controller.pid;
    stoppedFileLeft_ = fstatat(dirFd_, "Commands.txt", &stoppedFile_, AT_SYMLINK_NOFOLLOW) == 0;
    newSeen_ = false;
    printf("k47c1-remote: stop: %s\n", report.controller.message.c_str());
    return report;
}

bool VehicleStop::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) return false;
    std::string error;
    pid_t pid = findController(dirFd_, error);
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
