/*
 * Reads text traces line by line and hands over parsed records as they arrive, reusing one line
 * buffer and one record. The latest time is carried from file to file, so the order check spans
 * the whole run. The first failure stops reading, after earlier records have already reached the
 * callback.
 */
#include "trace_stream.h"

#include <cstdio>
#include <cstdlib>

namespace tracetool {

namespace {

// One file's records, whose times must continue from lastUs, the latest time before it.
bool readOneTraceEach(const std::string& path,
                      const std::function<void(const boardtrace::Record&)>& each, int64_t& lastUs,
                      std::string& error) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        error = path + ": cannot be read";
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    std::string line;
    boardtrace::Record record;
    int lineNumber = 0;
    bool good = true;
    // getline reuses and grows one buffer, freed once after the loop; testing good first stops
    // before another line is read.
    for (ssize_t length; good && (length = getline(&buffer, &capacity, file)) >= 0;) {
        ++lineNumber;
        line.assign(buffer, size_t(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::string why;
        if (!boardtrace::parseLine(line, record, why)) {
            error = path + ":" + std::to_string(lineNumber) + ": " + why;
            // Equal times pass, since several records may share one moment.
            good = false;
        } else if (record.timeUs < lastUs) {
            error = path + ":" + std::to_string(lineNumber) + ": time goes backwards";
            if (lineNumber == 1) error += " from the file before (a run of another boot?)";
            good = false;
        } else {
            record.lineNumber = lineNumber;
            lastUs = record.timeUs;
            each(record);
        }
    }
    // getline returns a negative length both at the end of the file and on an error, so ferror
    // tells them apart.
    if (good && ferror(file)) {
        error = path + ": read error";
        good = false;
    }
    free(buffer);
    fclose(file);
    return good;
}

}  // namespace

bool readTraceEach(const std::vector<std::string>& paths,
                   const std::function<void(const boardtrace::Record&)>& each, std::string& error) {
    // Below zero, so a run whose first record is at 0 passes the order check.
    int64_t lastUs = -1;
    bool any = false;
    auto counted = [&](const boardtrace::Record& record) {
        any = true;
        each(record);
    };
    for (const std::string& path : paths) {
        if (!readOneTraceEach(path, counted, lastUs, error)) return false;
    }
    if (!any) {
        error = paths.size() == 1 ? paths.front() + ": the trace is empty" : "the traces are empty";
        return false;
    }
    return true;
}

}  // namespace tracetool
