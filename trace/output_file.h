// Writing an output whole or not at all.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace tracetool {

// Calls write with a stream on a temporary file beside path, and renames it to path only
// when write returned true and everything reached the disk; otherwise removes it, so that
// path keeps what it held before. An empty path writes to standard output instead.
// On failure says why in error.
bool writeOutput(const std::string& path, const std::function<bool(FILE*)>& write,
                 std::string& error);

}  // namespace tracetool
