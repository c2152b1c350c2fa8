/*
 * Decides whether a client is heard, using a token from a file, a table of sessions under random
 * ids and a table of failed tries by address group. Tokens and session ids both come from
 * randomHex, and ids are matched with equalInConstantTime. SessionStore and LoginThrottle each
 * guard their table with their own mutex. Ages and waits run on the steady clock; wall time serves
 * only to carry session ages through the file. admit is meant to be asked before a token is
 * checked, and recordFailure or recordSuccess told the outcome. Sessions reach the disk only once
 * useFile has set a path.
 */
#include "access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "request_checks.h"
#include "secret_file.h"

namespace remote {
namespace {

// In hex this gives 64 characters, between the two limits below, so a token made here is accepted
// when it is read back.
constexpr size_t tokenBytes = 32;
constexpr size_t minTokenLength = 16;
constexpr size_t maxTokenLength = 256;
constexpr size_t maxTokenFileBytes = 4096;
constexpr size_t sessionIdBytes = 32;
// A live view uses its session every second or so.
constexpr auto sessionLiveWindow = std::chrono::seconds(10);
// For a full store of 512 sessions this leaves 1024 bytes a line.
constexpr size_t maxSessionFileBytes = 512 * 1024;
constexpr auto sessionIdleLimit = std::chrono::hours(12);
constexpr auto throttleMemory = std::chrono::minutes(15);
constexpr long maxWaitS = 300;
constexpr size_t maxThrottledAddresses = 1024;

bool createToken(const std::string& path, std::string& token, std::string& error) {
    token = randomHex(tokenBytes);
    if (token.empty()) {
        error = "no random bytes from the system";
        return false;
    }
    // O_EXCL makes this fail if anything has appeared at path since it was found missing, so an
    // existing token is not overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    std::string content = token + "\n";
    bool written =
        write(fd, content.data(), content.size()) == ssize_t(content.size()) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is given back even after a failed
    // write. A partly written file is removed, or the next start would take it for the token file.
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

std::string randomHex(size_t byteCount) {
    std::vector<unsigned char> bytes(byteCount);
    size_t filled = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the rest is
    // asked for until the buffer is full.
    while (filled < byteCount) {
        ssize_t count = getrandom(bytes.data() + filled, byteCount - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return "";
        filled += size_t(count);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        // High half first: 0xa7 becomes "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

bool loadOrCreateToken(const std::string& path, std::string& token, std::string& error) {
    std::string content;
    secretfile::SecretRead read =
        secretfile::readSecretFile(path, maxTokenFileBytes, content, error);
    if (read == secretfile::SecretRead::missing) return createToken(path, token, error);
    if (read != secretfile::SecretRead::read) return false;
    // With no line end in the file, find_first_of gives npos and the whole content is the token.
    token = content.substr(0, content.find_first_of("\r\n"));
    // Bytes above 127 fail this test whether char is signed (they are negative) or unsigned (they
    // are too large).
    bool printable =
        std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
    if (token.size() < minTokenLength || token.size() > maxTokenLength || !printable) {
        token.clear();
        error = path + ": the token must be " + std::to_string(minTokenLength) + " to " +
                std::to_string(maxTokenLength) + " printable characters without blanks";
        return false;
    }
    return true;
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differing bits are gathered instead of returning at the first mismatch: 'a' against 'c'
    // leaves 0x61 ^ 0x63 = 2, which later equal pairs cannot clear.
    for (size_t i = 0; i < a.size(); ++i) difference |= (unsigned char)(a[i] ^ b[i]);
    return difference == 0;
}

// Called with mutex_ held, so inUse_ must not call back into this store: the mutex is not
// recursive and the thread would wait for itself.
bool SessionStore::expired(const Session& session, Clock::time_point now) const {
    return now - session.lastUse > sessionIdleLimit && !(inUse_ && inUse_(session.id));
}

SessionStore::Opened SessionStore::open(const std::string& label, std::string& id) {
    id.clear();
    // Drawn before the lock is taken, so other threads do not wait for the random source.
    std::string fresh = randomHex(sessionIdBytes);
    if (fresh.empty()) return Opened::noRandom;
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    // Expired sessions go first, so that a valid one is pushed out only when the store is full
    // without them.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) { return expired(s, now); }),
                    sessions_.end());
    if (sessions_.size() >= maxSessions) {
        // The least recently used gives way, if it is not in use.
        auto oldest = sessions_.end();
        for (auto s = sessions_.begin(); s != sessions_.end(); ++s) {
            if (now - s->lastUse < sessionLiveWindow || (inUse_ && inUse_(s->id))) continue;
            if (oldest == sessions_.end() || s->lastUse < oldest->lastUse) oldest = s;
        }
        if (oldest == sessions_.end()) return Opened::full;
        sessions_.erase(oldest);
    }
    sessions_.push_back({fresh, label, now});
    dirty_ = true;
    saveLocked();
    id = fresh;
    return Opened::opened;
}

bool SessionStore::isOpen(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    bool found = false;
    // Every session is compared, so that the time taken tells nothing about the id.
    for (Session& session : sessions_) {
        if (equalInConstantTime(session.id, id) && !expired(session, now)) {
            session.lastUse = now;
            found = true;
        }
    }
    // Only marked here, not written: a disk write for each request would be costly. The new time
    // reaches the file with the next save, or with the next open or close that writes.
    if (found) dirty_ = true;
    return found && !id.empty();
}

void SessionStore::close(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t before = sessions_.size();
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) { return equalInConstantTime(s.id, id); }),
                    sessions_.end());
    if (sessions_.size() != before) {
        dirty_ = true;
        saveLocked();
    }
}

// One session a line: its id, the wall-clock second of its last use, its label.
bool SessionStore::useFile(
    const std::string& path, std::string& error,
    const std::function<void(const std::string&, const std::string&)>& restored) {
    std::string content;
    secretfile::SecretRead read =
        secretfile::readSecretFile(path, maxSessionFileBytes, content, error);
    // Only a refused file stops here, leaving path_ as it was. A missing one still sets path_, so
    // the first sign-in creates it.
    if (read == secretfile::SecretRead::refused) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    error.clear();
    if (read == secretfile::SecretRead::missing) return true;
    const Clock::time_point now = Clock::now();
    const long long wallNow = (long long)time(nullptr);
    size_t start = 0;
    while (start < content.size() && sessions_.size() < maxSessions) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        size_t first = line.find(' ');
        // Only the first two blanks divide the line, so a label may hold blanks itself. Lines that
        // do not fit, such as one whose id is not 64 characters long, are skipped and the rest
        // still read.
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || first != sessionIdBytes * 2) continue;
        Session session;
        session.id = line.substr(0, first);
        if (session.id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        char* stop = nullptr;
        long long usedAt = strtoll(line.c_str() + first + 1, &stop, 10);
        // The number must end exactly at the second blank; "12x" is not taken as 12.
        if (stop != line.c_str() + second) continue;
        // A clock set back does not make a session younger than now.
        long long ageS = std::max(0LL, wallNow - usedAt);
        // The steady clock has no meaning across a restart, so the age is carried over instead:
        // written as 1000 and read at wall second 1300, a session was last used 300 s before now.
        session.lastUse = now - std::chrono::seconds(ageS);
        session.label = line.substr(second + 1);
        if (expired(session, now)) continue;
        // Runs with mutex_ held, so restored must not call this store.
        restored(session.id, session.label);
        sessions_.push_back(session);
    }
    return true;
}

void SessionStore::save() {
    std::lock_guard<std::mutex> lock(mutex_);
    saveLocked();
}

// The caller must hold mutex_. Does nothing without a path or without changes.
void SessionStore::saveLocked() {
    if (path_.empty() || !dirty_) return;
    const Clock::time_point now = Clock::now();
    const long long wallNow = (long long)time(nullptr);
    std::string content;
    for (const Session& session : sessions_) {
        long long ageS =
            (long long)std::chrono::duration_cast<std::chrono::seconds>(now - session.lastUse)
                .count();
        std::string label = session.label;
        // A line break in a label would otherwise start a new line, which useFile would read as a
        // session of its own.
        std::replace(label.begin(), label.end(), '\n', ' ');
        content += session.id + " " + std::to_string(wallNow - ageS) + " " + label + "\n";
    }
    // Written whole beside it, then put in its place: a crash leaves the old or the new.
    const std::string next = path_ + ".new";
    // A crash may have left this file behind, and O_EXCL below would then fail on every save.
    unlink(next.c_str());
    // The :: is needed because open and close alone would name the members of SessionStore.
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written =
        write(fd, content.data(), content.size()) == ssize_t(content.size()) && fsync(fd) == 0;
    if (::close(fd) != 0 || !written || rename(next.c_str(), path_.c_str()) != 0) {
        unlink(next.c_str());
        return;
    }
    // Reached only after the rename; on any failure above dirty_ stays set, so the next save tries
    // again.
    dirty_ = false;
}

void LoginThrottle::forgetStale(Clock::time_point now) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        bool stale =
            now - entry->second.lastFailure > throttleMemory && now >= entry->second.nextAttempt;
        entry = stale ? entries_.erase(entry) : std::next(entry);
    }
}

