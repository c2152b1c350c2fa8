#include "command_intake.h"

#include <unistd.h>

#include "K47C1.h"
#include "command_decoding.h"
#include "shell_commands.h"

namespace {
constexpr const char* commandFileName = "Commands.txt";
}

void readCommandLine(FILE* file, CommandsLine& commandsLine) {
    char readCharacter = 0;
    int count = 0;
    commandsLine[0] = '\0';
    // The terminator is tested after it has been stored, so it stays in the line.
    while (!feof(file) && readCharacter != '\r' && readCharacter != '\n' &&
           count < commandsLineSize - 1) {
        if (fread(&readCharacter, 1, 1, file) != 1) {
            break;
        }
        commandsLine[count] = readCharacter;
        commandsLine[count + 1] = '\0';
        ++count;
    }
}

void takeCommand(const BoardChannels& channels, CommandsLine& commandsLine) {
    // The command source owns a file we may not write; it is left alone.
    if (access(commandFileName, W_OK) == -1) {
        return;
    }
    FILE* file = fopen(commandFileName, "r");
    if (file == nullptr) {
        printf("Can't open Commands.txt!\n");
        run = 0;
    } else {
        readCommandLine(file, commandsLine);
        fclose(file);
        printf("commandsLine='%s'\n", commandsLine);
        executeCommandLine(channels, commandsLine);
    }
    runShellCommand(removeCommandFileCommand);
    runShellCommand(copyCompletionPictureCommand);
    mraa_gpio_write(channels.busyIndicator, 0);
}
