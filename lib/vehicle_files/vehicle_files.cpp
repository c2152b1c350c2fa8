#include "vehicle_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vehiclefiles {
namespace {

constexpr size_t maxBatteryBytes = 256;
constexpr size_t maxReadPerPoll = 1 << 20;
constexpr size_t maxLineLength = 4096;

// Just after the last line feed in fd's first size bytes, looking back no further than a
// line may be long; 0 when there is none.
off_t lastLineEnd(int fd, off_t size) {
    char buffer[maxLineLength + 2];
    off_t from = std::max<off_t>(0, size - off_t(sizeof buffer));
    ssize_t count = size > from ? pread(fd, buffer, size_t(size - from), from) : 0;
    for (ssize_t i = count - 1; i >= 0; --i) {
        if (buffer[i] == '\n') return from + i + 1;
    }
    // A last line longer than any line of ours: what follows it is read, not it.
    return count > 0 && from > 0 ? size : 0;
}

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

std::string validUtf8(const std::string& text) {
    static const char replacement[] = "\xef\xbf\xbd";
    std::string valid;
    valid.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = (unsigned char)text[i];
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xc2 && lead <= 0xdf ? 2
                        : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                       : 0;
        bool wellFormed = length > 0 && i + length <= text.size();
        for (size_t k = 1; wellFormed && k < length; ++k) {
            unsigned char next = (unsigned char)text[i + k];
            unsigned char low = 0x80, high = 0xbf;
            // The second byte's range rules out overlong forms, surrogates and beyond U+10FFFF.
            if (k == 1 && lead == 0xe0) low = 0xa0;
            if (k == 1 && lead == 0xed) high = 0x9f;
            if (k == 1 && lead == 0xf0) low = 0x90;
            if (k == 1 && lead == 0xf4) high = 0x8f;
            wellFormed = next >= low && next <= high;
        }
        if (wellFormed) {
            valid.append(text, i, length);
            i += length;
        } else {
            valid += replacement;
            ++i;
        }
    }
    return valid;
}

std::string isoTime(time_t time) {
    struct tm parts;
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr) return "";
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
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
        // A file that a rotation began is read from its start, whatever the mode.
        if (!afterRotation_ && tailBytes_ == fromEnd) {
            offset_ = lastLineEnd(fd_, opened.st_size);
        } else if (!afterRotation_ && tailBytes_ > 0 && size_t(opened.st_size) > tailBytes_) {
            // Starting in the middle: the first line read is cut, so it is dropped.
            offset_ = opened.st_size - off_t(tailBytes_);
            skippingLongLine_ = true;
        }
        startOffset_ = offset_;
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

void BackwardLines::reset(off_t end) {
    // The line feed at end - 1 ends the newest line.
    end_ = end > 0 ? end - 1 : 0;
    carry_.clear();
    skipping_ = false;
}

void BackwardLines::read(int fd, off_t floor, size_t maxBytes, std::vector<std::string>& lines) {
    char buffer[65536];
    size_t readNow = 0;
    while (end_ > floor && readNow < maxBytes) {
        size_t chunk = size_t(std::min<off_t>(off_t(sizeof buffer), end_ - floor));
        if (pread(fd, buffer, chunk, end_ - off_t(chunk)) != ssize_t(chunk)) {
            end_ = floor;  // cut short meanwhile: what is left is not read
            break;
        }
        end_ -= off_t(chunk);
        readNow += chunk;
        size_t stop = chunk;  // the text after buffer[stop] is taken already
        for (size_t i = chunk; i-- > 0;) {
            if (buffer[i] != '\n') continue;
            if (!skipping_ && stop - i - 1 + carry_.size() <= maxLineLength) {
                lines.push_back(std::string(buffer + i + 1, stop - i - 1) + carry_);
            }
            carry_.clear();
            skipping_ = false;
            stop = i;
        }
        if (!skipping_) {
            carry_.insert(0, buffer, stop);
            if (carry_.size() > maxLineLength) {
                carry_.clear();
                skipping_ = true;
            }
        }
    }
    if (end_ == 0 && !carry_.empty()) {
        lines.push_back(carry_);
        carry_.clear();
    }
}

void ForwardLines::reset() {
    offset_ = 0;
    partial_.clear();
    skipping_ = false;
}

void ForwardLines::read(int fd, off_t limit, size_t maxBytes, std::vector<std::string>& lines) {
    char buffer[65536];
    size_t readNow = 0;
    while (offset_ < limit && readNow < maxBytes) {
        size_t chunk = size_t(std::min<off_t>(off_t(sizeof buffer), limit - offset_));
        ssize_t count = pread(fd, buffer, chunk, offset_);
        if (count <= 0) {
            offset_ = limit;
            break;
        }
        offset_ += count;
        readNow += size_t(count);
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                if (!skipping_) lines.push_back(partial_);
                partial_.clear();
                skipping_ = false;
            } else if (!skipping_) {
                partial_ += buffer[i];
                if (partial_.size() > maxLineLength) {
                    partial_.clear();
                    skipping_ = true;
                }
            }
        }
    }
}

}  // namespace vehiclefiles
