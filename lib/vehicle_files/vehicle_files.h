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

// text as valid UTF-8: each byte that does not belong to a well-formed sequence (a stray
// Latin-1 letter, a cut sequence, an overlong form, a surrogate) becomes U+FFFD.
std::string validUtf8(const std::string& text);

// Reads Battery.txt in the working directory; false when it is missing or unreadable.
bool readBattery(int dirFd, BatteryReading& battery);

// A moment as UTC in ISO 8601, e.g. when Battery.txt was written: "2026-12-20T10:41:00Z".
std::string isoTime(time_t time);

// Follows a file that grows by whole lines, as a log or a trace does, from one poll to
// the next. A partial last line waits until its line feed is written.
class LineFollower {
  public:
    // Start at the last whole line of a file first seen, and read nothing before it.
    static constexpr size_t fromEnd = size_t(-1);

    // tailBytes: where a file is first seen, start this far before its end (0: from its
    // start; fromEnd: at its end).
    LineFollower(std::string path, size_t tailBytes);
    ~LineFollower();
    LineFollower(const LineFollower&) = delete;
    LineFollower& operator=(const LineFollower&) = delete;

    // Appends the lines completed since the last poll. restarted is set when the file
    // was replaced or cut short: what was read from it before no longer holds. A file
    // renamed to PATH.1 and replaced by a fresh one is a rotation: the rest of the old
    // file and then the new one from its start, with restarted not set.
    void poll(std::vector<std::string>& lines, bool& restarted);

    // The file followed (-1: none), and where in it the following started: what lies
    // before is for BackwardLines to read.
    int fd() const { return fd_; }
    off_t startOffset() const { return startOffset_; }

  private:
    bool renamedAside() const;
    void readLines(std::vector<std::string>& lines);

    std::string path_;
    size_t tailBytes_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    off_t startOffset_ = 0;
    std::string partial_;
    bool skippingLongLine_ = false;
    bool afterRotation_ = false;  // the next file opened goes on from the one before
};

// Reads a file's whole lines backwards from a line's start, newest first, a bounded amount
// at a time: what each output was last set to lies at a long trace's end.
class BackwardLines {
  public:
    // end: just after a line feed, or 0 (nothing to read).
    void reset(off_t end);
    // Reads up to about maxBytes more of fd before what was read, but nothing before floor;
    // appends the lines found, newest first. A line longer than a log or trace line is
    // dropped.
    void read(int fd, off_t floor, size_t maxBytes, std::vector<std::string>& lines);
    // Where the reading has come to: nothing before it is read yet.
    off_t position() const { return end_; }
    // Once the reading has come to the floor: the end of the line that lies across it.
    const std::string& cutLine() const { return carry_; }

  private:
    off_t end_ = 0;
    std::string carry_;  // the end of a line whose start is not read yet
    bool skipping_ = false;
};

// Reads a file's whole lines forwards from its start, up to a limit, a bounded amount at
// a time: how a long trace set up each output lies at its start.
class ForwardLines {
  public:
    void reset();
    // Reads up to about maxBytes more of fd, but nothing from limit on; appends the lines.
    void read(int fd, off_t limit, size_t maxBytes, std::vector<std::string>& lines);
    off_t position() const { return offset_; }
    // Once the reading has come to the limit: the start of the line that lies across it.
    const std::string& cutLine() const { return partial_; }

  private:
    off_t offset_ = 0;
    std::string partial_;
    bool skipping_ = false;
};

}  // namespace vehiclefiles
