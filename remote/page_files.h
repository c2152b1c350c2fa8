// The page's files (remote/page/), compiled into the program.
#pragma once

#include <cstddef>

namespace remote {

struct PageFile {
    const char* path;  // e.g. "/remote.js"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

extern const PageFile pageFiles[];
extern const size_t pageFileCount;

}  // namespace remote
