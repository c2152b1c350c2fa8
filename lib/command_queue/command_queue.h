// A command source's queue: commands from every client, handed to the controller strictly
// one at a time, in the order they came, each exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_handover.h"

namespace commandsource {

// stopped: it was under way (or in place) when the vehicle was stopped, and is never
// carried out again.
// expired: it waited past its deadline and was never sent.
enum class CommandState { queued, sent, done, notTaken, cancelled, stopped, expired };

const char* stateName(CommandState state);

struct CommandEntry {
    uint64_t id = 0;
    std::string line;
    CommandState state = CommandState::queued;
    std::string note;        // what went wrong, or what the controller left undone
    int64_t carryOutUs = 0;  // the longest the controller takes for it
    HandOverOutcome outcome = HandOverOutcome::done;  // once done or not taken
    StopMarkId acceptedUnder;  // the stop mark when it was queued: a newer one ends it
    std::chrono::steady_clock::time_point sentAt;  // once sent: when it went in place
    // Not sent once this has passed; reported as expired instead.
    std::chrono::steady_clock::time_point expiresAt = std::chrono::steady_clock::time_point::max();
};

struct QueueSnapshot {
    std::vector<CommandEntry> queue;    // queued and sent, oldest first
    std::vector<CommandEntry> history;  // the latest finished, newest first
    bool notResponding = false;         // a command was not taken in time
    bool held = false;                  // stopped: nothing is sent until released
    std::string stoppedBy;              // who stopped the vehicle, while held
};

enum class Admission { queued, full, stopped };

struct StopTaken {
    size_t cancelled = 0;    // queued commands that will not be sent
    uint64_t stoppedId = 0;  // the command under way that was stopped, or 0
};

class CommandQueue {
  public:
    static constexpr size_t maxQueued = 500;
    static constexpr size_t historyLength = 20;

    // onChange is called, without any lock held, after every change; onFinish, when given,
    // before it, with each command that was carried out or not taken, in order.
    CommandQueue(std::string dir, std::function<void()> onChange,
                 std::function<void(const CommandEntry&)> onFinish = nullptr);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Queues line, unless the queue is full or the vehicle is stopped (by any source) and no
    // controller is ready again.
    Admission add(const std::string& line, int64_t carryOutUs, uint64_t& id);
    // The same, for a command that is not sent once expiresAt has passed: it is finished
    // as expired instead (onFinish sees it).
    Admission add(const std::string& line, int64_t carryOutUs,
                  std::chrono::steady_clock::time_point expiresAt, uint64_t& id);
    // Whether add would find room now: a caller that does work for each command it queues
    // can refuse one for a full queue before doing it. Only add fills the queue.
    bool hasRoom();
    // Cancels every command not yet sent; returns how many, and gives them in cancelled
    // when asked.
    size_t cancelQueued(std::vector<CommandEntry>* cancelled = nullptr);
    // The vehicle has been stopped (by by): cancels every command not yet sent, reports the
    // one under way as stopped without waiting for it any longer, and takes nothing more
    // until a controller is ready again.
    StopTaken stopAll(const std::string& by);
    // Looks at the stop mark: a Stop from any source empties the queue as stopAll does, and
    // once a controller is ready again commands are taken and sent. The queue looks by
    // itself a few times a second; true when this look changed anything.
    bool lookAtStop();
    // The controller ended while it ran a command, without a Stop (a crash, a restart of its
    // service): the same as a Stop, with note on the stopped command, but held until
    // release(), which the stop mark does not give.
    StopTaken holdAfterEnd(const std::string& note);
    // The controller is ready again after holdAfterEnd.
    void release();
    // A command is in place or under way.
    bool sending();
    // The id of the command in place or under way; 0 when none is.
    uint64_t sentId();
    QueueSnapshot snapshot();
    // Gives up the command waiting for its turn and sends no more.
    void stop();

  private:
    void dispatch();
    void finish(CommandEntry entry);
    // Under mutex_: the stop of everything queued; finished collects the ones reported.
    // note, when given, is the stopped command's note instead of the Stop's.
    StopTaken stopQueued(const std::string& by, std::vector<CommandEntry>& finished,
                         const std::string& note = "");

    const std::string dir_;
    int dirFd_ = -1;  // dir_, for the stop mark
    const std::function<void()> onChange_;
    const std::function<void(const CommandEntry&)> onFinish_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CommandEntry> queue_;
    std::deque<CommandEntry> history_;
    uint64_t nextId_ = 1;
    bool notResponding_ = false;      // the last command was not taken, and withdrawn
    bool late_ = false;               // the one sent is still in place after its time
    bool held_ = false;               // stopped, until a controller is ready again
    std::string stoppedBy_;           // who stopped it, while held
    bool heldUntilReleased_ = false;  // held by holdAfterEnd: only release() lets go
    StopMarkId knownMark_;            // the latest stop mark looked at
    StopTaken lastStop_;              // what the look at the latest mark stopped
    uint64_t stopGeneration_ = 0;  // counts the Stops taken, so a look at an older mark is dropped
    std::atomic<bool> stopping_{false};
    std::atomic<bool> abandonCurrent_{false};  // ends the hand-over under way
    std::thread dispatcher_;
};

}  // namespace commandsource
