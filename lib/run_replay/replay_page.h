// A run replayed in one HTML page that needs nothing beside it and no network: the
// timeline of the outputs and the commands, the path from above, and a time slider with
// play and pause. Every pose the page shows is reckoned here, at the slider's steps, so
// that it is the trace tool's own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board_trace.h"
#include "command_stretches.h"
#include "dead_reckoning.h"
#include "run_pictures.h"

namespace tracetool {

// The slider's steps: at most this many, and no closer than minReplayStepUs.
constexpr size_t maxReplaySteps = 4000;
constexpr int64_t minReplayStepUs = 20000;

// The times (us, as in the trace) at which the page can show the run.
std::vector<int64_t> replayTimes(const std::vector<boardtrace::Record>& records);
// The same for a run from its first record's time to its last's.
std::vector<int64_t> replayTimes(int64_t firstUs, int64_t lastUs);

// The camera's pictures of the run, and when the trace's last record was written (its
// file's modification time, ms since 1970), which puts them on the trace's clock.
struct ReplayPictures {
    std::vector<RunPicture> pictures;
    int64_t endUnixMs = 0;
};
// At most this many go into a page, the latest.
constexpr size_t maxReplayPictures = 100;

// Where a page goes, piece by piece.
using PageOut = std::function<void(const char* data, size_t size)>;

// What the page shows, gathered record by record: a run is replayed in the memory of its
// outputs' changes, its path and its commands, never of its records or of a document tree.
class ReplayRun {
  public:
    explicit ReplayRun(const VehicleGeometry& geometry)
        : geometry_(geometry), reckoner_(geometry) {}
    ReplayRun(const ReplayRun&) = delete;
    ReplayRun& operator=(const ReplayRun&) = delete;

    // The records in order, their times going on from one to the next; none once a page
    // has been written.
    void add(const boardtrace::Record& record);
    size_t records() const { return records_; }

    // The page; title names the run (e.g. the trace's file name). No records give a page
    // that says so. At each moment it shows the picture of the last command that ended, of
    // those given. The same run and arguments give the same bytes every time.
    void writePage(const std::string& title, const ReplayPictures& pictures, const PageOut& out);
    // The same in one string of just its size.
    std::string page(const std::string& title, const ReplayPictures& pictures);

  private:
    // An output's value, or null while it is unknown after lost calls.
    struct LaneValue {
        bool null;
        int value;
        bool operator==(const LaneValue& other) const {
            return null == other.null && (null || value == other.value);
        }
    };
    struct Change {
        int64_t atUs;  // from the first record
        LaneValue value;
    };
    // Where calls were lost: until every output was set again, or the run's end while open.
    struct Gap {
        int64_t fromUs;
        int64_t untilUs;
        long long lostCalls;
        bool open;
    };
    static constexpr size_t laneCount = 5;

    // What an output shows now.
    static LaneValue laneValue(const boardtrace::BoardState& state, size_t lane);
    void finish();

    VehicleGeometry geometry_;
    size_t records_ = 0;
    int64_t firstUs_ = 0;
    int64_t lastUs_ = 0;
    PathReckoner reckoner_;
    BusyStretchFinder busy_;
    boardtrace::BoardState state_;
    LaneValue shown_[laneCount] = {{false, -1}, {false, -1}, {false, -1}, {false, -1}, {false, -1}};
    std::vector<Change> changes_[laneCount];
    std::vector<std::pair<int64_t, int>> halts_{{0, 0}};  // 1: halt asked for, 2: powered off
    std::vector<Gap> gaps_;
    // Once all records are in.
    bool finished_ = false;
    std::vector<PathPoint> path_;
    std::vector<CommandStretch> stretches_;
};

// The page for records, as ReplayRun writes it.
std::string replayPage(const std::vector<boardtrace::Record>& records,
                       const VehicleGeometry& geometry, const std::string& title,
                       const ReplayPictures& pictures = ReplayPictures());

}  // namespace tracetool
