// Reading what the controller leaves in shared places: Battery.txt, its log, the board
// trace. Never through a symbolic link, never blocking on a FIFO, regular files only, and
// never more than a bounded amount at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vehiclefiles {

// Opens name (relative to dirFd, or AT_FDCWD) for reading; -1 unless it is a regular file
// reached without a symbolic link.
int openRegularFile(int dirFd, const char* name);

struct BatteryReading {
    long reading = 0;     // the controller's raw reading
    long threshold = 0;   // at or below it the controller halts the board
    time_t modified = 0;  // when the controller wrote it
};

// Parses the controller's "Battery = <reading>/<threshold>" text.
bool parseBatteryText(const std::string& text, BatteryReading& battery);

// Reads Battery.txt in the working directory; false when it is missing or unreadable.
bool readBattery(int dirFd, BatteryReading& battery);

// Follows a file that grows by whole lines, as a log or a trace does, from one poll to
// the next. A partial last line waits until its line feed is written.
class LineFollower {
  public:
    // tailBytes: where a file is first seen, start this far before its end (0: from its
    // start).
    LineFollower(std::string path, size_t tailBytes);
    ~LineFollower();
    LineFollower(const LineFollower&) = delete;
    LineFollower& operator=(const LineFollower&) = delete;

    // Appends the lines completed since the last poll. restarted is set when the file
    // was replaced or cut short: what was read from it before no longer holds. A file
    // renamed to PATH.1 and replaced by a fresh one is a rotation: the rest of the old
    // file and then the new one from its start, with restarted not set.
    void poll(std::vector<std::string>& lines, bool& restarted);

  private:
    bool renamedAside() const;
    void readLines(std::vector<std::string>& lines);

    std::string path_;
    size_t tailBytes_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;
    bool skippingLongLine_ = false;
    bool afterRotation_ = false;  // the next file opened goes on from the one before
};

}  // namespace vehiclefiles
