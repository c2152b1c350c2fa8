// A fresh directory under /tmp for one test, removed with all it holds when the test ends;
// kept when K47_KEEP_TEST_DIRS is set, to be looked at after a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string& prefix = "k47c1-test") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) ADD_FAILURE() << "cannot make " << pattern;
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        if (getenv("K47_KEEP_TEST_DIRS") != nullptr) return;
        std::string command = "rm -rf '" + path_ + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};
