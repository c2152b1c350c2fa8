// k47c1-log fed through a pipe: it rotates by size on whole lines, keeps KEEP old files,
// and on a full disk goes on reading, drops whole lines and says how many once it can write
// again; no signal ends it, a FILE removed under it is begun anew, and a second writer on
// the same FILE is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temporary_directory.h"
#include "test_support.h"

namespace {

// The writer with its input from a pipe that the test writes.
class Writer {
  public:
    // Its standard error goes to errors, when named.
    Writer(const std::string& path, const std::vector<std::string>& options,
           const std::string& errors = "") {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            int error = errors.empty() ? -1 : open(errors.c_str(), O_WRONLY | O_CREAT, 0600);
            if (error >= 0) dup2(error, 2);
            std::vector<std::string> words = {K47C1_LOG_WRITER_PATH};
            words.insert(words.end(), options.begin(), options.end());
            words.push_back(path);
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(&word[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[0]);
        input_ = fds[1];
        fcntl(input_, F_SETFL, O_NONBLOCK);
        // A writer started later must not hold this one's input open.
        fcntl(input_, F_SETFD, FD_CLOEXEC);
    }
    ~Writer() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // Writes text into the pipe; false when the writer has not taken it within timeout.
    bool send(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t written = write(input_, text.data() + done, text.size() - done);
            if (written > 0) {
                done += size_t(written);
                continue;
            }
            if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) return false;
            pollfd room{input_, POLLOUT, 0};
            poll(&room, 1, 10);
        }
        return true;
    }
    // Waits until the writer has taken everything sent so far and is waiting for more:
    // the pipe empty, and the writer asleep in its poll a few looks in a row.
    bool drained() {
        for (int idle = 0, looks = 0; looks < 1000; ++looks) {
            int queued = 0;
            bool waiting = ioctl(input_, FIONREAD, &queued) == 0 && queued == 0 && sleeping();
            idle = waiting ? idle + 1 : 0;
            if (idle == 3) return true;
            usleep(10000);
        }
        return false;
    }
    // Ends the input and returns the writer's exit status.
    int finish() {
        close(input_);
        input_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

  private:
    bool sleeping() const {
        std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close + 2, 1, "S") == 0;
    }

    pid_t pid_ = -1;
    int input_ = -1;
};

