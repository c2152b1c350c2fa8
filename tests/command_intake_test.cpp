/*
 * Checks how readCommandLine fills a caller's buffer from a temporary file: where it stops, how it
 * cuts a long line and which bytes it leaves alone.
 */
#include "command_intake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ReadCase {
    const char* name;
    std::string fileContent;
    std::string expectedLine;
};

std::string readFrom(const std::string& content, CommandsLine& commandsLine) {
    FILE* file = tmpfile();
    fwrite(content.data(), 1, content.size(), file);
    // Goes back to the start, as the stream must be repositioned between writing and reading.
    rewind(file);
    readCommandLine(file, commandsLine);
    fclose(file);
    return std::string(commandsLine);
}

TEST(ReadCommandLineTest, ReadsTheFirstLineWithItsTerminator) {
    // A carriage return ends the line just as a line feed does, and whichever comes first is kept.
    const ReadCase cases[] = {
        {"line feed", "abc\n", "abc\n"},
        {"no line end", "abc", "abc"},
        {"CR LF, then a second line", "abc\r\ndef", "abc\r"},
        {"2000 characters", std::string(2000, 'k'), std::string(999, 'k')},
        {"empty file", "", ""},
        {"only the first of two lines", "first\nsecond\n", "first\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CommandsLine commandsLine;
        // The filler occurs in no row, so an untouched byte can be recognised afterwards.
        memset(commandsLine, '#', sizeof commandsLine);
        EXPECT_EQ(readFrom(testCase.fileContent, commandsLine), testCase.expectedLine);
        // Terminated right after what was read; the rest of the buffer is left as it was.
        size_t length = testCase.expectedLine.size();
        EXPECT_EQ(commandsLine[length], '\0');
        // With 999 characters read, the terminator takes the last byte and none is left to check.
        if (length + 1 < sizeof commandsLine) {
            EXPECT_EQ(commandsLine[length + 1], '#');
        }
    }
}

}  // namespace
