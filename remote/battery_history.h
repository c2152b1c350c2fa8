// The battery's readings over the last day, for the graph: from Battery.txt as the
// controller writes it, and at start from the controller's log, whose readings carry no
// time of their own and are placed by the supervisor's dated lines and the check interval.
#pragma once

#include <ctime>
#include <deque>
#include <string>

namespace remote {

struct BatteryPoint {
    std::time_t time = 0;
    long reading = 0;
    bool estimated = false;  // its time is worked out from the log, not read
};

class BatteryHistory {
  public:
    static constexpr size_t maxPoints = 5000;
    static constexpr std::time_t keptS = 24 * 3600;
    static constexpr std::time_t checkIntervalS = 30;  // the controller's
    static constexpr size_t maxLogBytes = 4 << 20;     // read from the end of the log

    // The readings in logText, a log that was last written at modified.
    void fillFromLog(const std::string& logText, std::time_t modified, std::time_t now);
    // Reads the end of the log at path; false when there is none to read.
    bool fillFromLogFile(const std::string& path, std::time_t now);
    // A reading; the same one again (same time and value) is not kept twice.
    bool add(std::time_t time, long reading, std::time_t now);
    // Oldest first.
    const std::deque<BatteryPoint>& points() const { return points_; }

  private:
    void trim(std::time_t now);
    std::deque<BatteryPoint> points_;
};

}  // namespace remote
