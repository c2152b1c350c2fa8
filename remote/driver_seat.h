// One driver at a time: the first signed-in client to send a command holds the wheel
// until it lets go, signs out or sends nothing for a minute; another may take it over,
// and the one who lost it is told by whom. Stopping is never held back by it.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace remote {

// How a client is known to the seat: its session id, or scriptKey for the bearer token.
constexpr const char* scriptKey = "bearer-token";

// "the phone at 192.168.1.20 that signed in at 10:41", from what a browser says of itself.
std::string describeClient(const std::string& userAgent, const std::string& address,
                           std::time_t signedIn);

class DriverSeat {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t maxClients = 512;  // as many as there are sessions

    explicit DriverSeat(Clock::duration idleLimit = std::chrono::seconds(60))
        : idleLimit_(idleLimit) {}

    // Names a client, at its sign-in.
    void name(const std::string& key, const std::string& label);
    // The client is about to send a command: true when it holds the wheel now (taking it
    // when free), else false and why.
    bool claim(const std::string& key, std::string& reason);
    // Lets go of the wheel if key holds it; forget also drops the client's name.
    void release(const std::string& key, bool forget = false);
    // True when key holds the wheel, its time not yet over.
    bool holds(const std::string& key);
    // Takes the wheel from whoever holds it.
    void takeOver(const std::string& key);
    // Frees the wheel after the idle limit; true when it did.
    bool expire();
    // {"holder": label or null, "mine", "takenOverBy": label or null, "idleLimitS"}.
    nlohmann::json view(const std::string& key);

  private:
    struct Client {
        std::string key;
        std::string label;
    };
    std::string labelOf(const std::string& key) const;
    bool expireLocked(Clock::time_point now);

    const Clock::duration idleLimit_;
    std::mutex mutex_;
    std::vector<Client> clients_;  // oldest first
    std::string holder_;           // empty: free
    Clock::time_point lastCommand_;
    std::string displaced_;  // who lost the wheel to a take-over, until it drives again
    std::string displacedBy_;
};

}  // namespace remote
