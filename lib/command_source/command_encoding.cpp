/*
 * Turns a command request into the fixed-position text line, works out how long the controller
 * needs for it, and parses the text forms of the fields. encodeCommand starts from a line of
 * fillers, checks each field just before writing it, and stops at the first fault through fail.
 * The parsers use the same limits as the encoder, so a value they accept also passes its range
 * checks. No call leaves state behind for the next.
 */
#include "command_encoding.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

// The controller's own timing, so that carryOutTimeUs follows it.
#include "camera_headlight.h"
#include "command_decoding.h"
#include "shutdown_sequences.h"

namespace commandsource {
namespace {

constexpr char filler = 'x';
constexpr int motionPosition = 6;
constexpr int durationPosition = 7;
constexpr int cameraPosition = 11;
constexpr int headlightPosition = 13;
constexpr int lineLength = 14;
constexpr const char* shutdownKeyword = "ShutDown";

// Kept to single digits, because parseDigitOrKeep compares one character. The error messages spell
// these limits out as text and must be changed along with them.
constexpr int minCamera = 4;
constexpr int maxCamera = 6;
constexpr int maxHeadlight = 4;

// Gives a pointer into the static table, or null for a value that has no row. Motion::none has a
// row, so it is found like the others.
const MotionRow* findMotion(Motion motion) {
    for (const MotionRow& row : motionTable) {
        if (row.motion == motion) return &row;
    }
    return nullptr;
}

// Half-seconds for seconds, or -1 when it is out of range or not a multiple of 0.5.
int halfSecondsOf(double seconds) {
    // The limit of 49.5 s comes to 99 half-seconds, the most that two digits can hold.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxSeconds) return -1;
    double halves = seconds * 2;
    // Doubling a double is exact here, so no tolerance is needed: 1.5 gives 3 and passes, 1.3
    // gives 2.6 and is refused.
    if (halves != std::floor(halves)) return -1;
    return int(halves);
}

// Needs a value from 0 to 99 and two characters at position; 7 is written as "07".
void putTwoDigits(std::string& line, int position, int value) {
    line[size_t(position)] = char('0' + value / 10);
    line[size_t(position) + 1] = char('0' + value % 10);
}

bool fail(std::string& error, const std::string& message) {
    error = message;
    return false;
}

}  // namespace

// On false, line may already hold some fields, such as the motion when the camera is at fault, so
// it is only usable after true.
bool encodeCommand(const CommandRequest& request, std::string& line, std::string& error) {
    const MotionRow* motion = findMotion(request.motion);
    if (motion == nullptr) return fail(error, "motion: unknown");
    // These test whether a value was given, not what it is: headlight level 0 counts as a request.
    // Seconds count too, so that seconds alone reach their own message below.
    bool asksForMore = request.motion != Motion::none || request.seconds ||
                       request.cameraPosition || request.headlightLevel;
    if (request.shutdown) {
        if (asksForMore) {
            return fail(error,
                        "shutdown: cannot be combined with a motion, seconds, camera or "
                        "headlight");
        }
        line = std::string(lineLength, filler) + shutdownKeyword;
        return true;
    }
    if (!asksForMore) {
        return fail(error,
                    "command: asks for nothing; give a motion, camera, headlight or "
                    "shutdown");
    }

    line.assign(lineLength, filler);
    if (request.motion != Motion::none) {
        // Forward for 1.5 s gives 3 half-seconds and the line "xxxxxx003xxxxx".
        int halfSeconds = halfSecondsOf(request.seconds.value_or(defaultSeconds));
        if (halfSeconds < 0) return fail(error, "seconds: must be 0 to 49.5 in steps of 0.5");
        line[motionPosition] = motion->code;
        putTwoDigits(line, durationPosition, halfSeconds);
    } else if (request.seconds) {
        return fail(error, "seconds: given without a motion");
    }
    if (request.cameraPosition) {
        int position = *request.cameraPosition;
        if (position < minCamera || position > maxCamera) {
            return fail(error, "camera: must be keep, 4, 5 or 6");
        }
        putTwoDigits(line, cameraPosition, position);
    }
    if (request.headlightLevel) {
        int level = *request.headlightLevel;
        if (level < 0 || level > maxHeadlight) {
            return fail(error, "headlight: must be keep or 0 to 4");
        }
        line[headlightPosition] = char('0' + level);
    }
    return true;
}

// Adds up the parts as if they ran one after another. A duration that encodeCommand would refuse
// adds nothing here instead of failing.
int64_t carryOutTimeUs(const CommandRequest& request) {
    int64_t timeUs = busyPauseUs;
    if (request.shutdown) timeUs += commandShutdownBlinks * 2 * blinkHalfPeriodUs;
    if (request.cameraPosition) timeUs += cameraHoldUs;
    if (request.motion != Motion::none) {
        int halfSeconds = halfSecondsOf(request.seconds.value_or(defaultSeconds));
        if (halfSeconds > 0) timeUs += int64_t{halfSeconds} * durationUnitUs;
    }
    return timeUs;
}

// Filled in directly, since encodeCommand refuses this mix. Any motion but none would give the
// same time.
int64_t longestCarryOutTimeUs() {
    CommandRequest longest;
    longest.motion = Motion::forward;
    longest.seconds = maxSeconds;
    longest.cameraPosition = maxCamera;
    longest.shutdown = true;
    return carryOutTimeUs(longest);
}

bool parseMotion(const std::string& text, Motion& motion, std::string& error) {
    for (const MotionRow& row : motionTable) {
        if (text == row.name) {
            motion = row.motion;
            return true;
        }
    }
    std::string names;
    for (const MotionRow& row : motionTable) {
        names += names.empty() ? "" : ", ";
        names += row.name;
    }
    return fail(error, "motion: '" + text + "' is not one of " + names);
}

bool parseSeconds(const std::string& text, double& seconds, std::string& error) {
    // strtod sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse good text.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because end then already points at the terminator. Trailing
    // characters, as in "2s", leave end short of it. "nan" and "inf" do parse, and halfSecondsOf
    // refuses them.
    if (text.empty() || *end != '\0' || errno != 0 || halfSecondsOf(value) < 0) {
        return fail(error, "seconds: '" + text + "' is not 0 to 49.5 in steps of 0.5");
    }
    seconds = value;
    return true;
}

namespace {

// A single digit from low to high, or "keep".
bool parseDigitOrKeep(const std::string& text, int low, int high, Optional<int>& value) {
    if (text == "keep") {
        value.reset();
        return true;
    }
    // Exactly one character, so "05" is refused although the encoder writes the camera that way.
    // On false, value keeps what it had.
    if (text.size() != 1 || text[0] < char('0' + low) || text[0] > char('0' + high)) {
        return false;
    }
    value = text[0] - '0';
    return true;
}

}  // namespace

bool parseCamera(const std::string& text, Optional<int>& position, std::string& error) {
    if (parseDigitOrKeep(text, minCamera, maxCamera, position)) return true;
    return fail(error, "camera: '" + text + "' is not keep, 4, 5 or 6");
}

bool parseHeadlight(const std::string& text, Optional<int>& level, std::string& error) {
    if (parseDigitOrKeep(text, 0, maxHeadlight, level)) return true;
    return fail(error, "headlight: '" + text + "' is not keep or 0 to 4");
}

const char* motionName(Motion motion) {
    const MotionRow* row = findMotion(motion);
    return row != nullptr ? row->name : "unknown";
}

}  // namespace commandsource
