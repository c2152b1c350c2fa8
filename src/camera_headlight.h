// The camera servo's three positions and the headlight's five levels.
#pragma once

#include "board_channels.h"

constexpr int64_t cameraHoldUs = 1500000;

// Turns the camera to position 4, 5 or 6, holds it for 1.5 s and releases the servo.
// Any other position does nothing and prints nothing.
void moveCamera(const BoardChannels& channels, long cameraPosition);

// Sets the headlight to level '0' to '4', which it keeps until the next level or a
// warning blink. Any other character leaves it as it is and prints nothing.
void setHeadlight(const BoardChannels& channels, char level);
