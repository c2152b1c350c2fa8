// Reading a trace one record at a time, so that a trace of any length is read in the
// memory of one line.
#pragma once

#include <functional>
#include <string>

#include "board_trace.h"

namespace tracetool {

// Gives each record of the trace at path to each, in order, with the checks and messages
// of boardtrace::readFile: a missing or empty file, a malformed line or a time that goes
// backwards gives false and says why in error (records before it have been given).
bool readTraceEach(const std::string& path,
                   const std::function<void(const boardtrace::Record&)>& each, std::string& error);

}  // namespace tracetool
