// The recorder's clock on the board: the monotonic clock that its waits use.
#include "board_recorder.h"
#include "monotonic_wait.h"

int64_t recorderNowUs() {
    return monotonicNowNs() / 1000;
}
