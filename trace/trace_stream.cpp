#include "trace_stream.h"

#include <cstdio>
#include <cstdlib>

namespace tracetool {

bool readTraceEach(const std::string& path,
                   const std::function<void(const boardtrace::Record&)>& each, std::string& error) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        error = path + ": cannot be read";
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    std::string line;
    boardtrace::Record record;
    int64_t lastUs = -1;
    int lineNumber = 0;
    bool good = true;
    for (ssize_t length; good && (length = getline(&buffer, &capacity, file)) >= 0;) {
        ++lineNumber;
        line.assign(buffer, size_t(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::string why;
        if (!boardtrace::parseLine(line, record, why)) {
            error = path + ":" + std::to_string(lineNumber) + ": " + why;
            good = false;
        } else if (record.timeUs < lastUs) {
            error = path + ":" + std::to_string(lineNumber) + ": time goes backwards";
            good = false;
        } else {
            record.lineNumber = lineNumber;
            lastUs = record.timeUs;
            each(record);
        }
    }
    if (good && ferror(file)) {
        error = path + ": read error";
        good = false;
    }
    free(buffer);
    fclose(file);
    if (good && lineNumber == 0) {
        error = path + ": the trace is empty";
        good = false;
    }
    return good;
}

}  // namespace tracetool
