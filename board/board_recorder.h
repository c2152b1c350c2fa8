// The board's flight recorder (board_recorder.cpp): the clock that times its lines.
#pragma once

#include <cstdint>

// Microseconds of the board's monotonic clock; the simulated board gives its virtual clock
// when the recorder is linked in front of it.
int64_t recorderNowUs();
