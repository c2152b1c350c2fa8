// The hand-over's outcomes against a stand-in controller that follows the protocol, or
// fails at one step of it.
#include "command_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "program_harness.h"

namespace {

namespace cs = commandsource;
using std::chrono::milliseconds;

// A fresh directory for the test's lifetime.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        char path[] = "/tmp/k47c1-handover-XXXXXX";
        EXPECT_NE(mkdtemp(path), nullptr);
        path_ = path;
    }
    ~ScratchDirectory() {
        std::string command = "rm -rf '" + path_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR* dir = opendir(path_.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") found.push_back(name);
            }
            closedir(dir);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

  private:
    std::string path_;
};

struct ControllerBehaviour {
    bool takes = true;        // reads Commands.txt
    bool removes = true;      // and removes it when done
    bool signalsFree = true;  // then copies the picture
    milliseconds carryingOut{20};
    milliseconds pictureAfterRemoval{0};
};

// Stands in for the controller: takes each command once, as the behaviour says.
class StandInController {
  public:
    StandInController(const ScratchDirectory& dir, ControllerBehaviour behaviour)
        : dir_(dir), behaviour_(behaviour), thread_([this] { run(); }) {}
    ~StandInController() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> taken;  // each command's content, as read
    bool lockHeldThroughout = true;

  private:
    void run() {
        std::string lastTaken;
        while (!stop_) {
            std::this_thread::sleep_for(milliseconds(1));
            std::string content = readFile(dir_.path("Commands.txt"));
            if (!behaviour_.takes || content.empty() || content == lastTaken) continue;
            lastTaken = content;
            taken.push_back(content);
            lockHeldThroughout = lockHeldThroughout && lockIsHeld(dir_.path(cs::lockFileName));
            std::this_thread::sleep_for(behaviour_.carryingOut);
            if (behaviour_.removes) unlink(dir_.path("Commands.txt").c_str());
            std::this_thread::sleep_for(behaviour_.pictureAfterRemoval);
            // Still held up to the signal; the sender lets go once it sees the picture.
            lockHeldThroughout = lockHeldThroughout && lockIsHeld(dir_.path(cs::lockFileName));
            if (behaviour_.signalsFree) writeFile(dir_.path("K47_CommandFree.bmp"), "BM");
        }
    }

    const ScratchDirectory& dir_;
    ControllerBehaviour behaviour_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr cs::HandOverLimits shortLimits{milliseconds(1000), milliseconds(1000)};

// Records how names come into a directory: whether Commands.txt arrived by a rename, or was
// made (a hard link gives the command a second name, which the controller does not take).
class NameArrivals {
  public:
    explicit NameArrivals(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~NameArrivals() { close(fd_); }
    NameArrivals(const NameArrivals&) = delete;
    NameArrivals& operator=(const NameArrivals&) = delete;

    // "created NAME" or "renamed to NAME", in order, since the last call.
    std::vector<std::string> read() {
        std::vector<std::string> arrivals;
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                std::string name = event->len > 0 ? event->name : "";
                arrivals.push_back(((event->mask & IN_CREATE) ? "created " : "renamed to ") + name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return arrivals;
    }

  private:
    int fd_;
};

TEST(CommandHandOverTest, EachOutcomeOfTheControllersPart) {
    struct Case {
        const char* name;
        ControllerBehaviour behaviour;
        cs::HandOverOutcome outcome;
        int exitStatus;
        bool commandLeft;  // Commands.txt still there afterwards
        const char* messagePart;
        // A command still in place is withdrawn late enough that a stand-in held up on a
        // busy machine still takes it.
        cs::HandOverLimits limits{milliseconds(1000), milliseconds(1000), milliseconds(5000)};
    };
    const Case cases[] = {
        {"follows the protocol", {}, cs::HandOverOutcome::done, 0, false, ""},
        {"takes nothing",
         {false, false, false},
         cs::HandOverOutcome::notTaken,
         1,
         false,
         "withdrawn",
         shortLimits},
        {"never signals free",
         {true, true, false},
         cs::HandOverOutcome::carriedOutNotFree,
         3,
         false,
         "did not signal free"},
        {"cannot remove the command",
         {true, false, true},
         cs::HandOverOutcome::carriedOutNotRemoved,
         3,
         true,
         "could not remove"},
        // A command that runs past the limit is still under way, not lost; and its picture
        // may show a moment after the command file has gone.
        {"runs past the limit, picture late",
         {true, true, true, milliseconds(1300), milliseconds(500)},
         cs::HandOverOutcome::done,
         0,
         false,
         ""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScratchDirectory dir;
        writeFile(dir.path("K47_CommandFree.bmp"), "stale");
        NameArrivals arrivals(dir.path());
        StandInController controller(dir, testCase.behaviour);
        int sentCalls = 0;
        cs::HandOverResult result =
            cs::handOverCommand(dir.path(), "xxxxxx002xx053", testCase.limits, [&] {
                ++sentCalls;
                return true;
            });
        EXPECT_EQ(result.outcome, testCase.outcome);
        EXPECT_EQ(cs::exitStatusOf(result.outcome), testCase.exitStatus);
        EXPECT_NE(result.message.find(testCase.messagePart), std::string::npos) << result.message;
        EXPECT_EQ(sentCalls, 1);
        EXPECT_EQ(fileExists(dir.path("Commands.txt")), testCase.commandLeft);
        // Put in place by a rename: never for a moment under two names.
        std::vector<std::string> arrived = arrivals.read();
        EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "renamed to Commands.txt"), 1);
        EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "created Commands.txt"), 0);
        if (testCase.behaviour.takes) {
            EXPECT_EQ(controller.taken, std::vector<std::string>{"xxxxxx002xx053\n"});
            EXPECT_TRUE(controller.lockHeldThroughout);
        }
        // No temporary file is left behind, and the lock is free again.
        for (const std::string& name : dir.names()) {
            EXPECT_TRUE(name == cs::lockFileName || name == "Commands.txt" ||
                        name == "K47_CommandFree.bmp")
                << name;
        }
        EXPECT_FALSE(lockIsHeld(dir.path(cs::lockFileName)));
    }
}

