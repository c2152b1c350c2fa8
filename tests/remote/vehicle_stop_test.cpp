// The remote's look at the controller while its command runs, against the controller on the
// simulated board: an end under its command is told once, and never laid on a later command.
#include "vehicle_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "command_queue.h"
#include "program_harness.h"

namespace {

namespace cs = commandsource;

std::string stateOf(cs::CommandQueue& queue, uint64_t id) {
    const cs::QueueSnapshot snapshot = queue.snapshot();
    for (const cs::CommandEntry& entry : snapshot.queue) {
        if (entry.id == id) return cs::stateName(entry.state);
    }
    for (const cs::CommandEntry& entry : snapshot.history) {
        if (entry.id == id) return cs::stateName(entry.state) + (": " + entry.note);
    }
    return "unknown";
}

// The hand-over can tell the end before the remote's look does (a controller started again
// at once): the command that the new controller then runs is its own, not the ended one.
TEST(VehicleStopLookTest, ACommandOfTheControllerStartedAgainIsNotTakenForTheOneThatEnded) {
    ProgramRun first(simProgram());
    first.start();
    ASSERT_TRUE(first.waitUntilReady());
    const int dirFd = open(first.workDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    {
        cs::CommandQueue queue(first.workDir(), [] {});
        remote::VehicleStop stop(dirFd, queue);
        uint64_t ended = 0;
        ASSERT_EQ(queue.add("xxxxxx099xxxxx", 49500000, ended), cs::Admission::queued);
        ASSERT_TRUE(
            first.waitFor([&] { return first.countCalls("mraa_pwm_pulsewidth_us 6 2000") > 0; }));
        stop.poll();  // it runs, with the first controller
        first.sendSignal(SIGKILL);
        first.waitForExit();
        ProgramRun::Options again = simProgramIn(first.workDir());
        ProgramRun second(again);
        second.start();
        ASSERT_TRUE(second.waitFor([&] { return stateOf(queue, ended).rfind("stopped", 0) == 0; }));

        // Five seconds forward, under way when the remote looks next.
        uint64_t next = 0;
        ASSERT_EQ(queue.add("xxxxxx010xxxxx", 5000000, next), cs::Admission::queued);
        ASSERT_TRUE(
            second.waitFor([&] { return second.countCalls("mraa_pwm_pulsewidth_us 6 2000") > 0; }));
        ASSERT_EQ(stateOf(queue, next), "sent");
        EXPECT_FALSE(stop.poll());
        EXPECT_TRUE(second.waitFor([&] {
            stop.poll();
            return stateOf(queue, next) != "sent";
        }));
        EXPECT_EQ(stateOf(queue, next), "done: ");
        EXPECT_FALSE(queue.snapshot().held);

        // An end under that controller's own command is still seen by the look.
        uint64_t last = 0;
        ASSERT_EQ(queue.add("xxxxxx099xxxxx", 49500000, last), cs::Admission::queued);
        ASSERT_TRUE(second.waitFor([&] { return stateOf(queue, last) == "sent"; }));
        stop.poll();
        second.sendSignal(SIGKILL);
        second.waitForExit();
        EXPECT_TRUE(stop.poll());
        EXPECT_EQ(stateOf(queue, last),
                  "stopped: stopped: the controller ended while it ran; it will not run again");
        EXPECT_TRUE(queue.snapshot().held);
    }
    close(dirFd);
}

}  // namespace
