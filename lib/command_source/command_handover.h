// The one hand-over of a command line to the controller through its working directory,
// shared by every command source.
//
// Under an exclusive lock (flock) on .k47c1-send.lock in the directory, held throughout,
// so that no two sources ever replace each other's command:
//   1. wait until no Commands.txt is pending (and, for one that a sender left when it
//      stopped waiting, until its picture has come);
//   2. remove K47_CommandFree.bmp;
//   3. write the line to a temporary file in the directory and rename it to Commands.txt,
//      so that the controller never sees half a line;
//   4. wait until Commands.txt is gone and K47_CommandFree.bmp has been copied anew.
// A Stop from any source (a new stop mark, controller_stop.h) ends every hand-over of a
// command accepted before it; one accepted while the vehicle is stopped waits until a
// controller is ready again before its command goes in place.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "controller_stop.h"

namespace commandsource {

constexpr const char* lockFileName = ".k47c1-send.lock";

// Beyond the time a command takes, how long the controller may be late with it.
constexpr std::chrono::milliseconds carryOutGrace{10000};

// A command still in place may be under way: the controller keeps the file while it runs
// one. So, counted from when it was put in place, a command is withdrawn no sooner than the
// longest command could have ended, plus the grace.
std::chrono::milliseconds safeWithdrawalDelay();

enum class HandOverOutcome {
    done,
    // Not carried out and never will be: not sent, or sent and withdrawn unread.
    notTaken,
    // Carried out (Commands.txt was taken), but K47_CommandFree.bmp did not come back.
    carriedOutNotFree,
    // Carried out and the controller signalled free, but it could not remove Commands.txt,
    // which is still there.
    carriedOutNotRemoved,
    // Given up because abandon was set; a command already sent stays for the controller.
    abandoned,
    // In place or under way when the vehicle was stopped: it never runs (again).
    stopped,
    // Not sent: the vehicle was stopped while it waited for its turn.
    cancelledByStop,
};

struct HandOverLimits {
    // For the lock and for a pending command to go, from the start.
    std::chrono::milliseconds turn{120000};
    // From the rename until the controller is free again. A command that ends later still
    // gets a moment for its picture to show.
    std::chrono::milliseconds carryOut{120000};
    // A command still in place when carryOut has passed may be under way (the controller
    // keeps the file while it runs): it is withdrawn only once this much, if longer, has
    // passed since it was put in place.
    std::chrono::milliseconds withdrawAfter{0};
};

struct HandOverResult {
    HandOverOutcome outcome;
    std::string message;    // what happened, for a user; empty when done
    bool timedOut = false;  // a wait ran out: the controller did not do its part in time
};

// Hands line (without a line feed) to the controller working in dir. beforeSending, when
// given, is called once the turn is ours, right before Commands.txt goes in place: false
// gives the command up unsent. abandon, when given and set, ends any wait. whenLate, when
// given, is called once if the command is still in place when carryOut has passed, while
// the hand-over goes on waiting up to withdrawAfter. acceptedUnder, when given, is the stop
// mark that was there when the command was accepted (a newer one stops it); otherwise the
// one there now.
HandOverResult handOverCommand(const std::string& dir, const std::string& line,
                               const HandOverLimits& limits,
                               const std::function<bool()>& beforeSending = nullptr,
                               const std::atomic<bool>* abandon = nullptr,
                               const std::function<void()>& whenLate = nullptr,
                               const StopMarkId* acceptedUnder = nullptr);

// The exit status k47c1-send gives for an outcome: 0 done, 1 not carried out, 3 carried
// out but the controller did not finish its part, 4 stopped or cancelled by a Stop.
constexpr int stoppedExitStatus = 4;
int exitStatusOf(HandOverOutcome outcome);

}  // namespace commandsource
