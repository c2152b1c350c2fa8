// The one Stop of the vehicle, for every command source: finding the controller that works
// in a directory, making sure it is the controller before signalling it, and the stop mark
// through which every source learns of the Stop.
//
// The controller holds a lock on .k47c1.lock and records there its pid and what it does. A
// process counts as the controller only when it holds that lock, is the pid recorded there,
// runs a controller's executable and works in the directory; it is signalled through a pidfd
// where the kernel has them, so that a pid given to another process meanwhile is never hit.
// Where the file of that name does not lead to it (moved aside, removed, or another
// process's), the controller is looked for among the processes: a controller's executable
// working in the directory, holding the lock on a file that records its own pid. A holder
// of the name that is not the controller is named and never signalled.
// Whoever stops writes the mark .k47c1-stop (the stopped controller's pid, who stopped it and
// the command under way) before the signal; a hand-over that sees a mark newer than its
// command ends, and no command is put in place until a controller other than the stopped one
// is ready. The mark stays; a newer Stop replaces it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace commandsource {

// The signal that asks the controller to stop: SIGUSR1, which it takes like SIGTERM, so
// that its service tells a stop on request from its own stop (SIGTERM) and from a crash.
extern const int stopSignal;

constexpr const char* stopMarkName = ".k47c1-stop";

// What the controller records that it does, as it writes it.
enum class Activity { unknown, starting, idle, command, shutdown, lowBattery };

const char* activityName(Activity activity);

enum class Finding {
    controller,  // verified
    none,        // no process holds the lock
    stranger,    // a holder that is not the controller: never signalled
    unverified,  // another user's process, which this process may not look at or signal
};

struct FoundController {
    Finding finding = Finding::none;
    pid_t pid = -1;
    Activity activity = Activity::unknown;
    std::string message;  // for a user, when it is not the controller
};

// The controller of the directory dirFd, checked as above.
FoundController findController(int dirFd);
// A controller other than this process working in dirFd, found among the processes by what
// it is, whatever became of the file it locks: a controller starting there looks for one.
FoundController findOtherControllerAt(int dirFd);

// The pid of the holder of the flock on the file (device, inode) in a table in the format
// of /proc/locks; -1 when none holds one.
pid_t lockHolderIn(const std::string& locksTable, unsigned deviceMajor, unsigned deviceMinor,
                   unsigned long long inode);

// Which mark a name held: a Stop writes a new file, so another file is another Stop.
struct StopMarkId {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
};

bool operator==(const StopMarkId& a, const StopMarkId& b);
inline bool operator!=(const StopMarkId& a, const StopMarkId& b) {
    return !(a == b);
}

struct StopMark {
    StopMarkId id;
    pid_t pid = -1;    // the controller that was stopped
    std::string by;    // who stopped it
    std::string line;  // the command under way, or empty
};

StopMarkId stopMarkId(int dirFd);
// false when there is none, or it is not a regular file of a sane size.
bool readStopMark(int dirFd, StopMark& mark);

// Whether the vehicle stays stopped by mark: no controller but the stopped one is ready to
// take a command. Once one is, the answer for that mark is remembered.
bool stoppedBy(int dirFd, const StopMark& mark);
// Whether a controller other than pid is ready to take a command: through its start-up.
bool readyAfter(int dirFd, pid_t pid);
// The same for whatever mark is there now; mark is filled with it.
bool stoppedNow(int dirFd, StopMark& mark);

enum class StopOutcome {
    signalled,        // the controller stops; its service starts it again
    stoppedAlready,   // a Stop came before and no controller is ready yet
    nothingUnderWay,  // the controller is idle: nothing to stop
    lowBattery,       // it halts the board for its low battery, with the wheels at 0
    noController,
    notController,  // the lock's holder is not the controller: left alone
    notPermitted,   // another user's controller
    failed,
};

struct StopResult {
    StopOutcome outcome = StopOutcome::failed;
    pid_t pid = -1;
    std::string message;  // for a user
    std::string line;     // the command that was stopped, when known
};

// Stops the vehicle in dirFd for whoever by names: signals the verified controller when a
// command is in place or under way (a ShutDown's blinking included), with the mark written
// first. During the low-battery sequence it signals nothing but writes the mark, so that
// nothing is sent before the board halts.
StopResult stopVehicle(int dirFd, const std::string& by);

// Whether the outcome leaves the vehicle stopped (and every source holding its commands).
bool leavesStopped(StopOutcome outcome);

}  // namespace commandsource
