// Reading a file that holds a secret (a token, a password), as ssh reads a private key:
// never through a symbolic link, a regular file only, owned by this user and private to
// it. Messages name the file, never what it holds.
#pragma once

#include <string>

namespace secretfile {

enum class SecretRead {
    read,
    missing,  // there is no such file; error says so
    refused,  // error says why
};

// Reads all of path into content, which must not be longer than maxBytes. A file that
// group or others may read or write, one of another user's, a link, a FIFO or a device
// is refused, and so is one longer than maxBytes.
SecretRead readSecretFile(const std::string& path, size_t maxBytes, std::string& content,
                          std::string& error);

}  // namespace secretfile
