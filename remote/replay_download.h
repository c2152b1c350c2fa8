// The remote's board trace as the replay page, for the browser to download.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dead_reckoning.h"

namespace remote {

// Larger traces are left to k47c1-trace html, on a machine with the memory for them.
constexpr long long maxReplayTraceBytes = 8LL << 20;

// The page for the trace at path, with the latest of the camera's pictures in picturesDir
// (none when it is empty); false and why in error (status: 404 none yet, 413 too large).
bool replayOfTrace(const std::string& path, const tracetool::VehicleGeometry& geometry,
                   std::string& page, int& status, std::string& error,
                   const std::string& picturesDir = "");

struct Replay {
    bool made = false;
    std::string page;
    int status = 500;  // when not made
    std::string error;
};

// Makes one replay at a time on a thread of its own, so that whoever makes it, the server
// answers everything else (Stop above all) meanwhile: a replay of 8 MiB takes seconds on the
// board. Each holds what its page shows and then the page, never the trace's text or
// records, and gives back what it freed once the page is made.
class ReplayMaker {
  public:
    ReplayMaker() = default;
    ReplayMaker(const ReplayMaker&) = delete;
    ReplayMaker& operator=(const ReplayMaker&) = delete;
    ~ReplayMaker() { finish(); }

    // Starts the replay of the trace at path and gives it to done, on the maker's thread;
    // false while another is being made.
    bool start(const std::string& path, const tracetool::VehicleGeometry& geometry,
               const std::string& picturesDir, std::function<void(Replay&)> done);
    // Waits for the one being made, if any, and its done.
    void finish();

  private:
    std::mutex lock_;
    bool busy_ = false;
    std::thread worker_;
};

}  // namespace remote