std::string numberedLines(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(LogWriterTest, RotatesBySizeWithoutCuttingALine) {
    struct Case {
        const char* name;
        std::string before;               // FILE as an earlier writer left it
        std::vector<std::string> pieces;  // sent one by one, each waited for
        std::vector<std::string> options;
        std::vector<std::string> files;  // FILE.KEEP .. FILE.1, FILE; "" for none
    };
    const std::string tenBytes = "123456789\n";
    const Case cases[] = {
        {"whole lines",
         "",
         {tenBytes + tenBytes + tenBytes},
         {"-s", "25", "-k", "2"},
         {"", tenBytes + tenBytes, tenBytes}},
        {"a line in two pieces that does not fit goes whole to the next file",
         "",
         {tenBytes + "12345", "6789\n" + tenBytes},
         {"-s", "15", "-k", "2"},
         {tenBytes, tenBytes, tenBytes}},
        {"a line in many pieces, each of which fits, goes whole to the next file",
         "",
         {tenBytes + "1", "2", "3", "4", "5", "6789\n"},
         {"-s", "15", "-k", "1"},
         {tenBytes, tenBytes}},
        {"a line longer than the size, whose start came first, has a file of its own",
         "",
         {tenBytes + "xxxx", std::string(65536, 'x'), std::string(65536, 'x') + "\n" + tenBytes},
         {"-s", "1000", "-k", "2"},
         {tenBytes, std::string(4 + 2 * 65536, 'x') + "\n", tenBytes}},
        {"a line longer than the size goes whole",
         "",
         {std::string(40, 'x') + "\n" + tenBytes},
         {"-s", "15", "-k", "1"},
         {std::string(40, 'x') + "\n", tenBytes}},
        {"the oldest goes",
         "",
         {numberedLines(0, 8)},
         {"-s", "14", "-k", "2"},
         {"line 2\nline 3\n", "line 4\nline 5\n", "line 6\nline 7\n"}},
        {"no old files", "", {tenBytes + tenBytes}, {"-s", "15", "-k", "0"}, {tenBytes}},
        {"an earlier file's cut last line is ended",
         "last wo",
         {tenBytes},
         {},
         {"last wo\n" + tenBytes}},
        {"a cut last line is completed by the input that goes on with it",
         tenBytes + "last wo",
         {"rds\n" + tenBytes},
         {"-c"},
         {tenBytes + "last words\n" + tenBytes}},
        {"a completed line that no longer fits goes whole to the next file",
         tenBytes + "last wo",
         {"rds\n"},
         {"-c", "-s", "15", "-k", "1"},
         {tenBytes, "last words\n"}},
        {"the last words without a line feed", "", {tenBytes + "bye"}, {}, {tenBytes + "bye"}},
        {"a NUL ends an unfinished line and is itself not written",
         "",
         {tenBytes + "bye" + std::string(1, '\0') + tenBytes},
         {},
         {tenBytes + "bye\n" + tenBytes}},
        {"a NUL where a line begins adds nothing",
         "",
         {std::string(1, '\0') + tenBytes + std::string(2, '\0') + tenBytes},
         {},
         {tenBytes + tenBytes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir("k47c1-log-test");
        const std::string path = dir.path("log");
        if (!c.before.empty()) std::ofstream(path) << c.before;
        Writer writer(path, c.options);
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(writer.send(piece));
            ASSERT_TRUE(writer.drained());
        }
        EXPECT_EQ(writer.finish(), 0);
        std::set<std::string> expected;
        for (size_t i = 0; i < c.files.size(); ++i) {
            size_t number = c.files.size() - 1 - i;
            std::string name = number == 0 ? "log" : "log." + std::to_string(number);
            SCOPED_TRACE(name);
            if (c.files[i].empty()) {
                EXPECT_FALSE(filesIn(dir.path()).count(name));
                continue;
            }
            expected.insert(name);
            EXPECT_EQ(readFile(dir.path(name)), c.files[i]);
        }
        EXPECT_EQ(filesIn(dir.path()), expected);
    }
}

// A log that is no regular file (a FIFO to a reader, a serial console, /dev/null) has no
// size to keep: it is written to and stays what it is, never renamed or replaced by a file.
TEST(LogWriterTest, WritesToAFifoOrADeviceWithoutRenamingIt) {
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a device, named by a link");
        TemporaryDirectory dir("k47c1-log-test");
        const std::string path = dir.path("log");
        int reading = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            reading = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reading, 0);
        } else {
            ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
        }
        const std::string lines = numberedLines(0, 40);
        Writer writer(path, {"-s", "50", "-k", "2"});
        ASSERT_TRUE(writer.send(lines));
        EXPECT_EQ(writer.finish(), 0);

        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"log"});
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode));
        if (fifo) {
            std::string got(lines.size() + 1, '\0');
            ssize_t length = read(reading, &got[0], got.size());
            close(reading);
            EXPECT_EQ(got.substr(0, size_t(std::max<ssize_t>(length, 0))), lines);
        }
    }
}

// A FIFO whose reader has stopped taking lines (or a terminal held by its flow control)
// must not stop the writer reading: the controller and the supervisor would stall on the
// full pipe to it. Lines that cannot go out are dropped, and said once the reader is back.
TEST(LogWriterTest, ReadsOnPastAFifoWhoseReaderStalls) {
    TemporaryDirectory dir("k47c1-log-test");
    const std::string path = dir.path("log");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reading = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reading, 0);
    auto readAll = [&] {
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = read(reading, buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(got));
        return text;
    };
    Writer writer(path, {});
    // Far more than the FIFO and the pipe to the writer hold together.
    const int count = 40000;
    const std::string lines = numberedLines(0, count);
    if (!writer.send(lines, std::chrono::seconds(10))) {
        // The stuck writer is let go: what it holds is read until it ends.
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            while (!ended) {
                readAll();
                usleep(10000);
            }
        });
        writer.finish();
        ended = true;
        reader.join();
        close(reading);
        FAIL() << "the writer stopped reading";
    }
    ASSERT_TRUE(writer.drained());
    std::string before = readAll();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), '\n');
    EXPECT_EQ(lines.rfind(before, 0), 0u) << "not the first lines, whole";

    ASSERT_TRUE(writer.send("after\n"));
    EXPECT_EQ(writer.finish(), 0);
    std::string rest = readAll();
    close(reading);
    const int kept = int(std::count(before.begin(), before.end(), '\n'));
    const std::string notice = " k47c1 log: " + std::to_string(count - kept) +
                               " lines lost: cannot write " + path +
                               " (Resource temporarily unavailable)\nafter\n";
    ASSERT_GE(rest.size(), 19u) << rest;
    EXPECT_EQ(rest.substr(19), notice);
}

