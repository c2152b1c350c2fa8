#include "battery_monitor.h"

#include <cstdio>
#include <cstring>

#include "shell_commands.h"
#include "shutdown_sequences.h"

void checkBattery(const BoardChannels& channels, CommandsLine& commandsLine) {
    // A failed read (-1) is taken as it is: it counts as low and halts the board.
    float batteryStatus = float(mraa_aio_read(channels.batterySense));
    printf("batteryStatus=%3.5lf\n", double(batteryStatus));

    // One text line and an empty one, as an echo of the line with its line feed writes it.
    snprintf(commandsLine, sizeof commandsLine, "Battery = % 5.0lf/% 6.0lf\n\n",
             double(batteryStatus), double(batteryLowThreshold));
    publishFile(batteryFileName, commandsLine, strlen(commandsLine));

    if (batteryStatus <= batteryLowThreshold) {
        shutDownOnLowBattery(channels);
    }
}
