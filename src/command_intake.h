// Taking one command from "Commands.txt": detect, read the first line, echo it, execute
// it, then consume the file and signal that the controller is free again.
#pragma once

#include <cstdio>

#include "board_channels.h"

constexpr int commandsLineSize = 1000;
// The last line read, NUL-terminated, at most commandsLineSize - 1 characters. It is not
// cleared between commands, and the battery monitor formats its shell command in it too.
using CommandsLine = char[commandsLineSize];

// Reads the first line of file into commandsLine, keeping the CR or LF that ends it.
// A longer line is cut after its 999th character.
void readCommandLine(FILE* file, CommandsLine& commandsLine);

// One intake pass; returns at once when no writable "Commands.txt" is present.
// Clears run when a present command file cannot be opened.
void takeCommand(const BoardChannels& channels, CommandsLine& commandsLine);
