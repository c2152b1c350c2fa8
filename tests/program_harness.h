// Runs a built controller program in a fresh working directory, as on the robot: the
// test drops commands the way a command source does and reads the program's output,
// files and board trace.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "temporary_directory.h"
#include "test_support.h"

struct TraceLine {
    long long timeUs;
    std::string call;  // e.g. "mraa_pwm_pulsewidth_us 3 1700"
};

void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// True when the programs can be run as an unprivileged user here (needed for files
// that root may always write or read); the reason otherwise.
bool canRunUnprivileged(std::string& reason);

// The calls of the controller's safe stop, in order, all at the moment of the stop.
extern const std::vector<std::string> safeStopCalls;

// The safe-state tool's calls, as the trace shows them.
extern const std::vector<std::string> safeToolCalls;

// Whether trace ends with calls, in order, all at the time of its last line.
testing::AssertionResult endsAtOnceWith(const std::vector<TraceLine>& trace,
                                        const std::vector<std::string>& calls);

// Whether a wait status says the process ended by signal.
bool endedBySignal(int status, int signal);

// How many times part occurs in text, overlapping occurrences included.
int countOf(const std::string& text, const std::string& part);

// Whether process pid has set a watch of a file or directory (inotify): the waiting
// controller's of its working directory.
bool holdsAFileWatch(pid_t pid);

// What the controller printed, less the battery monitor's lines, which come whenever the
// idle clock has run on far enough.
std::string commandOutput(const std::string& out);

class ProgramRun {
  public:
    struct Options {
        std::string program;                 // path of the program to run
        std::vector<std::string> arguments;  // given to the program after its name
        std::vector<std::string> wrapper;    // runs the program, e.g. valgrind and its options
        // K47_SIM_* settings and others; the trace is added. The rest of the test's own
        // environment comes along, K47C1_IDLE too, so that one test runs in either mode.
        std::map<std::string, std::string> env;
        bool unprivileged = false;  // run as the user nobody
        bool withPicture = true;    // put an IndicationPicture.bmp in place
        std::function<void(const std::string& workDir)> prepare;  // before the start
        std::string workDir;  // another run's working directory to share; empty: a fresh one
        enum class Output { file, pipe, closed };
        Output output = Output::file;  // standard output: captured, a pipe to us, or closed
    };

    explicit ProgramRun(Options options);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    void start();
    // Waits until the start-up is over: the channels are open and the stale command
    // file has been removed.
    bool waitUntilReady();
    // Writes line to a temporary file with the given mode (owned by the controller's user),
    // then renames it to Commands.txt, so that the controller sees the command whole.
    void dropCommand(const std::string& line, mode_t mode = 0644);
    // Drops line and waits until the controller has consumed it and signalled that it is
    // free: Commands.txt gone, K47_CommandFree.bmp copied anew (it is removed first) and
    // the busy indicator low.
    bool runCommand(const std::string& line,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the program to end; returns the raw wait status, or -1 on timeout.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void sendSignal(int signal);

    // With Output::pipe: stops reading standard output, as a log reader that went away.
    void closeOutputReader();
    // With Output::pipe: our end of it, which nothing reads unless the test does.
    int outputReader() const { return outputReader_; }

    std::string stdoutText() const;
    std::string stderrText() const;
    std::vector<TraceLine> trace() const;
    // How many lines of the trace are exactly this call, e.g. "init 0".
    int countCalls(const std::string& call) const;
    // The latest write to the busy indicator in the trace, e.g. "mraa_gpio_write 13 0".
    std::string lastBusyWrite() const;
    const std::string& workDir() const { return workDir_; }
    const std::string& rootDir() const { return rootDir_; }
    pid_t pid() const { return pid_; }
    std::string path(const std::string& name) const { return workDir_ + "/" + name; }

  private:
    Options options_;
    TemporaryDirectory root_;                          // removed after the program has been ended
    TemporaryDirectory programCopy_{"k47c1-program"};  // the program, where nobody reaches it
    std::string rootDir_;                              // holds workDir_ and the captured output
    std::string workDir_;
    pid_t pid_ = -1;
    int status_ = -1;
    int outputReader_ = -1;
    // Seen before the start: the controller may have removed it by the time one looks.
    bool staleCommandAtStart_ = false;
};

// The host program on the simulated board, with these K47_SIM_* settings.
ProgramRun::Options simProgram(std::map<std::string, std::string> env = {});
// The same in workDir, which another run made: a second controller in its directory.
ProgramRun::Options simProgramIn(const std::string& workDir,
                                 std::map<std::string, std::string> env = {});

// For cases that need a file which root may always write or read: runs the program as
// the user nobody, and is skipped, saying why, where that is impossible.
class UnprivilegedProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason;
        if (!canRunUnprivileged(reason)) GTEST_SKIP() << "skipped: " << reason;
    }
    // Starts the program as nobody; the run lives as long as the test.
    ProgramRun& startUnprivileged(ProgramRun::Options options) {
        options.unprivileged = true;
        run_ = std::make_unique<ProgramRun>(std::move(options));
        run_->start();
        return *run_;
    }

  private:
    std::unique_ptr<ProgramRun> run_;
};
