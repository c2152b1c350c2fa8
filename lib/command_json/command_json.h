// The command as JSON, the way the remote's API and the MQTT bridge take it:
//   {"motion": "forward", "seconds": 1, "camera": 5, "headlight": 3} or {"shutdown": true}
// camera and headlight may also be "keep"; a field that is left out is left as it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "command_encoding.h"

namespace commandsource {

// Fills request from the fields of object. An unknown field or a value of the wrong type
// gives false and a message that starts with the field's name ("seconds: ..."); the
// values' ranges are checked by encodeCommand.
bool requestFromJson(const nlohmann::json& object, CommandRequest& request, std::string& error);

}  // namespace commandsource
