#include "duplicate_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mqttbridge {
namespace {

// FNV-1a: the payloads are the senders', not chosen against us by the broker, and a false
// match needs the same packet id in the same session as well.
uint64_t digestOf(const void* payload, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    uint64_t digest = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        digest ^= bytes[i];
        digest *= 1099511628211ull;
    }
    return digest;
}

}  // namespace

constexpr size_t DuplicateFilter::deliveriesKept;
constexpr size_t DuplicateFilter::idsKept;
constexpr std::chrono::minutes DuplicateFilter::idWindow;

bool DuplicateFilter::isRedelivery(int packetId, const void* payload, size_t length) {
    uint64_t digest = digestOf(payload, length);
    auto same = std::find_if(deliveries_.begin(), deliveries_.end(), [&](const Delivery& d) {
        return d.packetId == packetId && d.length == length && d.digest == digest;
    });
    if (same != deliveries_.end()) return true;
    // A packet id is the broker's to use again once the message is acknowledged.
    deliveries_.erase(std::remove_if(deliveries_.begin(), deliveries_.end(),
                                     [&](const Delivery& d) { return d.packetId == packetId; }),
                      deliveries_.end());
    deliveries_.push_back({packetId, length, digest});
    while (deliveries_.size() > deliveriesKept) deliveries_.pop_front();
    return false;
}

void DuplicateFilter::forgetDeliveries() {
    deliveries_.clear();
}

bool DuplicateFilter::isRepeatedId(const std::string& senderId, Clock::time_point now) {
    while (!ids_.empty() && now - ids_.front().seen > idWindow) ids_.pop_front();
    for (const SeenId& seen : ids_) {
        if (seen.id == senderId) return true;
    }
    return false;
}

void DuplicateFilter::rememberId(const std::string& senderId, Clock::time_point now,
                                 time_t wallNow) {
    ids_.push_back({senderId, now, wallNow});
    while (ids_.size() > idsKept) ids_.pop_front();
}

void DuplicateFilter::forgetId(const std::string& senderId) {
    ids_.erase(std::remove_if(ids_.begin(), ids_.end(),
                              [&](const SeenId& seen) { return seen.id == senderId; }),
               ids_.end());
}

std::string DuplicateFilter::idsText() const {
    std::string text;
    for (const SeenId& seen : ids_) {
        text += std::to_string((long long)seen.wallSeen) + " " + seen.id + "\n";
    }
    return text;
}

void DuplicateFilter::loadIds(const std::string& text, Clock::time_point now, time_t wallNow) {
    const long long window = std::chrono::duration_cast<std::chrono::seconds>(idWindow).count();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A line without its line feed was being written when the writer died.
        if (end == std::string::npos) break;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t space = line.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) continue;
        char* rest = nullptr;
        long long wall = std::strtoll(line.c_str(), &rest, 10);
        if (rest != line.c_str() + space) continue;
        long long age = (long long)wallNow - wall;
        // A clock set back since counts the id as just seen, for the window to come.
        if (age > window || age < -window) continue;
        if (age < 0) age = 0;
        ids_.push_back({line.substr(space + 1), now - std::chrono::seconds(age), time_t(wall)});
    }
    std::stable_sort(ids_.begin(), ids_.end(),
                     [](const SeenId& a, const SeenId& b) { return a.seen < b.seen; });
    while (ids_.size() > idsKept) ids_.pop_front();
}

std::string idsFilePath(const std::string& stateDir, const std::string& prefix,
                        const std::string& vehicleId) {
    // '+' is in neither: the name stands for one prefix and id alone.
    std::string name = prefix;
    std::replace(name.begin(), name.end(), '/', '+');
    return stateDir + "/mqtt-ids+" + name + "+" + vehicleId;
}

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
    const std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < content.size()) {
        ssize_t count = write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        written += size_t(count);
    }
    // On the disk before the rename, so that a power loss cannot leave an empty file.
    bool whole = written == content.size() && fsync(fd) == 0;
    int cause = errno;
    if (close(fd) != 0 && whole) {
        whole = false;
        cause = errno;
    }
    if (!whole || rename(temporary.c_str(), path.c_str()) != 0) {
        if (whole) cause = errno;
        unlink(temporary.c_str());
        error = "cannot write " + path + ": " + strerror(cause);
        return false;
    }
    // The rename itself on the disk too.
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace mqttbridge
