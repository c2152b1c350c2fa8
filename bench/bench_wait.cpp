// How far the board program's waits overshoot: waitMicroseconds from the board seam
// (board/, linked as the board program links it) beside plain usleep, over the same
// durations, the two taken in turn so that a busy moment of the host falls on both.
//
//   bench-wait DURATION_US:ROUNDS...
//
// Prints "seam-DURATION_US US" and "usleep-DURATION_US US" for each round, in microseconds
// of overshoot. It installs no stop handlers and never halts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_clock.h"
#include "platform.h"

namespace {

struct WaitCase {
    int64_t durationUs;
    int rounds;
};

bool parseWaitCase(const char* text, WaitCase& waitCase) {
    char* end = nullptr;
    long long durationUs = strtoll(text, &end, 10);
    if (end == text || *end != ':' || durationUs <= 0 || durationUs > 60000000) return false;
    const char* roundsText = end + 1;
    long rounds = strtol(roundsText, &end, 10);
    if (end == roundsText || *end != '\0' || rounds <= 0 || rounds > 100000) return false;
    waitCase = {durationUs, int(rounds)};
    return true;
}

template <typename Wait>
double overshootUs(Wait wait, int64_t durationUs) {
    int64_t startNs = monotonicNowNs();
    wait(durationUs);
    return double(monotonicNowNs() - startNs) / 1000.0 - double(durationUs);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<WaitCase> cases;
    for (int i = 1; i < argc; ++i) {
        WaitCase waitCase{};
        if (!parseWaitCase(argv[i], waitCase)) {
            fprintf(stderr, "usage: bench-wait DURATION_US:ROUNDS...\n");
            return 2;
        }
        cases.push_back(waitCase);
    }
    if (cases.empty()) {
        fprintf(stderr, "usage: bench-wait DURATION_US:ROUNDS...\n");
        return 2;
    }
    for (const WaitCase& waitCase : cases) {
        long long durationUs = waitCase.durationUs;
        for (int round = 0; round < waitCase.rounds; ++round) {
            printf("seam-%lld %.1f\n", durationUs, overshootUs(waitMicroseconds, durationUs));
            printf("usleep-%lld %.1f\n", durationUs,
                   overshootUs([](int64_t us) { usleep(useconds_t(us)); }, durationUs));
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
