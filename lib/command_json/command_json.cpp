/*
 * Fills a CommandRequest from a JSON object, one field at a time, stopping at the first one it
 * cannot accept. Types are checked before a value is fetched, since the JSON library throws on a
 * mismatched get. The request is written as the fields are met, so after a failure it may be
 * partly filled and should not be used.
 */
#include "command_json.h"

namespace commandsource {
namespace {

using nlohmann::json;

// Reads "camera" or "headlight": an integer, or "keep".
bool readChoice(const json& value, const char* field,
                decltype(CommandRequest::cameraPosition)& choice, std::string& error) {
    if (value.is_string() && value.get<std::string>() == "keep") {
        // An empty choice stands for "keep", and this also clears a number the request held
        // before.
        choice.reset();
        return true;
    }
    // A number written as 5.0 is refused, as it is not an integer type. 1000 passes and 1001 does
    // not, so the cast to int fits.
    if (!value.is_number_integer() || value.get<long long>() < -1000 ||
        value.get<long long>() > 1000) {
        error = std::string(field) + ": must be a whole number or \"keep\"";
        return false;
    }
    choice = int(value.get<long long>());
    return true;
}

}  // namespace

bool requestFromJson(const json& object, CommandRequest& request, std::string& error) {
    if (!object.is_object()) {
        error = "command: must be a JSON object";
        return false;
    }
    for (auto item = object.begin(); item != object.end(); ++item) {
        const std::string& field = item.key();
        const json& value = item.value();
        if (field == "motion") {
            if (!value.is_string()) {
                error = "motion: must be a string";
                return false;
            }
            if (!parseMotion(value.get<std::string>(), request.motion, error)) return false;
        } else if (field == "seconds") {
            // Whole and fractional numbers both pass, so 1 and 0.5 are each taken as a double.
            if (!value.is_number()) {
                error = "seconds: must be a number";
                return false;
            }
            request.seconds = value.get<double>();
        } else if (field == "camera") {
            if (!readChoice(value, "camera", request.cameraPosition, error)) return false;
        } else if (field == "headlight") {
            if (!readChoice(value, "headlight", request.headlightLevel, error)) return false;
        } else if (field == "shutdown") {
            if (!value.is_boolean()) {
                error = "shutdown: must be true or false";
                return false;
            }
            request.shutdown = value.get<bool>();
        } else {
            error = field + ": no such field";
            return false;
        }
    }
    return true;
}

}  // namespace commandsource
