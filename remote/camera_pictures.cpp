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

std::string pictureName(uint64_t number, int64_t unixMs) {
    time_t seconds = time_t(unixMs / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char name[64];
    snprintf(name, sizeof name, "%06llu-%04d%02d%02dT%02d%02d%02d.%03dZ.jpg",
             (unsigned long long)number, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec, int(unixMs % 1000));
    return name;
}

bool parsePictureName(const std::string& name, uint64_t& number, int64_t& unixMs) {
    unsigned long long n = 0;
    int year, month, day, hour, minute, second, ms, used = 0;
    if (sscanf(name.c_str(), "%llu-%4d%2d%2dT%2d%2d%2d.%3dZ.jpg%n", &n, &year, &month, &day, &hour,
               &minute, &second, &ms, &used) != 8 ||
        size_t(used) != name.size() || name.size() < 28) {
        return false;
    }
    struct tm utc;
    std::memset(&utc, 0, sizeof utc);
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    number = n;
    unixMs = int64_t(timegm(&utc)) * 1000 + ms;
    return true;
}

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
    return copied && !first;
}

}  // namespace remote
