// What the controller does between its passes while idle. By default it spins: the next
// pass comes at once, so that a new command file is noticed within one access test. With
// K47C1_IDLE=wait it sleeps in the kernel instead, until the command file may have come,
// the next battery check is due or a stop signal arrives, and gives the core to the
// other programs of the board.
#pragma once

#include <cstdint>

enum class IdleMode { spin, wait };

constexpr const char* idleModeVariable = "K47C1_IDLE";

// The mode that K47C1_IDLE names: "spin" (or unset, or empty) or "wait". Any other value is
// named on standard error and ends the process with status 2.
IdleMode readIdleMode();

// Sets up the wait: returns the mode to idle in, the spin where no watch of the working
// directory can be set for the command file, which it then names on standard error.
// Called before the first pass, so that a command file that comes after it is not missed.
IdleMode startIdling(IdleMode mode);

// Between two passes: in the spin returns at once; in the wait sleeps until the command file
// may have come, until the next battery check after lastBatteryCheck (monotonic whole
// seconds) is due, or until a stop signal, whichever comes first. A watch that is lost (more
// changes than it keeps, the directory gone) turns mode into the spin, said once on
// standard error.
void idleUntilNextPass(IdleMode& mode, int64_t lastBatteryCheck);
