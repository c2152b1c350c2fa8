#include "command_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include "command_encoding.h"
#include "command_handover.h"

namespace commandsource {
namespace {

// The names it shares with every command source, spelt as its users spell them.
namespace cs = commandsource;

// How often the dispatcher looks at the stop mark while it has nothing to send.
constexpr auto stopLookInterval = std::chrono::milliseconds(100);

std::string stopperOf(const StopMark& mark) {
    return mark.by.empty() ? "a Stop" : "a Stop from " + mark.by;
}

}  // namespace

const char* stateName(CommandState state) {
    switch (state) {
        case CommandState::queued:
            return "queued";
        case CommandState::sent:
            return "sent";
        case CommandState::done:
            return "done";
        case CommandState::notTaken:
            return "not taken";
        case CommandState::cancelled:
            return "cancelled";
        case CommandState::stopped:
            return "stopped";
        case CommandState::expired:
            return "expired";
    }
    return "unknown";
}

CommandQueue::CommandQueue(std::string dir, std::function<void()> onChange,
                           std::function<void(const CommandEntry&)> onFinish)
    : dir_(std::move(dir)), onChange_(std::move(onChange)), onFinish_(std::move(onFinish)) {
    dirFd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Stopped before this queue began (its program restarted meanwhile): still stopped, and
    // the stopped command stays in the history.
    StopMark mark;
    if (readStopMark(dirFd_, mark)) {
        knownMark_ = mark.id;
        if (stoppedBy(dirFd_, mark)) {
            held_ = true;
            stoppedBy_ = stopperOf(mark);
            if (!mark.line.empty()) {
                CommandEntry entry;
                entry.id = nextId_++;
                entry.line = mark.line;
                entry.state = CommandState::stopped;
                entry.outcome = HandOverOutcome::stopped;
                entry.note = "stopped by " + stoppedBy_ + "; it will not run again";
                history_.push_front(entry);
            }
        }
    }
    dispatcher_ = std::thread([this] { dispatch(); });
}

CommandQueue::~CommandQueue() {
    stop();
    if (dirFd_ >= 0) close(dirFd_);
}

void CommandQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        abandonCurrent_ = true;
    }
    wake_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
}

bool CommandQueue::hasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() < maxQueued && !stopping_;
}

Admission CommandQueue::add(const std::string& line, int64_t carryOutUs, uint64_t& id) {
    return add(line, carryOutUs, std::chrono::steady_clock::time_point::max(), id);
}

Admission CommandQueue::add(const std::string& line, int64_t carryOutUs,
                            std::chrono::steady_clock::time_point expiresAt, uint64_t& id) {
    // A Stop from another source, however recent, is known before the command is taken.
    // The queue is emptied by the dispatcher's look: the callbacks may not run here, where
    // the caller may hold its own locks.
    StopMark mark;
    readStopMark(dirFd_, mark);
    bool newMark = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        newMark = mark.id != knownMark_;
    }
    const bool stopped = newMark && stoppedBy(dirFd_, mark);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped && !held_) {
            held_ = true;
            stoppedBy_ = stopperOf(mark);
        }
        if (held_) return Admission::stopped;
        if (queue_.size() >= maxQueued || stopping_) return Admission::full;
        id = nextId_++;
        CommandEntry entry;
        entry.id = id;
        entry.line = line;
        entry.carryOutUs = carryOutUs;
        entry.acceptedUnder = mark.id;
        entry.expiresAt = expiresAt;
        queue_.push_back(entry);
    }
    wake_.notify_all();
    onChange_();
    return Admission::queued;
}

size_t CommandQueue::cancelQueued(std::vector<CommandEntry>* cancelledEntries) {
    size_t cancelled = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto entry = queue_.begin(); entry != queue_.end();) {
            if (entry->state != CommandState::queued) {
                ++entry;
                continue;
            }
            // The one waiting for its turn stops waiting.
            if (entry == queue_.begin()) abandonCurrent_ = true;
            entry->state = CommandState::cancelled;
            history_.push_front(*entry);
            if (cancelledEntries != nullptr) cancelledEntries->push_back(*entry);
            entry = queue_.erase(entry);
            ++cancelled;
        }
        while (history_.size() > historyLength) history_.pop_back();
    }
    if (cancelled > 0) onChange_();
    return cancelled;
}

