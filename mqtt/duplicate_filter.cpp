#include "duplicate_filter.h"

#include <algorithm>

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

void DuplicateFilter::rememberId(const std::string& senderId, Clock::time_point now) {
    ids_.push_back({senderId, now});
    while (ids_.size() > idsKept) ids_.pop_front();
}

void DuplicateFilter::forgetId(const std::string& senderId) {
    ids_.erase(std::remove_if(ids_.begin(), ids_.end(),
                              [&](const SeenId& seen) { return seen.id == senderId; }),
               ids_.end());
}

}  // namespace mqttbridge
