/*
 * Keeps numbered pictures in a directory and watches a marker file for fresh copies. The
 * constructor reads the directory into a list with a running byte total; save adds to both and
 * trim takes from the front, so the directory is scanned only once. CommandEndWatch shares nothing
 * with the store and compares each look with the one before. Neither class takes a lock, so calls
 * on one object must not overlap.
 */
#include "camera_pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace remote {

PictureStore::PictureStore(std::string dir, size_t maxPictures, uint64_t maxBytes)
    : dir_(std::move(dir)), maxPictures_(maxPictures), maxBytes_(maxBytes) {
    std::vector<Picture> found;
    if (DIR* listing = opendir(dir_.c_str())) {
        while (dirent* entry = readdir(listing)) {
            uint64_t number;
            int64_t unixMs;
            if (!parsePictureName(entry->d_name, number, unixMs)) continue;
            struct stat status;
            if (stat((dir_ + "/" + entry->d_name).c_str(), &status) != 0 ||
                !S_ISREG(status.st_mode)) {
                continue;
            }
            found.push_back({number, entry->d_name, uint64_t(status.st_size)});
        }
        closedir(listing);
    }
    // Ascending order puts the oldest at the front for trim and leaves the highest number in
    // lastNumber_: after 3, 7 and 9 the next save is 10.
    std::sort(found.begin(), found.end(),
              [](const Picture& a, const Picture& b) { return a.number < b.number; });
    for (const Picture& picture : found) {
        pictures_.push_back(picture);
        bytes_ += picture.bytes;
        lastNumber_ = picture.number;
    }
    trim();
}

std::string PictureStore::save(const std::string& jpeg, int64_t unixMs, std::string& error) {
    const uint64_t number = lastNumber_ + 1;
    const std::string name = pictureName(number, unixMs);
    const std::string path = dir_ + "/" + name;
    const std::string partial = dir_ + "/." + name + ".part";
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0;
    // A write may take only part: of 10 bytes, a return of 4 leaves 6 for the next round.
    for (size_t done = 0; written && done < jpeg.size();) {
        ssize_t count = write(fd, jpeg.data() + done, jpeg.size() - done);
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        if (written) done += size_t(count);
    }
    const int writeError = errno;
    if (fd >= 0 && close(fd) != 0) written = false;
    // Seen whole or not at all.
    if (!written || rename(partial.c_str(), path.c_str()) != 0) {
        error = std::string(strerror(written ? errno : writeError));
        unlink(partial.c_str());
        return "";
    }
    // The number moves on only after the rename, so a failed save leaves it for the next one.
    lastNumber_ = number;
    pictures_.push_back({number, name, jpeg.size()});
    bytes_ += jpeg.size();
    trim();
    return name;
}

void PictureStore::trim() {
    while (!pictures_.empty() && (pictures_.size() > maxPictures_ || bytes_ > maxBytes_)) {
        unlink((dir_ + "/" + pictures_.front().name).c_str());
        bytes_ -= pictures_.front().bytes;
        pictures_.pop_front();
    }
}

bool CommandEndWatch::poll() {
    struct stat status;
    const bool present = fstatat(dirFd_, "K47_CommandFree.bmp", &status, AT_SYMLINK_NOFOLLOW) == 0;
    bool copied = false;
    if (present) {
        copied = !present_ || status.st_ino != inode_ ||
                 status.st_mtim.tv_sec != modified_.tv_sec ||
                 status.st_mtim.tv_nsec != modified_.tv_nsec;
        inode_ = status.st_ino;
        modified_ = status.st_mtim;
    }
    present_ = present;
    const bool first = !looked_;
    looked_ = true;
    // The first look only records what is there, since a file found then may be from a command
    // long ended.
    return copied && !first;
}

}  // namespace remote
