// What every program of the vehicle says of itself: the one version of them all and of the
// board bundle, and the answers to --help and --version of a program that takes no other
// arguments. Header-only, so that the board's build needs nothing more for it.
#pragma once

#include <cstdio>
#include <cstring>

namespace programinfo {

// The version of every program; scripts/build-board.sh reads it from this line.
constexpr const char version[] = "0.9.0";

// The status of a program's bad usage, an unknown option among them.
constexpr int usageStatus = 2;

// The program's name as it was started: the last part of argv[0].
inline const char* nameOf(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    return slash == nullptr ? argv0 : slash + 1;
}

// Prints "NAME VERSION" on standard output.
inline void printVersion(const char* name) {
    printf("%s %s\n", name, version);
}

// For a program that takes no arguments. With none, returns -1: go on. Otherwise answers
// --help with usage on standard output and --version, both with status 0, and anything
// else with usage on standard error and usageStatus; returns that status.
inline int answerArguments(int argc, char** argv, const char* usage) {
    if (argc <= 1) return -1;
    const char* name = nameOf(argv[0]);
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printVersion(name);
        return 0;
    }
    fprintf(stderr, "%s: takes no arguments, not '%s'\n%s", name, argv[1], usage);
    return usageStatus;
}

}  // namespace programinfo
