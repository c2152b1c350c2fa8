// The jobs on the working directory's files and the system that the controller does
// beside driving the board: removing a stale command file and halting the board through
// the system shell, and publishing "K47_CommandFree.bmp" and "Battery.txt".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr const char* removeCommandFileCommand = "rm Commands.txt";
constexpr const char* completionPictureSource = "IndicationPicture.bmp";
constexpr const char* completionPictureName = "K47_CommandFree.bmp";

// Nothing in the working directory may stand in for the utilities the commands name.
constexpr const char* shellCommandPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int64_t shellCommandTimeoutUs = 10000000;

// Runs commandLine with /bin/sh in the working directory and returns when it has finished.
// It runs with the fixed PATH, the default signal dispositions and in a process group of
// its own; its exit status is ignored, its output and errors go to ours unchanged. Still
// running after timeoutUs, it is ended with its group and named on standard error; a
// termination signal ends it at once (and one already received keeps it from starting).
// A command that cannot be started is named on standard error.
void runShellCommand(const char* commandLine, int64_t timeoutUs = shellCommandTimeoutUs);

// "a symbolic link", "a FIFO", ...: what a file that is not a regular one is.
const char* fileKindName(mode_t mode);

// Rewrites name as a regular file holding length bytes: written under a temporary name
// beside it and renamed, so that a reader never sees half of it and nothing is ever written
// through a symbolic link or into an existing file. When name is anything but a regular
// file, it is left alone and named on standard error. Returns whether it was written.
bool publishFile(const char* name, const char* bytes, size_t length);

// Publishes a copy of sourceName as name, the same way. The source must be a regular file
// with no other name, not reached through a symbolic link; anything else is named on
// standard error and name keeps its earlier content.
bool publishCopy(const char* sourceName, const char* name);

// At start-up: removes the temporary files that a publication cut short (a kill during the
// picture's copy) left beside name: only regular files of the controller's own user named
// ".<name>.XXXXXX" as publishFile makes them, never through a symbolic link.
void removeStalePublicationTemporaries(const char* name);
