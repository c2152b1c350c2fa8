// Taking one command from "Commands.txt": detect, read the first line, echo it, execute
// it, then consume the file and signal that the controller is free again.
//
// The directory is shared with command sources that may run as other users: only a
// regular file with no other name, reached without a symbolic link, is a command (one that
// keeps a second name for more than a moment is refused); the file taken is removed
// only while it is still that file, and a file that was carried out is never carried out
// again, even when it cannot be removed.
#pragma once

#include <cstdio>

#include "board_channels.h"

constexpr const char* commandFileName = "Commands.txt";

constexpr int commandsLineSize = 1000;
// The last line read, NUL-terminated, at most commandsLineSize - 1 characters. It is not
// cleared between commands, and the battery monitor formats its text in it too.
using CommandsLine = char[commandsLineSize];

// Reads the first line of file into commandsLine, keeping the CR or LF that ends it.
// A longer line is cut after its 999th character.
void readCommandLine(FILE* file, CommandsLine& commandsLine);

// One intake pass; returns at once when no writable "Commands.txt" is present.
// Clears run when a present command file cannot be opened.
void takeCommand(const BoardChannels& channels, CommandsLine& commandsLine);

// Whether the last intake pass left a regular command file untaken only because it still has
// a second name, within the grace for one: it is taken once the other name is gone, which
// nothing in the working directory need announce (that name may be in another directory).
bool commandFileAwaitsOneName();

// Removes "Commands.txt" if it is still the file this pass took (a newer one, dropped by a
// source that did not wait, stays for a later pass). Only the first call of a pass acts.
void removeTakenCommandFile();

// At start-up: removes a command file left from an earlier run with "rm Commands.txt"; one
// that cannot be removed is never taken. One that no controller took is set aside first as
// unreadCommandFileName instead, so that its source can tell that it did not run.
void removeStaleCommandFile();

// Where a command removed unread goes (one that could not be opened, or one found at
// start-up that no controller took), in place of the one set aside before. A command
// source that finds its own file there knows that it was not carried out.
constexpr const char* unreadCommandFileName = ".Commands.txt.unread";

// Which command was taken is recorded in fd (the directory's lock file, held while the
// controller runs), so that the next start-up can tell a command that was under way when
// the controller ended from one that nobody read.
void keepTakenCommandRecord(int fd);

// What the controller is doing, recorded beside its pid in the same file, so that whoever
// stops the vehicle can tell the controller from another holder of a file of that name, and
// what it would cut short. The record is one fixed-width line, "%10ld %-8s\n", at
// controllerRecordOffset.
enum class ControllerActivity { starting, idle, command, shutdown, lowBattery };
constexpr long controllerRecordOffset = 128;
void recordControllerActivity(ControllerActivity activity);
