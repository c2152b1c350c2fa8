// Jobs handed to the system shell: removing the command file, copying the completion
// picture, writing the battery file (and, on the board, halting it).
#pragma once

constexpr const char* removeCommandFileCommand = "rm Commands.txt";
constexpr const char* copyCompletionPictureCommand = "cp IndicationPicture.bmp K47_CommandFree.bmp";

// Runs commandLine with the system shell in the working directory and returns when it has
// finished. Its exit status is ignored; its output and errors go to ours unchanged.
void runShellCommand(const char* commandLine);
