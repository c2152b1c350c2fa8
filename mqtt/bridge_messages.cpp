/*
 * Turns a command payload into a command line and builds the JSON for results and state. A payload
 * is checked in stages: size, JSON syntax, sender id, cancel, then the command itself, and the
 * first stage that fails fills message.error and ends the reading. The id comes before the rest so
 * that a later rejection can still be answered under it. These functions keep nothing between
 * calls: what they need comes in through their arguments.
 */
#include "bridge_messages.h"

#include <algorithm>

#include "command_encoding.h"
#include "command_json.h"
#include "vehicle_files.h"

namespace mqttbridge {
namespace {

namespace cs = commandsource;
using nlohmann::json;
using vehiclefiles::isoTime;

// The parser has checked that text is UTF-8: each character has one byte that does not
// continue another.
size_t characterCount(const std::string& text) {
    return size_t(std::count_if(text.begin(), text.end(),
                                [](char c) { return ((unsigned char)c & 0xC0) != 0x80; }));
}

// Keeps the JSON value itself, so 7 and "7" stay different and go back in the type they came in. A
// number such as 1.0 is not an integer to the parser and is rejected. On failure senderId is left
// as it was.
bool readSenderId(const json& value, json& senderId, std::string& error) {
    if (value.is_number_integer()) {
        senderId = value;
        return true;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Bytes from 0x80 up pass, so "é" is accepted. Without the cast they would be negative
        // where char is signed, and fail the test.
        bool printable = std::all_of(text.begin(), text.end(),
                                     [](char c) { return (unsigned char)c >= ' ' && c != 127; });
        if (!text.empty() && characterCount(text) <= maxSenderIdLength && printable) {
            senderId = value;
            return true;
        }
    }
    error = "id: must be a whole number or 1 to " + std::to_string(maxSenderIdLength) +
            " printable characters";
    return false;
}

}  // namespace

bool readCommandMessage(const void* payload, size_t length, CommandMessage& message) {
    message = CommandMessage();
    if (length > maxCommandBytes) {
        message.error = "command: larger than " + std::to_string(maxCommandBytes) + " bytes";
        return false;
    }
    const char* text = static_cast<const char*>(payload);
    // The last argument makes the parser return a discarded value on bad input instead of
    // throwing.
    json body = json::parse(text, text + length, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        message.error = "command: must be a JSON object";
        return false;
    }
    auto id = body.find("id");
    if (id != body.end()) {
        if (!readSenderId(*id, message.senderId, message.error)) return false;
        // With the id gone, {"cancel": true, "id": 7} has size 1 and passes the test for being
        // alone.
        body.erase(id);
    }
    auto cancel = body.find("cancel");
    if (cancel != body.end()) {
        // The type is tested first because get<bool> throws on another type.
        if (!cancel->is_boolean() || !cancel->get<bool>() || body.size() != 1) {
            message.error = "cancel: must be true, alone (with an id if you like)";
            return false;
        }
        message.cancel = true;
        return true;
    }
    cs::CommandRequest request;
    if (!cs::requestFromJson(body, request, message.error) ||
        !cs::encodeCommand(request, message.line, message.error)) {
        // A rejected command must not leave a partly written line: resultJson sends null only for
        // an empty one.
        message.line.clear();
        return false;
    }
    message.carryOutUs = cs::carryOutTimeUs(request);
    return true;
}

const char* outcomeName(cs::HandOverOutcome outcome) {
    switch (outcome) {
        case cs::HandOverOutcome::done:
            return "done";
        case cs::HandOverOutcome::notTaken:
        case cs::HandOverOutcome::abandoned:
            return "not taken";
        case cs::HandOverOutcome::carriedOutNotFree:
        case cs::HandOverOutcome::carriedOutNotRemoved:
            return "not free";
        case cs::HandOverOutcome::stopped:
            return "stopped";
        case cs::HandOverOutcome::cancelledByStop:
            return "cancelled by Stop";
    }
    // A value that matches no case counts as not taken.
    return "not taken";
}

json resultJson(const json& senderId, const std::string& line, const std::string& outcome,
                const std::string& error, const std::string& note) {
    json result = {{"id", senderId},
                   {"line", line.empty() ? json(nullptr) : json(line)},
                   {"outcome", outcome}};
    if (!error.empty()) result["error"] = error;
    if (!note.empty()) result["note"] = note;
    return result;
}

json stateJson(const VehicleState& state) {
    // Stays null until a reading is known, so the "battery" key is always present.
    json battery = nullptr;
    if (state.batteryKnown) {
        battery = {{"reading", state.batteryReading},
                   {"threshold", state.batteryThreshold},
                   {"readAt", isoTime(state.batteryReadAt)}};
    }
    json result = {{"controller", state.controller},
                   {"battery", battery},
                   {"queue", state.queueLength},
                   {"last", state.last}};
    if (!state.note.empty()) result["note"] = state.note;
    return result;
}

}  // namespace mqttbridge
