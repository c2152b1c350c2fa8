// The waits' real-time sleep, shared by the board and the simulated board.
#include "../board/monotonic_wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform.h"

namespace {

TEST(MonotonicWaitTest, EndsNoEarlierThanItsDeadlineEvenAfterEarlierWaits) {
    // Each deadline on its own: an expiry left over from the one before must not end the
    // next one early.
    for (int64_t durationNs :
         {int64_t{0}, int64_t{2000000}, int64_t{-5}, int64_t{30000000}, int64_t{1000000}}) {
        SCOPED_TRACE(durationNs);
        int64_t deadlineNs = monotonicNowNs() + durationNs;
        sleepUntilNs(deadlineNs);
        EXPECT_GE(monotonicNowNs(), deadlineNs);
    }
}

TEST(MonotonicWaitTest, AStopAlreadyRecordedEndsItAtOnce) {
    stopSignal = SIGTERM;
    int64_t startNs = monotonicNowNs();
    sleepUntilNs(startNs + int64_t{60} * 1000000000);
    stopSignal = 0;
    EXPECT_LT(monotonicNowNs() - startNs, int64_t{10} * 1000000000);
}

}  // namespace
