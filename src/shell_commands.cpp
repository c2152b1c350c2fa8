#include "shell_commands.h"

#include <cstdio>
#include <cstdlib>

void runShellCommand(const char* commandLine) {
    // Our own lines must reach the shared output before the command's.
    fflush(stdout);
    if (system(commandLine) != 0) {
        // A failed command changes nothing here: the shell has said why on standard error.
    }
}
