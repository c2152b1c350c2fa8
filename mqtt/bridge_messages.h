// What k47c1-mqtt reads from its command topic and writes to its result and state topics,
// as plain functions over JSON.
//
//   command  {"motion": "forward", "seconds": 1, "camera": 5, "headlight": 3, "id": "a1"}
//            or {"shutdown": true}, or {"cancel": true} for the waiting ones; "id", a
//            string or a whole number, is the sender's own
//   result   {"id": "a1", "line": "xxxxxx002xx053", "outcome": "done"}, with "error" when
//            rejected and "note" when the controller left something undone
//   state    {"controller": "Free", "battery": {"reading": 700, "threshold": 500,
//            "readAt": "2026-01-01T12:00:00Z"}, "queue": 0, "last": {...a result...}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "command_handover.h"

namespace mqttbridge {

constexpr size_t maxCommandBytes = 4096;
constexpr size_t maxSenderIdLength = 64;  // characters (UTF-8), not bytes

struct CommandMessage {
    nlohmann::json senderId;  // null when the sender gave none
    std::string line;         // the command line, once accepted
    bool cancel = false;      // {"cancel": true}: the waiting commands are cancelled
    int64_t carryOutUs = 0;   // the longest the controller takes for it
    std::string error;        // why it was rejected, starting with the field's name
};

// Checks payload and turns it into a command line; false with message.error set when it is
// rejected. message.senderId is kept when the "id" itself could be read.
bool readCommandMessage(const void* payload, size_t length, CommandMessage& message);

// The outcome's name on the result topic: "done", "not taken", "not free", "stopped" or
// "cancelled by Stop".
const char* outcomeName(commandsource::HandOverOutcome outcome);

nlohmann::json resultJson(const nlohmann::json& senderId, const std::string& line,
                          const std::string& outcome, const std::string& error,
                          const std::string& note);

struct VehicleState {
    const char* controller = "Free";  // "Free", "Busy" or "Not responding"
    bool batteryKnown = false;
    long batteryReading = 0;
    long batteryThreshold = 0;
    time_t batteryReadAt = 0;  // when the controller wrote the reading
    size_t queueLength = 0;    // commands taken from the broker and not yet carried out
    nlohmann::json last;       // the latest result, null before the first
    std::string note;          // e.g. "bridge stopped"; left out when empty
};

nlohmann::json stateJson(const VehicleState& state);

}  // namespace mqttbridge
