#include "shell_commands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

void runShellCommand(const char* commandLine) {
    // Our own lines must reach the shared output before the command's.
    fflush(stdout);
    // Not system(): it would ignore SIGINT here while the command runs, and a Ctrl-C then
    // would be lost.
    char shellName[] = "sh";
    char option[] = "-c";
    char* arguments[] = {shellName, option, const_cast<char*>(commandLine), nullptr};
    pid_t shell = 0;
    if (posix_spawn(&shell, "/bin/sh", nullptr, nullptr, arguments, environ) != 0) {
        return;  // as a failed command: nothing changes here
    }
    int status = 0;
    while (waitpid(shell, &status, 0) == -1 && errno == EINTR) {
    }
}
