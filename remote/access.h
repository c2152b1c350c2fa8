// Who may drive: the access token, the sessions it is exchanged for, and the slowing down
// of wrong guesses per client address.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace remote {

// Reads the token from the first line of path. When path is missing, creates it (mode
// 0600) with a fresh random token. Refuses a file that group or others may use, one owned
// by another user, a link, or a token that is too short or has blanks. Messages never hold
// the token.
bool loadOrCreateToken(const std::string& path, std::string& token, std::string& error);

// Compares in a time that depends only on the lengths.
bool equalInConstantTime(const std::string& a, const std::string& b);

// byteCount random bytes from the system's random source, in hex; empty on failure.
std::string randomHex(size_t byteCount);

using Clock = std::chrono::steady_clock;

// Sessions of signed-in browsers, each known by a random id that its cookie carries. Many
// hundreds fit in a few tens of kilobytes; when the store is full the least recently used
// session gives way, but never one in use (holding the wheel, say) nor one used in the last
// seconds, as every live view's is. With a file, the sessions are kept there (mode 0600) on
// every sign-in and sign-out, and read again at the next start.
class SessionStore {
  public:
    static constexpr size_t maxSessions = 512;

    // inUse(id) is true for a session that must neither be pushed out nor expire.
    explicit SessionStore(std::function<bool(const std::string&)> inUse = nullptr)
        : inUse_(std::move(inUse)) {}

    enum class Opened { opened, full, noRandom };
    // A new session named label (who signed in); id is empty unless opened.
    Opened open(const std::string& label, std::string& id);
    bool isOpen(const std::string& id);
    void close(const std::string& id);

    // Reads the sessions kept in path and keeps them there from now on; a missing file is
    // no error. Each (id, label) read is given to restored.
    bool useFile(const std::string& path, std::string& error,
                 const std::function<void(const std::string&, const std::string&)>& restored);
    // Writes the file when anything in it has changed since it was written.
    void save();

  private:
    struct Session {
        std::string id;
        std::string label;
        Clock::time_point lastUse;
    };
    bool expired(const Session& session, Clock::time_point now) const;
    void saveLocked();
    std::function<bool(const std::string&)> inUse_;
    std::mutex mutex_;
    std::vector<Session> sessions_;
    std::string path_;
    bool dirty_ = false;
};

// Each wrong token from an address makes it wait longer before its next try: 1 s, 2 s,
// 4 s ... up to 5 min. Forgotten after a right token or 15 min without a wrong one. An
// IPv6 address counts by its /64. The table holds at most 1024 addresses; an address
// that has not failed is never made to wait, however many others have.
class LoginThrottle {
  public:
    // False while address must wait; retryAfterS then says for how long.
    bool admit(const std::string& address, long& retryAfterS);
    void recordFailure(const std::string& address);
    void recordSuccess(const std::string& address);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point nextAttempt;
        Clock::time_point lastFailure;
    };
    void forgetStale(Clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace remote
