#include "battery_monitor.h"

#include <cstdio>

#include "shell_commands.h"
#include "shutdown_sequences.h"

void checkBattery(const BoardChannels& channels, CommandsLine& commandsLine) {
    // A failed read (-1) is taken as it is: it counts as low and halts the board.
    float batteryStatus = float(mraa_aio_read(channels.batterySense));
    printf("batteryStatus=%3.5lf\n", double(batteryStatus));

    // The line feed inside the quotes reaches echo as part of its text.
    snprintf(commandsLine, sizeof commandsLine,
             "echo \"Battery = % 5.0lf/% 6.0lf\n\" > Battery.txt", double(batteryStatus),
             double(batteryLowThreshold));
    runShellCommand(commandsLine);

    if (batteryStatus <= batteryLowThreshold) {
        shutDownOnLowBattery(channels);
    }
}