TEST(CommandHandOverTest, NeverReplacesAPendingCommand) {
    ScratchDirectory dir;
    writeFile(dir.path("Commands.txt"), "xxxxxx3xxxx064\n");
    writeFile(dir.path("K47_CommandFree.bmp"), "BM");
    int sentCalls = 0;
    cs::HandOverResult result = cs::handOverCommand(dir.path(), "xxxxxx002xx053", shortLimits, [&] {
        ++sentCalls;
        return true;
    });
    EXPECT_EQ(result.outcome, cs::HandOverOutcome::notTaken);
    EXPECT_NE(result.message.find("still pending"), std::string::npos) << result.message;
    EXPECT_EQ(sentCalls, 0);
    EXPECT_EQ(readFile(dir.path("Commands.txt")), "xxxxxx3xxxx064\n");
    // Nothing was touched: the picture still tells the other source its command is done.
    EXPECT_TRUE(fileExists(dir.path("K47_CommandFree.bmp")));
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{cs::lockFileName, "Commands.txt", "K47_CommandFree.bmp"}));
}

TEST(CommandHandOverTest, WaitsForTheLockAndGivesUpWhenAbandoned) {
    ScratchDirectory dir;
    int holder = open(dir.path(cs::lockFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    cs::HandOverResult result = cs::handOverCommand(dir.path(), "xxxxxx002xx053", shortLimits);
    EXPECT_EQ(result.outcome, cs::HandOverOutcome::notTaken);
    EXPECT_NE(result.message.find("another sender held"), std::string::npos) << result.message;
    EXPECT_FALSE(fileExists(dir.path("Commands.txt")));

    std::atomic<bool> abandon{false};
    std::thread abandoning([&] {
        std::this_thread::sleep_for(milliseconds(50));
        abandon = true;
    });
    auto start = std::chrono::steady_clock::now();
    result = cs::handOverCommand(dir.path(), "xxxxxx002xx053", {milliseconds(60000), {}}, nullptr,
                                 &abandon);
    abandoning.join();
    EXPECT_EQ(result.outcome, cs::HandOverOutcome::abandoned);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
    EXPECT_FALSE(fileExists(dir.path("Commands.txt")));

    // Once the other sender lets go, the command goes through.
    close(holder);
    StandInController controller(dir, {});
    result = cs::handOverCommand(dir.path(), "xxxxxx002xx053", shortLimits);
    EXPECT_EQ(result.outcome, cs::HandOverOutcome::done) << result.message;
}

TEST(CommandHandOverTest, RefusesALockFileThatIsALinkOrAFifo) {
    ScratchDirectory dir;
    ScratchDirectory elsewhere;
    writeFile(elsewhere.path("secret"), "keep me");
    chmod(elsewhere.path("secret").c_str(), 0600);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"symbolic link",
         [&] {
             ASSERT_EQ(
                 symlink(elsewhere.path("secret").c_str(), dir.path(cs::lockFileName).c_str()), 0);
         }},
        {"dangling link",
         [&] {
             ASSERT_EQ(
                 symlink(elsewhere.path("missing").c_str(), dir.path(cs::lockFileName).c_str()), 0);
         }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(dir.path(cs::lockFileName).c_str(), 0666), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(dir.path(cs::lockFileName).c_str(), 0755), 0); }},
    };
    for (const auto& [name, plant] : cases) {
        SCOPED_TRACE(name);
        std::string command = "rm -rf '" + dir.path(cs::lockFileName) + "'";
        ASSERT_EQ(system(command.c_str()), 0);
        plant();
        cs::HandOverResult result = cs::handOverCommand(dir.path(), "xxxxxx002xx053", shortLimits);
        EXPECT_EQ(result.outcome, cs::HandOverOutcome::notTaken);
        EXPECT_NE(result.message.find("refused"), std::string::npos) << result.message;
        EXPECT_FALSE(fileExists(dir.path("Commands.txt")));
    }
    EXPECT_EQ(readFile(elsewhere.path("secret")), "keep me");
    EXPECT_FALSE(fileExists(elsewhere.path("missing")));
}

}  // namespace
