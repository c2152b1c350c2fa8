/*
 * Produces the access token, issues random session ids and makes addresses that guess wrongly
 * wait. The token file, when missing, and each session id draw on the same hex generator, and ids
 * are matched with the comparison that does not stop at the first difference. The session store
 * and the throttle each guard their container with a mutex of their own and drop outdated entries
 * while serving a call, so they need no timer. For the throttle, a caller asks admit before
 * judging a token and then reports the result with recordFailure or recordSuccess, because admit
 * itself counts nothing.
 */
#include "access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "request_checks.h"
#include "secret_file.h"

namespace remote {
namespace {

constexpr size_t tokenBytes = 32;
constexpr size_t minTokenLength = 16;
constexpr size_t maxTokenLength = 256;
constexpr size_t maxTokenFileBytes = 4096;
constexpr size_t sessionIdBytes = 32;
constexpr size_t maxSessions = 32;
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
    // O_EXCL makes the open fail when something already stands at path, even a dangling link, so
    // an existing token is never overwritten here.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    std::string content = token + "\n";
    bool written =
        write(fd, content.data(), content.size()) == ssize_t(content.size()) && fsync(fd) == 0;
    // A file that was not written whole is removed again: a cut token of, say, 20 characters would
    // pass the length check in loadOrCreateToken at the next start.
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
    // getrandom may be interrupted or give fewer bytes than asked, so each round goes on behind
    // what is already filled.
    while (filled < byteCount) {
        ssize_t count = getrandom(bytes.data() + filled, byteCount - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return "";
        filled += size_t(count);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        // The high half comes first: 0x4f becomes "4f", and 32 bytes give 64 characters.
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

bool loadOrCreateToken(const std::string& path, std::string& token, std::string& error) {
    std::string content;
    secretfile::SecretRead read =
        secretfile::readSecretFile(path, maxTokenFileBytes, content, error);
    // Only a missing file leads to a new token; a file that is there but refused stays as it is
    // and the call fails.
    if (read == secretfile::SecretRead::missing) return createToken(path, token, error);
    if (read != secretfile::SecretRead::read) return false;
    // Without a line break find_first_of gives npos, and substr then takes the whole content.
    token = content.substr(0, content.find_first_of("\r\n"));
    // Bytes above 127 fail either way: as negative values where char is signed, as too large where
    // it is not.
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
    // Differences are gathered over the full length instead of returning at the first one, which
    // would show by its timing how much of a guess is right.
    for (size_t i = 0; i < a.size(); ++i) difference |= (unsigned char)(a[i] ^ b[i]);
    return difference == 0;
}

std::string SessionStore::open() {
    std::string id = randomHex(sessionIdBytes);
    if (id.empty()) return id;
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    // Expired sessions go first, so that a live one is not pushed out while dead ones still take
    // up places.
    sessions_.erase(
        std::remove_if(sessions_.begin(), sessions_.end(),
                       [&](const Session& s) { return now - s.lastUse > sessionIdleLimit; }),
        sessions_.end());
    if (sessions_.size() >= maxSessions) {
        // The least recently used gives way.
        sessions_.erase(std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const Session& a, const Session& b) { return a.lastUse < b.lastUse; }));
    }
    sessions_.push_back({id, now});
    return id;
}

bool SessionStore::isOpen(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    bool found = false;
    // Every session is compared, so that the time taken tells nothing about the id.
    for (Session& session : sessions_) {
        // Each successful check starts the 12 hours anew. An expired session may stay in the list
        // until the next open(), but it is already refused here.
        if (equalInConstantTime(session.id, id) && now - session.lastUse <= sessionIdleLimit) {
            session.lastUse = now;
            found = true;
        }
    }
    return found && !id.empty();
}

void SessionStore::close(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) { return equalInConstantTime(s.id, id); }),
                    sessions_.end());
}

// The caller must hold mutex_. An entry goes only when its last failure is over 15 minutes old and
// its wait has ended, so forgetting never shortens a wait.
void LoginThrottle::forgetStale(Clock::time_point now) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        bool stale =
            now - entry->second.lastFailure > throttleMemory && now >= entry->second.nextAttempt;
        entry = stale ? entries_.erase(entry) : std::next(entry);
    }
}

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
    // 1500 ms gives 2 and 200 ms gives 1; a rest below one millisecond is cut to 0 and raised to
    // 1, so a refused caller is never told to wait 0 s.
    retryAfterS = std::max<long>(1, long((waitMs.count() + 999) / 1000));
    return false;
}

void LoginThrottle::recordFailure(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    const std::string group = addressGroup(address);
    // Only a group that would add an entry pushes another out; one already in the table just
    // updates its own.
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
    // The first failure gives 1 << 0 = 1 s, the fifth 16 s, the ninth 256 s, and the tenth would
    // give 512 s but is held to 300. The caps at 30 and 20 keep the counter and the shift from
    // overflowing.
    entry.failures = std::min(entry.failures + 1, 30);
    long waitS = std::min(maxWaitS, 1L << std::min(entry.failures - 1, 20));
    entry.nextAttempt = now + std::chrono::seconds(waitS);
    entry.lastFailure = now;
}

void LoginThrottle::recordSuccess(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(addressGroup(address));
}

}  // namespace remote
