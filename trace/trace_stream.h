// Reading a trace one record at a time, so that a trace of any length is read in the
// memory of one line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board_trace.h"

namespace tracetool {

// Gives each record of the traces at paths, read in order as one run, to each, with the
// checks and messages of boardtrace::readFiles: a missing file, no record at all, a
// malformed line or a time that goes backwards, within a file or from the file before,
// gives false and says why in error (records before it have been given).
bool readTraceEach(const std::vector<std::string>& paths,
                   const std::function<void(const boardtrace::Record&)>& each, std::string& error);

}  // namespace tracetool
