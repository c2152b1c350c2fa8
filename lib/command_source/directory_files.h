// Small pieces that the hand-over and the Stop share for the files of the working directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace commandsource {

// Closes the descriptor it holds when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Whether name is in the directory, whatever it is (a link is not followed).
inline bool isPresent(int dirFd, const char* name) {
    struct stat status;
    return fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace commandsource
