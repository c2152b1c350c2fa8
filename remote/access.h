// Who may drive: the access token, the sessions it is exchanged for, and the slowing down
// of wrong guesses per client address.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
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

// Sessions of signed-in browsers, each known by a random id that its cookie carries.
class SessionStore {
  public:
    std::string open();
    bool isOpen(const std::string& id);
    void close(const std::string& id);

  private:
    struct Session {
        std::string id;
        Clock::time_point lastUse;
    };
    std::mutex mutex_;
    std::vector<Session> sessions_;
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
