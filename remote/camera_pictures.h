// Pictures in the record: a frame at the end of every command, whatever sent it, kept in a
// directory as NNNNNN-YYYYMMDDTHHMMSS.mmmZ.jpg (the command's number, counted on from the
// highest already there, and the time in UTC). The store is bounded in count and bytes; the
// oldest go first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "run_pictures.h"

namespace remote {

class PictureStore {
  public:
    static constexpr size_t defaultMaxPictures = 500;
    static constexpr uint64_t defaultMaxBytes = 50ull * 1024 * 1024;

    // Takes stock of the pictures already in dir.
    PictureStore(std::string dir, size_t maxPictures = defaultMaxPictures,
                 uint64_t maxBytes = defaultMaxBytes);

    // Saves jpeg as the next command's picture, taken at unixMs; the file's name, or empty
    // (and why in error) when it could not be written.
    std::string save(const std::string& jpeg, int64_t unixMs, std::string& error);

  private:
    struct Picture {
        uint64_t number;
        std::string name;
        uint64_t bytes;
    };
    void trim();

    std::string dir_;
    size_t maxPictures_;
    uint64_t maxBytes_;
    std::deque<Picture> pictures_;  // oldest first
    uint64_t bytes_ = 0;
    uint64_t lastNumber_ = 0;
};

using tracetool::parsePictureName;
using tracetool::pictureName;

// The end of a command, as every source sees it: the controller copies K47_CommandFree.bmp
// anew. True once for each new copy after the first look.
class CommandEndWatch {
  public:
    explicit CommandEndWatch(int dirFd) : dirFd_(dirFd) {}
    bool poll();

  private:
    int dirFd_;
    bool looked_ = false;
    bool present_ = false;
    ino_t inode_ = 0;
    struct timespec modified_ = {0, 0};
};

}  // namespace remote
