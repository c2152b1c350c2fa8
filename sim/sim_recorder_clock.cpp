// The board's recorder linked in front of the simulated board times its lines by the
// simulated board's virtual clock, as the simulated board's own trace does.
#include "../board/board_recorder.h"
#include "sim_board.h"

int64_t recorderNowUs() {
    return simNowUs();
}
