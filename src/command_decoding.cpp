#include "command_decoding.h"

#include <cstdlib>
#include <cstring>

#include "camera_headlight.h"
#include "manoeuvres.h"
#include "safe_stop.h"
#include "shutdown_sequences.h"

namespace {

constexpr const char* shutdownKeyword = "ShutDown";
constexpr int motionCodePosition = 6;
constexpr int durationPosition = 7;
constexpr int cameraPosition = 11;
constexpr int headlightPosition = 13;

// The character at position, or NUL (in no table) when the line is shorter.
char fieldAt(const char* line, int position) {
    return position < int(strlen(line)) ? line[position] : '\0';
}

}  // namespace

int parseTwoDigits(const char* line, int position) {
    char field[3] = {fieldAt(line, position), '\0', '\0'};
    if (field[0] != '\0') {
        field[1] = fieldAt(line, position + 1);
    }
    return int(strtol(field, nullptr, 10));
}

void executeCommandLine(const BoardChannels& channels, const char* line) {
    // The rest of the line is carried out all the same.
    if (strstr(line, shutdownKeyword) != nullptr) {
        shutDownOnCommand(channels);
    }

    mraa_gpio_write(channels.busyIndicator, 1);
    waitOrStop(channels, busyPauseUs);

    moveCamera(channels, parseTwoDigits(line, cameraPosition));

    int32_t durationUs = parseTwoDigits(line, durationPosition) * durationUnitUs;
    runManoeuvre(channels, fieldAt(line, motionCodePosition), durationUs);

    setHeadlight(channels, fieldAt(line, headlightPosition));
}
