// The one command encoder: what a user asks for, written as the fixed-position line that
// the controller reads.
//
//   position  0-5  'x'               9-10  'x'
//             6    motion code       11-12 camera position, two digits
//             7-8  half-seconds      13    headlight level
//   then "ShutDown" for a shutdown, alone.
//
// A field that is not asked for is 'x', which the controller reads as no change.
#pragma once

#include <cstdint>
#include <string>

#include "optional_field.h"

namespace commandsource {

enum class Motion {
    none,
    forward,
    backward,
    turnLeft,
    turnRight,
    frontLeft,
    frontRight,
    backLeft,
    backRight,
};

// One row per motion: the name users and the API give it, the code the controller reads.
struct MotionRow {
    Motion motion;
    const char* name;
    char code;  // 'x' for none
};
constexpr MotionRow motionTable[] = {
    {Motion::none, "none", 'x'},
    {Motion::forward, "forward", '0'},
    {Motion::backward, "backward", '3'},
    {Motion::turnLeft, "turn-left", '6'},
    {Motion::turnRight, "turn-right", '7'},
    {Motion::frontLeft, "front-left", '1'},
    {Motion::frontRight, "front-right", '2'},
    {Motion::backLeft, "back-left", '4'},
    {Motion::backRight, "back-right", '5'},
};

constexpr double maxSeconds = 49.5;
constexpr double defaultSeconds = 1;

struct CommandRequest {
    Motion motion = Motion::none;
    Optional<double> seconds;      // with a motion only; defaultSeconds when left out
    Optional<int> cameraPosition;  // 4, 5 or 6; left out: the camera stays
    Optional<int> headlightLevel;  // 0 to 4; left out: the headlight stays
    bool shutdown = false;         // blink, then halt the board; nothing else with it
};

// Writes request's line (without a line feed). A request that cannot be encoded gives false
// and a message that starts with the name of the field at fault ("seconds: ...").
bool encodeCommand(const CommandRequest& request, std::string& line, std::string& error);

// The longest time the controller takes to carry out request, in microseconds of its own
// clock: the busy pause, the camera's hold, the manoeuvre, the shutdown's blinking.
int64_t carryOutTimeUs(const CommandRequest& request);

// The longest time any command line can take, raw lines that ask for a shutdown and a
// camera move and the longest manoeuvre at once included.
int64_t longestCarryOutTimeUs();

// Text forms, as k47c1-send's options take them; each error names its field.
bool parseMotion(const std::string& text, Motion& motion, std::string& error);
bool parseSeconds(const std::string& text, double& seconds, std::string& error);
// "keep" leaves the value out.
bool parseCamera(const std::string& text, Optional<int>& position, std::string& error);
bool parseHeadlight(const std::string& text, Optional<int>& level, std::string& error);

const char* motionName(Motion motion);

}  // namespace commandsource
