#include "K47C1.h"

#include <cstdio>

#include "battery_monitor.h"
#include "platform.h"
#include "safe_stop.h"
#include "shell_commands.h"

int run = 1;

void runLoopPass(const BoardChannels& channels, CommandsLine& commandsLine,
                 int64_t& lastBatteryCheck) {
    stopIfSignalled(channels);
    takeCommand(channels, commandsLine);
    // Timed from the end of the previous check, its low-battery sequence included.
    if (readMonotonicSeconds() - lastBatteryCheck > batteryCheckIntervalS) {
        checkBattery(channels, commandsLine);
        lastBatteryCheck = readMonotonicSeconds();
    }
}

int main() {
    // Standard output goes to a pipe or a log: every line must be out before the board
    // halts, and in order with what the shell commands print.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installStopHandlers();

    // Battery checks are timed from before the channels are opened.
    int64_t lastBatteryCheck = readMonotonicSeconds();
    BoardChannels channels = openBoardChannels();
    runShellCommand(removeCommandFileCommand);

    CommandsLine commandsLine{};
    // No pause between passes: a new command file is noticed within one access test.
    while (run) {
        runLoopPass(channels, commandsLine, lastBatteryCheck);
    }
    return 0;
}
