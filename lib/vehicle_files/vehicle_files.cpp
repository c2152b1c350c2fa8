#include "vehicle_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vehiclefiles {
namespace {

constexpr size_t maxBatteryBytes = 256;
constexpr size_t maxReadPerPoll = 1 << 20;
constexpr size_t maxLineLength = 4096;

}  // namespace

int openRegularFile(int dirFd, const char* name) {
    // Looked at first, so that a device or a FIFO is not even opened.
    struct stat before;
    if (fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) {
        return -1;
    }
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool parseBatteryText(const std::string& text, BatteryReading& battery) {
    double reading = 0;
    double threshold = 0;
    int consumed = 0;
    if (sscanf(text.c_str(), " Battery = %lf/ %lf%n", &reading, &threshold, &consumed) != 2) {
        return false;
    }
    for (size_t i = size_t(consumed); i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ') return false;
    }
    if (reading < -1e9 || reading > 1e9 || threshold < -1e9 || threshold > 1e9) return false;
    battery.reading = long(reading);
    battery.threshold = long(threshold);
    return true;
}

bool readBattery(int dirFd, BatteryReading& battery) {
    int fd = openRegularFile(dirFd, "Battery.txt");
    if (fd < 0) return false;
    char buffer[maxBatteryBytes];
    ssize_t count = read(fd, buffer, sizeof buffer);
    struct stat status;
    bool statted = fstat(fd, &status) == 0;
    close(fd);
    if (count <= 0 || size_t(count) == sizeof buffer || !statted) return false;
    if (!parseBatteryText(std::string(buffer, size_t(count)), battery)) return false;
    battery.modified = status.st_mtime;
    return true;
}

LineFollower::LineFollower(std::string path, size_t tailBytes)
    : path_(std::move(path)), tailBytes_(tailBytes) {}

LineFollower::~LineFollower() {
    if (fd_ >= 0) close(fd_);
}

// Whether the file followed so far is now PATH.1: renamed aside by a writer that keeps its
// files within a size (the log writer, the board's recorder), which begins PATH afresh.
bool LineFollower::renamedAside() const {
    struct stat aside;
    return fstatat(AT_FDCWD, (path_ + ".1").c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(aside.st_mode) && aside.st_dev == device_ && aside.st_ino == inode_;
}

void LineFollower::poll(std::vector<std::string>& lines, bool& restarted) {
    restarted = false;
    // The path is looked at afresh each time: a new file in its place starts over.
    struct stat status;
    bool present = fstatat(AT_FDCWD, path_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(status.st_mode);
    bool replaced = fd_ >= 0 && (!present || status.st_dev != device_ || status.st_ino != inode_);
    // After a rotation the new file goes on from the old one, whose last lines come first.
    bool rotated = replaced && renamedAside();
    if (rotated) readLines(lines);
    if (replaced || (fd_ >= 0 && status.st_size < offset_)) {
        close(fd_);
        fd_ = -1;
        restarted = !rotated;
        afterRotation_ = rotated;
    }
    if (!present) return;
    if (fd_ < 0) {
        fd_ = openRegularFile(AT_FDCWD, path_.c_str());
        if (fd_ < 0) return;
        struct stat opened;
        if (fstat(fd_, &opened) != 0) return;
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        offset_ = 0;
        partial_.clear();
        skippingLongLine_ = false;
        if (!afterRotation_ && tailBytes_ > 0 && size_t(opened.st_size) > tailBytes_) {
            // Starting in the middle: the first line read is cut, so it is dropped.
            offset_ = opened.st_size - off_t(tailBytes_);
            skippingLongLine_ = true;
        }
        restarted = !afterRotation_;
        afterRotation_ = false;
    }
    readLines(lines);
}

void LineFollower::readLines(std::vector<std::string>& lines) {
    char buffer[65536];
    size_t readNow = 0;
    while (readNow < maxReadPerPoll) {
        ssize_t count = pread(fd_, buffer, sizeof buffer, offset_);
        if (count <= 0) break;
        offset_ += count;
        readNow += size_t(count);
        for (ssize_t i = 0; i < count; ++i) {
            char c = buffer[i];
            if (c == '\n') {
                if (!skippingLongLine_) lines.push_back(partial_);
                partial_.clear();
                skippingLongLine_ = false;
            } else if (!skippingLongLine_) {
                partial_ += c;
                // A line this long is no log or trace line: it is dropped whole.
                if (partial_.size() > maxLineLength) {
                    partial_.clear();
                    skippingLongLine_ = true;
                }
            }
        }
    }
}

}  // namespace vehiclefiles
