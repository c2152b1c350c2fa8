// Reading a secret file: only a regular file of our own, private to us, reached without a
// link, and no longer than asked for; never a word of what it holds in a message.
#include "secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "temporary_directory.h"

namespace {

using secretfile::SecretRead;

// Searched for in each error message below, so it has to be a text that no message would hold by
// chance.
constexpr const char* secret = "hunter2-is-the-password";

// The mode is set by chmod because the one a stream creates is narrowed by the umask, and 0602 or
// 0640 must come out exactly. The content is 24 bytes with its newline, well under the limit of
// 64.
void writeSecret(const std::string& path, mode_t mode) {
    std::ofstream(path) << secret << "\n";
    chmod(path.c_str(), mode);
}

TEST(SecretFileTest, ReadsOnlyAPrivateRegularFileOfItsOwn) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        SecretRead expected;
        const char* message;  // part of the error
    };
    const Case cases[] = {
        {"mode 0600", [](const std::string& path) { writeSecret(path, 0600); }, SecretRead::read,
         ""},
        {"mode 0400", [](const std::string& path) { writeSecret(path, 0400); }, SecretRead::read,
         ""},
        {"missing", [](const std::string&) {}, SecretRead::missing, "cannot open"},
        {"readable by the group", [](const std::string& path) { writeSecret(path, 0640); },
         SecretRead::refused, "may be read or written by group or others (mode 0640)"},
        {"writable by others", [](const std::string& path) { writeSecret(path, 0602); },
         SecretRead::refused, "chmod 600"},
        {"a link to a private file",
         [](const std::string& path) {
             writeSecret(path + ".real", 0600);
             ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         SecretRead::refused, "symbolic link"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         SecretRead::refused, "not a regular file"},
        {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
         SecretRead::refused, "not a regular file"},
        {"longer than asked for",
         [](const std::string& path) {
             // One byte over the limit of 64 that the loop below passes.
             std::ofstream(path) << std::string(65, 'x');
             chmod(path.c_str(), 0600);
         },
         SecretRead::refused, "longer than 64 bytes"},
    };
    for (const Case& c : cases) {
        // A new directory for each case: "missing" really finds nothing, and no link, FIFO or
        // directory is in the way of the next.
        TemporaryDirectory dir("k47c1-secret");
        const std::string path = dir.path("secret");
        // A failed ASSERT inside make leaves only the lambda; the case then goes on with whatever
        // was made.
        c.make(path);
        std::string content;
        std::string error;
        EXPECT_EQ(secretfile::readSecretFile(path, 64, content, error), c.expected) << c.what;
        // An empty message is found at position 0 in any text, so the two cases that succeed ask
        // nothing of error here.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << c.what;
        // A refused file must leave content empty, even the one that is merely too long: no first
        // 64 bytes are handed out.
        EXPECT_EQ(content, c.expected == SecretRead::read ? std::string(secret) + "\n" : "")
            << c.what;
    }
}

TEST(SecretFileTest, RefusesAnotherUsersFile) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TemporaryDirectory dir("k47c1-secret");
    const std::string path = dir.path("secret");
    writeSecret(path, 0600);
    // The mode stays 0600 and root can open the file regardless, so the owner is the only ground
    // left for the refusal.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string content;
    std::string error;
    EXPECT_EQ(secretfile::readSecretFile(path, 64, content, error), SecretRead::refused);
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

}  // namespace