// Sets retryAfterS only when it returns false. It counts nothing itself; the wait grows through
// recordFailure.
bool LoginThrottle::admit(const std::string& address, long& retryAfterS) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    forgetStale(now);
    // An address that has not failed is always heard, however many others have.
    auto entry = entries_.find(addressGroup(address));
    if (entry == entries_.end() || now >= entry->second.nextAttempt) return true;
    // Whole seconds, rounded up.
    auto waitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry->second.nextAttempt - now);
    // 1001 ms gives 2 s, so a client that waits as told does not come back too early.
    retryAfterS = std::max<long>(1, long((waitMs.count() + 999) / 1000));
    return false;
}

void LoginThrottle::recordFailure(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    const std::string group = addressGroup(address);
    // A group already in the table needs no room, so nothing is dropped for it.
    if (entries_.size() >= maxThrottledAddresses && entries_.count(group) == 0) {
        // The table stays bounded: the address nearest to the end of its wait gives way.
        auto nearest = std::min_element(entries_.begin(), entries_.end(),
                                        [](const std::pair<const std::string, Entry>& a,
                                           const std::pair<const std::string, Entry>& b) {
                                            return a.second.nextAttempt < b.second.nextAttempt;
                                        });
        entries_.erase(nearest);
    }
    Entry& entry = entries_[group];
    // The cap keeps the count from growing without end; the wait has reached its limit long
    // before.
    entry.failures = std::min(entry.failures + 1, 30);
    // The first failure gives 1 s, the ninth 256 s, and the tenth would give 512 s but is held to
    // 300 s. The inner limit keeps the shift within the width of long.
    long waitS = std::min(maxWaitS, 1L << std::min(entry.failures - 1, 20));
    entry.nextAttempt = now + std::chrono::seconds(waitS);
    entry.lastFailure = now;
}

void LoginThrottle::recordSuccess(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(addressGroup(address));
}

}  // namespace remote
