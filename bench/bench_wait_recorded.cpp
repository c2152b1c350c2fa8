// What the board's recorder adds to the controller's waits: each round a libmraa call (to
// a stand-in for the library, so that only the recorder's share counts) and then the
// board seam's waitMicroseconds, timed together, as a manoeuvre sets a width and waits.
// With K47C1_TRACE set the call is recorded; without it, it goes straight through.
//
//   bench-wait-recorded NAME DURATION_US:ROUNDS...
//
// Prints "NAME-DURATION_US US" for each round, in microseconds of overshoot.
#include <mraa/pwm.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "platform.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench-wait-recorded NAME DURATION_US:ROUNDS...\n");
        return 2;
    }
    mraa_pwm_context wheel = mraa_pwm_init(6);
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        long long durationUs = strtoll(argv[i], &end, 10);
        long rounds = *end == ':' ? strtol(end + 1, &end, 10) : 0;
        if (durationUs <= 0 || durationUs > 60000000 || rounds <= 0 || *end != '\0') {
            fprintf(stderr, "usage: bench-wait-recorded NAME DURATION_US:ROUNDS...\n");
            return 2;
        }
        for (long round = 0; round < rounds; ++round) {
            int64_t startNs = monotonicNowNs();
            mraa_pwm_pulsewidth_us(wheel, round % 2 == 0 ? 2000 : 1500);
            waitMicroseconds(durationUs);
            printf("%s-%lld %.1f\n", argv[1], durationUs,
                   double(monotonicNowNs() - startNs) / 1000.0 - double(durationUs));
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
