/*
 * Decides which client may drive, from one holder, the time its hold was last renewed and the
 * client last displaced. claim and takeOver first let an idle holder go, then set holder and time;
 * view reports the same state to one client and changes nothing. The public methods take the
 * mutex, while labelOf and expireLocked rely on the caller holding it, as it cannot be locked
 * twice. No timer runs here: an idle holder is cleared only when a call checks the clock.
 */
#include "driver_seat.h"

#include <algorithm>

namespace remote {

std::string describeClient(const std::string& userAgent, const std::string& address,
                           std::time_t signedIn) {
    const char* kind = "computer";
    // Tablets are tested first because an iPad's text may also hold "Mobile", which would make it
    // a phone.
    if (userAgent.find("iPad") != std::string::npos ||
        userAgent.find("Tablet") != std::string::npos) {
        kind = "tablet";
    } else if (userAgent.find("Mobile") != std::string::npos ||
               userAgent.find("Android") != std::string::npos ||
               userAgent.find("iPhone") != std::string::npos) {
        kind = "phone";
    }
    char clock[16] = "?";
    struct tm parts;
    if (localtime_r(&signedIn, &parts) != nullptr) strftime(clock, sizeof clock, "%H:%M", &parts);
    return std::string("the ") + kind + " at " + address + " that signed in at " + clock;
}

void DriverSeat::name(const std::string& key, const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key named again loses its old entry and joins at the end, so it stays unique and counts as
    // the newest.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [&](const Client& c) { return c.key == key; }),
                   clients_.end());
    if (clients_.size() >= maxClients) {
        // The oldest name goes, but never the holder's.
        auto oldest = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.key != holder_; });
        if (oldest != clients_.end()) clients_.erase(oldest);
    }
    clients_.push_back({key, label});
}

std::string DriverSeat::labelOf(const std::string& key) const {
    if (key == scriptKey) return "a script with the access token";
    for (const Client& client : clients_) {
        if (client.key == key) return client.label;
    }
    return "a browser signed in earlier";
}

bool DriverSeat::expireLocked(Clock::time_point now) {
    // The limit itself counts as over: with 60 s, the wheel is held at 59.9 s and free at 60 s.
    if (holder_.empty() || now - lastCommand_ < idleLimit_) return false;
    holder_.clear();
    return true;
}

bool DriverSeat::claim(const std::string& key, std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    expireLocked(now);
    // A refused claim returns before lastCommand_ is touched, so others asking cannot lengthen the
    // holder's time.
    if (!holder_.empty() && holder_ != key) {
        reason = "driving: " + labelOf(holder_) +
                 "; wait until it lets go of the wheel, or ask to take over";
        return false;
    }
    holder_ = key;
    lastCommand_ = now;
    if (displaced_ == key) displaced_.clear();
    return true;
}

void DriverSeat::release(const std::string& key, bool forget) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ == key) holder_.clear();
    if (displaced_ == key) displaced_.clear();
    if (forget) {
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [&](const Client& c) { return c.key == key; }),
                       clients_.end());
    }
}

void DriverSeat::takeOver(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    expireLocked(now);
    if (!holder_.empty() && holder_ != key) {
        displaced_ = holder_;
        // Kept as text, so the notice still names the new driver after that client's own entry is
        // forgotten.
        displacedBy_ = labelOf(key);
    }
    // Matters when the loser takes a wheel that is free by now; had another still held it,
    // displaced_ would already name that one.
    if (displaced_ == key) displaced_.clear();
    holder_ = key;
    lastCommand_ = now;
}

bool DriverSeat::holds(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !holder_.empty() && holder_ == key;
}

bool DriverSeat::expire() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expireLocked(Clock::now());
}

nlohmann::json DriverSeat::view(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Shown as let go once its time is over, but left to expire() to let go, so that the
    // live views are told.
    const std::string holder = now - lastCommand_ < idleLimit_ ? holder_ : std::string();
    nlohmann::json seat;
    seat["holder"] = holder.empty() ? nlohmann::json(nullptr) : nlohmann::json(labelOf(holder));
    seat["mine"] = !holder.empty() && holder == key;
    seat["you"] = labelOf(key);
    // With nobody displaced, displaced_ is empty and would match an empty key but for the second
    // test.
    seat["takenOverBy"] =
        displaced_ == key && !key.empty() ? nlohmann::json(displacedBy_) : nlohmann::json(nullptr);
    long leftS = 0;
    if (!holder.empty()) {
        // Whole seconds, rounded down: 12.5 s into a limit of 60 s leaves 47.5 s, given as 47.
        leftS =
            long(std::chrono::duration_cast<std::chrono::seconds>(idleLimit_ - (now - lastCommand_))
                     .count());
    }
    seat["releasesInS"] = holder.empty() ? nlohmann::json(nullptr) : nlohmann::json(leftS);
    seat["idleLimitS"] = long(std::chrono::duration_cast<std::chrono::seconds>(idleLimit_).count());
    return seat;
}

}  // namespace remote