StopTaken CommandQueue::stopQueued(const std::string& by, std::vector<CommandEntry>& finished,
                                   const std::string& note) {
    StopTaken taken;
    ++stopGeneration_;
    held_ = true;
    stoppedBy_ = by;
    // The one under way is no longer waited for, and the one waiting for its turn
    // stops waiting.
    if (!queue_.empty()) abandonCurrent_ = true;
    for (CommandEntry& entry : queue_) {
        if (entry.state == CommandState::sent) {
            entry.state = CommandState::stopped;
            entry.outcome = HandOverOutcome::stopped;
            entry.note = note.empty() ? "stopped by " + by + "; it will not run again" : note;
            taken.stoppedId = entry.id;
        } else {
            entry.state = CommandState::cancelled;
            entry.outcome = HandOverOutcome::cancelledByStop;
            entry.note = "cancelled by " + by;
            ++taken.cancelled;
            finished.push_back(entry);
        }
        history_.push_front(entry);
    }
    queue_.clear();
    late_ = false;
    notResponding_ = false;
    while (history_.size() > historyLength) history_.pop_back();
    return taken;
}

StopTaken CommandQueue::stopAll(const std::string& by) {
    StopTaken taken;
    std::vector<CommandEntry> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark this Stop wrote is known: the look at it stops nothing more. The
        // dispatcher may have seen it first, through the hand-over that it ended.
        const StopMarkId mark = stopMarkId(dirFd_);
        const bool seenAlready = mark.present && mark == knownMark_;
        knownMark_ = mark;
        taken = stopQueued("a Stop from " + by, finished);
        if (seenAlready) {
            taken.cancelled += lastStop_.cancelled;
            if (taken.stoppedId == 0) taken.stoppedId = lastStop_.stoppedId;
        }
    }
    // The one under way is reported by its hand-over, which the mark ends.
    if (onFinish_) {
        for (const CommandEntry& entry : finished) onFinish_(entry);
    }
    onChange_();
    return taken;
}

StopTaken CommandQueue::holdAfterEnd(const std::string& note) {
    StopTaken taken;
    std::vector<CommandEntry> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken = stopQueued("the controller's end", finished, note);
        heldUntilReleased_ = true;
    }
    if (onFinish_) {
        for (const CommandEntry& entry : finished) onFinish_(entry);
    }
    onChange_();
    return taken;
}

void CommandQueue::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!heldUntilReleased_) return;
        heldUntilReleased_ = false;
        // A Stop meanwhile holds on: the look at its mark right after says so.
        held_ = false;
        stoppedBy_.clear();
        knownMark_ = StopMarkId();
    }
    lookAtStop();
    wake_.notify_all();
    onChange_();
}

bool CommandQueue::lookAtStop() {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = stopGeneration_;
    }
    // Most looks find the mark they knew: one look at its name.
    const StopMarkId seen = stopMarkId(dirFd_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen == knownMark_ && !held_) return false;
    }
    StopMark mark;
    readStopMark(dirFd_, mark);
    // Looked at without the lock: it reads the kernel's tables.
    const bool stopped = stoppedBy(dirFd_, mark);
    std::vector<CommandEntry> finished;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A Stop of this queue's own came meanwhile: what was read is older than it.
        if (generation != stopGeneration_) return false;
        if (mark.id != knownMark_) {
            knownMark_ = mark.id;
            if (stopped) {
                lastStop_ = stopQueued(stopperOf(mark), finished);
                changed = true;
            }
        }
        if (held_ && !stopped && !heldUntilReleased_) {
            held_ = false;
            stoppedBy_.clear();
            changed = true;
        }
    }
    if (!changed) return false;
    wake_.notify_all();
    if (onFinish_) {
        for (const CommandEntry& entry : finished) onFinish_(entry);
    }
    onChange_();
    return true;
}

bool CommandQueue::sending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() && queue_.front().state == CommandState::sent;
}

uint64_t CommandQueue::sentId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() && queue_.front().state == CommandState::sent ? queue_.front().id : 0;
}

QueueSnapshot CommandQueue::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueSnapshot snapshot;
    snapshot.queue.assign(queue_.begin(), queue_.end());
    snapshot.history.assign(history_.begin(), history_.end());
    snapshot.notResponding = notResponding_ || late_;
    snapshot.held = held_;
    snapshot.stoppedBy = stoppedBy_;
    return snapshot;
}

void CommandQueue::finish(CommandEntry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty() && queue_.front().id == entry.id) {
            queue_.pop_front();
            history_.push_front(entry);
            while (history_.size() > historyLength) history_.pop_back();
        } else {
            // Reported as stopped while it ended: what it did stands.
            for (CommandEntry& earlier : history_) {
                if (earlier.id == entry.id) earlier = entry;
            }
        }
    }
    if (onFinish_) onFinish_(entry);
    onChange_();
}

