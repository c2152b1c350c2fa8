#include "command_queue.h"

#include "command_encoding.h"
#include "command_handover.h"

namespace commandsource {
namespace {

// The names it shares with every command source, spelt as its users spell them.
namespace cs = commandsource;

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
    : dir_(std::move(dir)),
      onChange_(std::move(onChange)),
      onFinish_(std::move(onFinish)),
      dispatcher_([this] { dispatch(); }) {}

CommandQueue::~CommandQueue() {
    stop();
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

bool CommandQueue::add(const std::string& line, int64_t carryOutUs, uint64_t& id) {
    return add(line, carryOutUs, std::chrono::steady_clock::time_point::max(), id);
}

bool CommandQueue::add(const std::string& line, int64_t carryOutUs,
                       std::chrono::steady_clock::time_point expiresAt, uint64_t& id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= maxQueued || stopping_) return false;
        id = nextId_++;
        CommandEntry entry;
        entry.id = id;
        entry.line = line;
        entry.carryOutUs = carryOutUs;
        entry.expiresAt = expiresAt;
        queue_.push_back(entry);
    }
    wake_.notify_all();
    onChange_();
    return true;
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

StopTaken CommandQueue::stopAll(const std::string& note) {
    StopTaken taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
        // The one under way is no longer waited for, and the one waiting for its turn
        // stops waiting.
        if (!queue_.empty()) abandonCurrent_ = true;
        for (CommandEntry& entry : queue_) {
            if (entry.state == CommandState::sent) {
                entry.state = CommandState::stopped;
                entry.note = note;
                taken.stoppedId = entry.id;
            } else {
                entry.state = CommandState::cancelled;
                ++taken.cancelled;
            }
            history_.push_front(entry);
        }
        queue_.clear();
        late_ = false;
        notResponding_ = false;
        while (history_.size() > historyLength) history_.pop_back();
    }
    onChange_();
    return taken;
}

void CommandQueue::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) return;
        held_ = false;
    }
    wake_.notify_all();
    onChange_();
}

bool CommandQueue::sending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty() && queue_.front().state == CommandState::sent;
}

QueueSnapshot CommandQueue::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    QueueSnapshot snapshot;
    snapshot.queue.assign(queue_.begin(), queue_.end());
    snapshot.history.assign(history_.begin(), history_.end());
    snapshot.notResponding = notResponding_ || late_;
    snapshot.held = held_;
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
            wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !held_); });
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
        cs::HandOverResult result =
            cs::handOverCommand(dir_, entry.line, limits, markSent, &abandonCurrent_, markLate);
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