// The service's group or the writer itself may be sent any of these: the writer ends only
// at the end of its input, with every line in.
TEST(LogWriterTest, NoSignalEndsItButTheEndOfItsInput) {
    TemporaryDirectory dir("k47c1-log-test");
    const std::string path = dir.path("log");
    Writer writer(path, {});
    std::string expected;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_TRUE(writer.drained());
        ASSERT_EQ(kill(writer.pid(), signal), 0);
        const std::string line = std::string("after ") + strsignal(signal) + "\n";
        expected += line;
        ASSERT_TRUE(writer.send(line));
    }
    // Still there well after a drain of the input would have ended.
    EXPECT_FALSE(pollUntil([&] { return processGone(writer.pid()); }, std::chrono::seconds(3),
                           std::chrono::milliseconds(50)));
    ASSERT_TRUE(writer.send("last\n"));
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(readFile(path), expected + "last\n");
}

// A log removed by hand, replaced, or with its directory removed (and made again, or not):
// the writer begins the file anew within a second and says how many lines went to the one
// that the path named before.
TEST(LogWriterTest, BeginsAFileRemovedUnderItAnewAndSaysWhatWentToTheOldOne) {
    struct Case {
        const char* name;
        const char* action;  // run in the test's directory
        std::string there;   // what the path names after it
    };
    const Case cases[] = {
        {"the file removed", "rm logs/log", ""},
        {"another file moved over it", "echo other >other && mv other logs/log", "other\n"},
        {"its directory made again", "rm -r logs && mkdir logs", ""},
        {"its directory removed", "rm -r logs", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir("k47c1-log-test");
        ASSERT_EQ(mkdir(dir.path("logs").c_str(), 0755), 0);
        const std::string path = dir.path("logs/log");
        Writer writer(path, {});
        ASSERT_TRUE(writer.send("one\ntwo\n"));
        ASSERT_TRUE(writer.drained());
        // Past one look at the path, which finds it right.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string command = "cd '" + dir.path() + "' && " + c.action;
        ASSERT_EQ(system(command.c_str()), 0);
        ASSERT_TRUE(writer.send("three\n"));
        const std::string said = "k47c1 log: " + path + " was removed or replaced: ";
        ASSERT_TRUE(pollUntil([&] { return readFile(path).find(said) != std::string::npos; },
                              std::chrono::seconds(10), std::chrono::milliseconds(20)))
            << readFile(path);
        ASSERT_TRUE(writer.send("four\n"));
        EXPECT_EQ(writer.finish(), 0);
        // "three" went to the old file, or, when the look came before it, to the new one.
        const std::string text = readFile(path);
        const size_t notice = text.find(said);
        ASSERT_EQ(text.substr(0, c.there.size()), c.there);
        ASSERT_EQ(notice, c.there.size() + 20) << text;  // after the stamp
        const std::string rest = text.substr(notice + said.size());
        EXPECT_TRUE(rest == "1 line went to the file that it named before\nfour\n" ||
                    rest == "0 lines went to the file that it named before\nthree\nfour\n")
            << rest;
    }
}

// Two writers on one log would lose each other's lines: the second one is refused, and
// the first writes on.
TEST(LogWriterTest, RefusesASecondWriterOnTheSameFile) {
    TemporaryDirectory dir("k47c1-log-test");
    const std::string path = dir.path("log");
    Writer first(path, {});
    ASSERT_TRUE(first.send("first\n"));
    ASSERT_TRUE(first.drained());
    {
        Writer second(path, {}, dir.path("errors"));
        EXPECT_EQ(second.finish(), 1);
    }
    EXPECT_EQ(readFile(dir.path("errors")), "k47c1-log: " + path +
                                                " is written by another writer (pid " +
                                                std::to_string(first.pid()) + "); one at a time\n");
    ASSERT_TRUE(first.send("first again\n"));
    const pid_t firstPid = first.pid();
    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(processGone(firstPid));
    Writer third(path, {});
    ASSERT_TRUE(third.send("third\n"));
    EXPECT_EQ(third.finish(), 0);
    EXPECT_EQ(readFile(path), "first\nfirst again\nthird\n");
}

// The notice of lines lost while another writer had the file, without its stamp.
std::string lostToOtherWriter(const std::string& path, int lines, pid_t other) {
    return "k47c1 log: " + std::to_string(lines) + " line" + (lines == 1 ? "" : "s") +
           " lost: cannot write " + path + " (another writer has it: pid " + std::to_string(other) +
           ")\n";
}

// What waits on a writer must never wait on another one: with -w a writer whose file
// another one has reads on, drops and counts, and writes once the other has ended. One
// whose path is taken by another writer's file under it (moved aside while that one
// began) writes nothing beside it either.
TEST(LogWriterTest, NeverWritesBesideAnotherWriterNorHoldsUpItsInputForIt) {
    // A writer that ended fails a send, rather than end the test program.
    signal(SIGPIPE, SIG_IGN);
    TemporaryDirectory dir("k47c1-log-test");
    const std::string path = dir.path("log");
    {
        Writer first(path, {});
        ASSERT_TRUE(first.send("first\n"));
        ASSERT_TRUE(first.drained());
        Writer waiting(path, {"-w"});
        // Far more than a pipe holds.
        const int dropped = 50000;
        ASSERT_TRUE(waiting.send(numberedLines(0, dropped)));
        ASSERT_TRUE(waiting.drained());
        ASSERT_TRUE(first.send("first again\n"));
        const pid_t firstPid = first.pid();
        EXPECT_EQ(first.finish(), 0);
        // Its next look at the file, a second after the last, finds it free.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ASSERT_TRUE(waiting.send("waited\n"));
        EXPECT_EQ(waiting.finish(), 0);
        const std::string text = readFile(path);
        const std::string before = "first\nfirst again\n";
        ASSERT_EQ(text.substr(0, before.size()), before);
        ASSERT_GE(text.size(), before.size() + 20) << text;
        EXPECT_EQ(text.substr(before.size() + 20),
                  lostToOtherWriter(path, dropped, firstPid) + "waited\n");
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        Writer aside(path, {});
        ASSERT_TRUE(aside.send("aside\n"));
        ASSERT_TRUE(aside.drained());
        ASSERT_EQ(rename(path.c_str(), dir.path("old").c_str()), 0);
        Writer taker(path, {});
        ASSERT_TRUE(taker.send("taker\n"));
        ASSERT_TRUE(taker.drained());
        // Past the first writer's next look at its path, which finds the taker's file.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_TRUE(aside.send("aside dropped\n"));
        ASSERT_TRUE(aside.drained());
        ASSERT_TRUE(taker.send("taker again\n"));
        const pid_t takerPid = taker.pid();
        EXPECT_EQ(taker.finish(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        ASSERT_TRUE(aside.send("aside again\n"));
        EXPECT_EQ(aside.finish(), 0);
        EXPECT_EQ(readFile(dir.path("old")), "aside\n");
        const std::string text = readFile(path);
        const std::string before = "taker\ntaker again\n";
        ASSERT_EQ(text.substr(0, before.size()), before);
        ASSERT_GE(text.size(), before.size() + 20) << text;
        EXPECT_EQ(text.substr(before.size() + 20),
                  lostToOtherWriter(path, 1, takerPid) + "aside again\n");
    }
}

TEST(LogWriterTest, RefusesBadUsage) {
    TemporaryDirectory dir("k47c1-log-test");
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"-s", "0"}, {"-s", "1M"}, {"-k", "-1"}, {"-x"}}) {
        Writer writer(dir.path("log"), options);
        EXPECT_EQ(writer.finish(), 2);
    }
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// A small file system of its own, in a mount namespace of this test's process only.
TEST(LogWriterFullDiskTest, ReadsOnDropsWholeLinesAndSaysHowManyOnceThereIsRoom) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "skipped: no mount namespace of our own here: " << strerror(errno);
    }
    TemporaryDirectory disk("k47c1-log-disk");
    ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    // Full but for one block, which the log fills part of the way through a line.
    const std::string filler = disk.path("filler");
    {
        std::ofstream out(filler, std::ios::binary);
        std::string block(4096, 'x');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }
    struct stat status;
    ASSERT_EQ(stat(filler.c_str(), &status), 0);
    ASSERT_EQ(truncate(filler.c_str(), status.st_size - 4096), 0);

    const std::string path = disk.path("log");
    {
        Writer writer(path, {"-s", "1000000"});
        // Far more than the pipe holds: a writer that stopped reading would leave it full.
        std::string lines = numberedLines(0, 20000);
        ASSERT_TRUE(writer.send(lines)) << "the writer stopped reading";
        ASSERT_TRUE(writer.drained());
        std::string before = readFile(path);
        EXPECT_LE(before.size(), 4096u);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(before.back(), '\n');
        EXPECT_EQ(lines.rfind(before, 0), 0u) << "not the first lines, whole";

        ASSERT_EQ(unlink(filler.c_str()), 0);
        ASSERT_TRUE(writer.send("after\n"));
        EXPECT_EQ(writer.finish(), 0);
        std::string after = readFile(path);
        ASSERT_EQ(after.rfind(before, 0), 0u);
        std::string rest = after.substr(before.size());
        const int kept = int(std::count(before.begin(), before.end(), '\n'));
        const std::string notice = " k47c1 log: " + std::to_string(20000 - kept) +
                                   " lines lost: cannot write " + path +
                                   " (No space left on device)\nafter\n";
        EXPECT_EQ(rest.size() - notice.size(), 19u) << rest;  // the stamp and its blank
        EXPECT_EQ(rest.substr(19), notice);
    }
    umount2(disk.path().c_str(), MNT_DETACH);
}

}  // namespace