void CommandQueue::dispatch() {
    // A command still in place after its own time plus the grace was not taken in time,
    // so the controller is not responding; but it may yet be taken and run, so it is
    // withdrawn only once no command could still be running.
    const cs::HandOverLimits turnLimit{cs::safeWithdrawalDelay(), {}, cs::safeWithdrawalDelay()};
    for (;;) {
        CommandEntry entry;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A Stop from another source, or the controller back after one, is seen
            // meanwhile.
            if (!wake_.wait_for(lock, stopLookInterval,
                                [&] { return stopping_ || (!queue_.empty() && !held_); })) {
                lock.unlock();
                lookAtStop();
                continue;
            }
            if (stopping_) return;
            // It stays at the front, queued, until it is sent: cancelling skips it then.
            entry = queue_.front();
        }
        cs::HandOverLimits limits = turnLimit;
        limits.carryOut = std::chrono::milliseconds(entry.carryOutUs / 1000) + cs::carryOutGrace;
        // The moment it is sent, under the same lock as a cancel: one of the two wins. One
        // past its deadline then is taken out and never sent.
        bool expired = false;
        auto markSent = [&] {
            bool stillOurs = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stillOurs =
                    !stopping_ && !held_ && !queue_.empty() && queue_.front().id == entry.id;
                if (stillOurs && std::chrono::steady_clock::now() >= entry.expiresAt) {
                    expired = true;
                    stillOurs = false;
                    queue_.pop_front();
                    entry.state = CommandState::expired;
                    history_.push_front(entry);
                    while (history_.size() > historyLength) history_.pop_back();
                }
                if (stillOurs) {
                    queue_.front().state = CommandState::sent;
                    queue_.front().sentAt = std::chrono::steady_clock::now();
                }
            }
            if (stillOurs) onChange_();
            return stillOurs;
        };
        auto markLate = [&] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                late_ = true;
            }
            onChange_();
        };
        cs::HandOverResult result = cs::handOverCommand(
            dir_, entry.line, limits, markSent, &abandonCurrent_, markLate, &entry.acceptedUnder);
        abandonCurrent_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late_ = false;
        }
        if (expired) {
            entry.outcome = cs::HandOverOutcome::notTaken;
            if (onFinish_) onFinish_(entry);
            onChange_();
            continue;
        }
        if (stopping_) return;
        // Cancelled while it waited for its turn: its entry is in the history already.
        if (result.outcome == cs::HandOverOutcome::abandoned) continue;
        if (result.outcome == cs::HandOverOutcome::cancelledByStop ||
            result.outcome == cs::HandOverOutcome::stopped) {
            // What else waits goes too; only this one's own report is left to give.
            lookAtStop();
            std::vector<CommandEntry> cancelledAfterEnd;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!queue_.empty() && queue_.front().id == entry.id &&
                    result.outcome == cs::HandOverOutcome::stopped) {
                    // No Stop came: its controller ended under it. What waits goes as after
                    // a Stop; the controller that is ready now takes what comes next.
                    stopQueued("the controller's end", cancelledAfterEnd, result.message);
                    held_ = false;
                    stoppedBy_.clear();
                    abandonCurrent_ = false;
                } else if (!queue_.empty() && queue_.front().id == entry.id) {
                    queue_.pop_front();
                } else {
                    bool reported = false;
                    for (const CommandEntry& earlier : history_) {
                        reported |=
                            earlier.id == entry.id && earlier.state == CommandState::cancelled;
                    }
                    if (reported) continue;  // cancelled and told so by the Stop's look
                }
            }
            if (onFinish_) {
                for (const CommandEntry& cancelled : cancelledAfterEnd) onFinish_(cancelled);
            }
            entry.state = result.outcome == cs::HandOverOutcome::stopped ? CommandState::stopped
                                                                         : CommandState::cancelled;
            entry.outcome = result.outcome;
            entry.note = result.message;
            finish(entry);
            continue;
        }
        entry.state = result.outcome == cs::HandOverOutcome::notTaken ? CommandState::notTaken
                                                                      : CommandState::done;
        entry.note = result.message;
        entry.outcome = result.outcome;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notResponding_ = result.timedOut && result.outcome == cs::HandOverOutcome::notTaken;
        }
        finish(entry);
    }
}

}  // namespace commandsource
