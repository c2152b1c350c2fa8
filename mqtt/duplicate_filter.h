// Telling a command that came twice from one that was sent twice. A broker delivers a QoS 1
// message again when its acknowledgement was lost: the same packet id with the same payload,
// in the same session. A sender that sends again gives the same "id". Both are remembered
// for a bounded number of messages and, for ids, a bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

namespace mqttbridge {

class DuplicateFilter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t deliveriesKept = 1024;
    static constexpr size_t idsKept = 1024;
    static constexpr std::chrono::minutes idWindow{10};

    // True when packetId came with this payload before in this session; remembers it.
    bool isRedelivery(int packetId, const void* payload, size_t length);
    // A new session begins: the broker delivers nothing of the old one again.
    void forgetDeliveries();
    // True when senderId (its JSON text) was remembered within the window.
    bool isRepeatedId(const std::string& senderId, Clock::time_point now);
    // Remembers senderId of a command that was taken; wallNow is the same moment on the
    // system clock, which outlives the process.
    void rememberId(const std::string& senderId, Clock::time_point now,
                    time_t wallNow = std::time(nullptr));
    // Forgets senderId of a command that will never run, so that it may be sent again.
    void forgetId(const std::string& senderId);

    // The ids remembered, one a line: the system time they came, a space, the id's JSON
    // text, oldest first.
    std::string idsText() const;
    // Takes in the ids of idsText() written by an earlier run, those of the window before
    // wallNow; lines that do not read are skipped.
    void loadIds(const std::string& text, Clock::time_point now, time_t wallNow);

  private:
    struct Delivery {
        int packetId;
        size_t length;
        uint64_t digest;
    };
    struct SeenId {
        std::string id;
        Clock::time_point seen;
        time_t wallSeen;
    };
    std::deque<Delivery> deliveries_;
    std::deque<SeenId> ids_;
};

// The ids' file in a state directory, for the vehicle prefix/id.
std::string idsFilePath(const std::string& stateDir, const std::string& prefix,
                        const std::string& vehicleId);
// Replaces path's content whole: a crash leaves the old file or the new one, never a mix.
bool replaceFile(const std::string& path, const std::string& content, std::string& error);

}  // namespace mqttbridge
