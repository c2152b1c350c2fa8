// The sysvinit script on the host programs: its supervisor serves commands, restarts the
// controller after any end with the safe state set in between, stops both on request, and
// gives up on a controller that keeps failing at once, and finds a controller whose
// supervisor has died. Each case runs under every shell that a board's /bin/sh may be, and
// under busybox alone without setsid, as on a small image.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "program_harness.h"
#include "service_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shell {
    const char* name;
    const char* binary;
    const char* shebang;
    bool busyboxAlone;  // the script's commands from busybox, which here lacks setsid
};

const Shell shells[] = {
    {"dash", "/bin/dash", "#!/bin/dash", false},
    {"busybox", "/bin/busybox", "#!/bin/busybox sh", false},
    {"bash", "/bin/bash", "#!/bin/bash --posix", false},
    {"busybox_without_setsid", "/bin/busybox", "#!/bin/busybox sh", true},
};

// The commands that the script runs, less setsid; named one by one, so that nothing it
// runs by mistake (halt, poweroff) is busybox's.
const char* const busyboxCommands[] = {"cat",    "date", "dirname", "grep",  "ln",   "mkdir",
                                       "mkfifo", "mv",   "rm",      "sleep", "tail", "tr"};

void PrintTo(const Shell& shell, std::ostream* out) {
    *out << shell.name;
}

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return pollUntil(condition, timeout, std::chrono::milliseconds(5));
}

// The live child of parent whose command name is name, or -1.
pid_t childNamed(pid_t parent, const std::string& name) {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        size_t open = text.find('(');
        size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parentPid = 0;
        rest >> state >> parentPid;
        if (parentPid == parent && state != "Z" &&
            text.substr(open + 1, close - open - 1) == name) {
            found = pid_t(std::atoi(entry->d_name));
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// The live children of parent.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string state;
        pid_t parentPid = 0;
        rest >> state >> parentPid;
        if (parentPid == parent && state != "Z")
            children.push_back(pid_t(std::atoi(entry->d_name)));
    }
    if (proc != nullptr) closedir(proc);
    return children;
}

// Reads, in the background, what the service writes to a terminal or a FIFO, as the reader
// of a serial console would.
class LogReader {
  public:
    explicit LogReader(int fd) : fd_(fd), thread_([this] { readAll(); }) {}
    ~LogReader() {
        done_ = true;
        thread_.join();
        close(fd_);
    }
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    void readAll() {
        while (!done_) {
            pollfd ready{fd_, POLLIN, 0};
            char buffer[4096];
            ssize_t got = poll(&ready, 1, 20) > 0 ? read(fd_, buffer, sizeof buffer) : 0;
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, size_t(got));
            } else {
                // No writer (yet, or any more): a FIFO or a terminal's master says so at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    int fd_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

class InitScriptTest : public testing::TestWithParam<Shell> {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(GetParam().binary, X_OK), 0)
            << GetParam().binary << " is missing (scripts/test.sh installs it)";
        char root[] = "/tmp/k47c1-init-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        mkdir(workDir().c_str(), 0755);
        writeFile(workDir() + "/IndicationPicture.bmp",
                  readFile(std::string(K47_SOURCE_DIR) + "/examples/IndicationPicture.bmp"));
        // The script as installed, run by the shell under test, the supervisor too.
        std::string bin;
        if (GetParam().busyboxAlone) {
            bin = root_ + "/bin";
            mkdir(bin.c_str(), 0755);
            for (const char* command : busyboxCommands) {
                ASSERT_EQ(symlink("/bin/busybox", (bin + "/" + command).c_str()), 0);
            }
        }
        ASSERT_TRUE(installUnderShell("k47c1.init", scriptPath(), GetParam().shebang, bin));
        // The log keeper that it shares, as installed, under the same shell.
        installUnderShell("k47c1-log-keeper", keeperPath(), GetParam().shebang);
        writeDefaults({});
    }

    void TearDown() override {
        // Whatever a failed case left running; the supervisor leads a process group of its
        // own where setsid made one.
        std::vector<pid_t> service;
        for (pid_t pid : {supervisorPid(), controllerPid_}) {
            if (pid > 0 && !processGone(pid)) service.push_back(pid);
        }
        if (!service.empty()) runScript("stop");
        // A second supervisor, and the controller of each, that no pid file names.
        for (pid_t supervisor : processesWith({scriptPath() + " supervise"})) {
            for (pid_t child : childrenOf(supervisor)) service.push_back(child);
            service.push_back(supervisor);
        }
        for (pid_t pid : service) {
            if (!processGone(pid)) kill(pid, SIGKILL);
            kill(-pid, SIGKILL);
        }
        if (getenv("K47_KEEP_TEST_DIRS") == nullptr) {
            int status = system(("rm -rf '" + root_ + "'").c_str());
            (void)status;
        }
    }

    // A stand-in controller that says far more than a pipe holds (3,000 lines), makes the
    // file saidAll, and is then quiet until stopped; its path.
    std::string writeChattyController(const std::string& saidAll) const {
        const std::string chatty = root_ + "/chatty-k47c1";
        writeFile(chatty,
                  "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do\n"
                  "    echo \"line $i of a controller with a lot to say\"\n"
                  "    i=$((i + 1))\ndone\n: >'" +
                      saidAll + "'\nwhile :; do sleep 1; done\n");
        chmod(chatty.c_str(), 0755);
        return chatty;
    }

    std::string workDir() const { return root_ + "/work"; }
    std::string scriptPath() const { return root_ + "/k47c1"; }
    std::string keeperPath() const { return root_ + "/k47c1-log-keeper"; }
    std::string logPath() const { return root_ + "/log"; }
    std::string logText() const { return readFile(logPath()); }

    // The settings file with the host programs on the simulated board, changed by changes.
    void writeDefaults(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> settings = {
            {"K47C1_DIR", workDir()},
            {"K47C1_BIN", K47C1_SIM_PATH},
            {"K47C1_SAFE", K47C1_SAFE_SIM_PATH},
            {"K47C1_LOG", root_ + "/log"},
            {"K47C1_LOG_WRITER", K47C1_LOG_WRITER_PATH},
            {"K47C1_LOG_KEEPER", keeperPath()},
            {"K47C1_PIDFILE", root_ + "/pid"},
            {"K47C1_RESTART_S", "1"},
            {"K47_SIM_TRACE", root_ + "/trace"},
            {"K47_SIM_TRACE_APPEND", "1"},
            {"K47_SIM_SPEED", "20"},
        };
        writeSettings(root_ + "/defaults", settings, changes);
    }

    // Runs the script with one action; returns its exit code and keeps what it printed.
    int runScript(const std::string& action, const std::string& defaults = "") {
        return runWithSettings(defaults.empty() ? root_ + "/defaults" : defaults, scriptPath(),
                               action, root_ + "/output", output_, scriptWrapper_);
    }

    pid_t supervisorPid() const { return pid_t(std::atoi(readFile(root_ + "/pid").c_str())); }

    // The supervisor's running controller, named name, or -1; kept for the clean-up.
    pid_t controllerOf(pid_t supervisor, const std::string& name = "k47c1-sim") {
        pid_t controller = childNamed(supervisor, name);
        if (controller > 0) controllerPid_ = controller;
        return controller;
    }

    std::vector<std::string> traceCalls() const {
        std::vector<std::string> calls;
        for (const auto& line : readLines(root_ + "/trace")) {
            size_t blank = line.find(' ');
            if (blank != std::string::npos) calls.push_back(line.substr(blank + 1));
        }
        return calls;
    }

    // Waits until the controller's count-th start in all is through its start-up: it has
    // opened the channels and removed the command file that it found, or said that there
    // was none (removals counts those sayings so far).
    bool waitForStartUp(size_t count, size_t removals, bool commandFileFound) {
        return waitFor([&] {
            std::vector<std::string> calls = traceCalls();
            if (size_t(std::count(calls.begin(), calls.end(), "mraa_aio_init 2")) < count) {
                return false;
            }
            return commandFileFound ? !fileExists(workDir() + "/Commands.txt")
                                    : countOf(logText(), "rm: ") >= int(removals);
        });
    }

    // Puts line in place in dir as a command source does.
    static void dropCommand(const std::string& dir, const std::string& line) {
        writeFile(dir + "/Commands.tmp", line);
        ASSERT_EQ(rename((dir + "/Commands.tmp").c_str(), (dir + "/Commands.txt").c_str()), 0);
    }

    size_t callCount(const std::string& call) const {
        std::vector<std::string> calls = traceCalls();
        return size_t(std::count(calls.begin(), calls.end(), call));
    }

    int send(const std::string& line) {
        std::string command = std::string(K47C1_SEND_PATH) + " -t 30 -d '" + workDir() + "' '" +
                              line + "' >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The pids of the processes whose arguments hold all of parts.
    static std::vector<pid_t> processesWith(const std::vector<std::string>& parts) {
        std::vector<pid_t> found;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
            pid_t pid = pid_t(std::atoi(entry->d_name));
            if (pid <= 0 || processGone(pid)) continue;
            std::string arguments = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            bool all = true;
            for (const auto& part : parts) all = all && arguments.find(part) != std::string::npos;
            if (all) found.push_back(pid);
        }
        if (proc != nullptr) closedir(proc);
        return found;
    }

    // The supervisors, less the subshells that each runs beside its controller.
    std::vector<pid_t> supervisors() const {
        std::vector<pid_t> found = processesWith({scriptPath() + " supervise"});
        std::vector<pid_t> leaders;
        for (pid_t pid : found) {
            bool subshell = false;
            for (pid_t other : found) {
                std::vector<pid_t> children = childrenOf(other);
                subshell = subshell || std::count(children.begin(), children.end(), pid) > 0;
            }
            if (!subshell) leaders.push_back(pid);
        }
        return leaders;
    }

    std::string rootDir() const { return root_; }

    std::string output_;
    std::string scriptWrapper_;  // runs the script, e.g. in a mount namespace of its own

  private:
    static std::vector<std::string> readLines(const std::string& path) {
        std::istringstream text(readFile(path));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    std::string root_;
    pid_t controllerPid_ = -1;
};

// The time stamp, in whole seconds, of the log line that holds position at; -1 if it has none.
time_t stampOfLineAt(const std::string& log, size_t at) {
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::tm fields{};
    if (strptime(log.c_str() + start, "%Y-%m-%d %H:%M:%S", &fields) == nullptr) return -1;
    return timegm(&fields);
}

// The position of the first element of part at or after from in whole, or npos.
size_t findRun(const std::vector<std::string>& whole, const std::vector<std::string>& part,
               size_t from = 0) {
    for (size_t at = from; at + part.size() <= whole.size(); ++at) {
        if (std::equal(part.begin(), part.end(), whole.begin() + long(at))) return at;
    }
    return std::string::npos;
}

// Whether calls hold lastRunCall, the wheels' last width of a run that was cut, and right
// after it the safe-state tool's calls and the next controller's start-up.
testing::AssertionResult safeStateBetweenRuns(const std::vector<std::string>& calls,
                                              const std::string& lastRunCall) {
    size_t running = findRun(calls, {lastRunCall});
    if (running == std::string::npos) {
        return testing::AssertionFailure() << "no " << lastRunCall << " in the trace";
    }
    std::vector<std::string> expected = safeToolCalls;
    expected.insert(expected.end(), {"mraa_pwm_init 6", "mraa_pwm_enable 6 0"});
    size_t safe = findRun(calls, expected, running + 1);
    if (safe != running + 1) {
        return testing::AssertionFailure() << "the safe state and the start-up at " << safe
                                           << ", not right after the run at " << running;
    }
    return testing::AssertionSuccess();
}

// Whether calls end with the controller's own safe stop followed by toolRuns runs of the
// safe-state tool, and nothing else.
testing::AssertionResult endsWithSafeStopAndTool(const std::vector<std::string>& calls,
                                                 int toolRuns) {
    size_t controllerStop = findRun(calls, safeStopCalls);
    if (controllerStop == std::string::npos) {
        return testing::AssertionFailure() << "no safe stop of the controller in the trace";
    }
    std::vector<std::string> expected = safeStopCalls;
    for (int run = 0; run < toolRuns; ++run) {
        expected.insert(expected.end(), safeToolCalls.begin(), safeToolCalls.end());
    }
    std::vector<std::string> rest(calls.begin() + long(controllerStop), calls.end());
    if (rest != expected) {
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << "after the safe stop:";
        for (const std::string& call : rest) failure << "\n  " << call;
        return failure;
    }
    return testing::AssertionSuccess();
}

TEST_P(InitScriptTest, StartServesCommandsAndStopEndsBothWithTheSafeStateAfter) {
    EXPECT_EQ(runScript("status"), 3) << output_;
    ASSERT_EQ(runScript("start"), 0) << output_;
    EXPECT_EQ(runScript("status"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t supervisor = supervisorPid();
    pid_t controller = controllerOf(supervisor);
    ASSERT_GT(controller, 0);
    // A second start leaves the running one alone.
    EXPECT_EQ(runScript("start"), 0) << output_;
    EXPECT_EQ(supervisorPid(), supervisor);

    EXPECT_EQ(send("xxxxxx002xx053"), 0) << logText();
    // The log writer has it a moment after the controller printed it.
    EXPECT_TRUE(waitFor([&] {
        return logText().find("Driving forward for 1000000us\nSet headlight to 3\n") !=
               std::string::npos;
    })) << logText();

    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(processGone(supervisor));
    EXPECT_TRUE(processGone(controller));
    EXPECT_EQ(runScript("status"), 3) << output_;

    // The safe state before the start; the controller's own stop, its end as the supervisor
    // saw it, then the safe state: by the supervisor and once more by stop.
    std::string log = logText();
    size_t stopped = log.find("Stopped by signal 15\n");
    size_t ended = log.find("ended by signal 15");
    size_t safe = log.find("Safe state: left wheel (pin 6) 0 and off", ended);
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopped, ended) << log;
    EXPECT_NE(safe, std::string::npos) << log;
    EXPECT_EQ(countOf(log, "Safe state:"), 3) << log;
    // No shell's note of a job that a signal ended.
    EXPECT_EQ(countOf(log, "Terminated"), 0) << log;
    EXPECT_EQ(findRun(traceCalls(), safeToolCalls), 0u);

    EXPECT_TRUE(endsWithSafeStopAndTool(traceCalls(), 2));
}

// The settings file's idle mode reaches the controller: a waiting one watches its working
// directory, a spinning one never does. The settings file that the board's install puts in
// place ("installed", with this test's paths after it) has it wait, to share the board's
// one core.
TEST_P(InitScriptTest, TheIdleModeOfTheSettingsReachesTheController) {
    size_t starts = 0;
    for (const char* mode : {"wait", "spin", "installed"}) {
        SCOPED_TRACE(mode);
        if (std::string(mode) == "installed") {
            writeDefaults({});
            writeFile(rootDir() + "/defaults",
                      readFile(std::string(K47_SOURCE_DIR) + "/deploy/k47c1.default") +
                          readFile(rootDir() + "/defaults"));
        } else {
            writeDefaults({{"K47C1_IDLE", mode}});
        }
        ASSERT_EQ(runScript("start"), 0) << output_;
        ++starts;
        ASSERT_TRUE(waitForStartUp(starts, starts, false)) << logText();
        pid_t controller = controllerOf(supervisorPid());
        ASSERT_GT(controller, 0);
        EXPECT_EQ(send("xxxxxxxxxxxxx2"), 0) << logText();
        EXPECT_EQ(holdsAFileWatch(controller), std::string(mode) != "spin");
        EXPECT_EQ(runScript("stop"), 0) << output_;
        EXPECT_TRUE(processGone(controller));
    }
}

TEST_P(InitScriptTest, AKilledControllerIsFollowedByTheSafeStateAndARestartThatServes) {
    // The board at its own speed: the manoeuvre below lasts 49.5 s, so that the kill lands
    // inside it however late this test gets to it.
    writeDefaults({{"K47_SIM_SPEED", "1"}, {"K47C1_RESTART_S", "2"}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t supervisor = supervisorPid();
    pid_t killed = controllerOf(supervisor);
    ASSERT_GT(killed, 0);

    // Both wheels running.
    writeFile(workDir() + "/Commands.tmp", "xxxxxx099xx053\n");
    ASSERT_EQ(rename((workDir() + "/Commands.tmp").c_str(), (workDir() + "/Commands.txt").c_str()),
              0);
    const std::string lastRunCall = "mraa_pwm_pulsewidth_us 5 1000";
    ASSERT_TRUE(waitFor([&] { return findRun(traceCalls(), {lastRunCall}) != std::string::npos; }));
    ASSERT_EQ(kill(killed, SIGKILL), 0);

    // The first after the one before the start.
    ASSERT_TRUE(waitFor([&] { return countOf(logText(), "Safe state:") == 2; })) << logText();
    EXPECT_NE(logText().find("(pid " + std::to_string(killed) + ") ended by signal 9"),
              std::string::npos)
        << logText();
    // The restarted controller removes the killed one's command unread: it is not run twice.
    ASSERT_TRUE(waitForStartUp(2, 1, true)) << logText();
    pid_t restarted = controllerOf(supervisor);
    EXPECT_GT(restarted, 0);
    EXPECT_NE(restarted, killed);

    // K47C1_RESTART_S=2 between the end and the next start, by the log's stamps of whole
    // seconds: a pause of 2 s moves them on by at least 2, none by at most 1.
    std::string log = logText();
    size_t pause = log.find("supervisor: restarting the controller in 2 s\n");
    size_t restart = log.find("supervisor: starting the controller", pause);
    ASSERT_NE(restart, std::string::npos) << log;
    EXPECT_GE(stampOfLineAt(log, restart) - stampOfLineAt(log, pause), 2) << log;

    EXPECT_EQ(send("xxxxxx002xx043"), 0) << logText();
    EXPECT_TRUE(waitFor([&] {
        return logText().find("Camera to position 4\n") != std::string::npos;
    })) << logText();
    EXPECT_EQ(countOf(logText(), "Driving forward for 49500000us"), 1) << logText();

    // The wheels' last widths, then the tool's zeros, then the next controller's start-up.
    EXPECT_TRUE(safeStateBetweenRuns(traceCalls(), lastRunCall));
    EXPECT_EQ(runScript("stop"), 0) << output_;
}

// A supervisor that dies (SIGKILL, the kernel's out-of-memory killer) leaves its controller
// running and taking commands, with nothing to restart it.
TEST_P(InitScriptTest, AControllerWhoseSupervisorDiedIsFoundByStatusStartAndStop) {
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t supervisor = supervisorPid();
    pid_t controller = controllerOf(supervisor);
    ASSERT_GT(controller, 0);
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return processGone(supervisor); }));

    EXPECT_EQ(runScript("status"), 0) << output_;
    EXPECT_NE(output_.find("without its supervisor (controller pid " + std::to_string(controller)),
              std::string::npos)
        << output_;
    // No second supervisor, whose controllers would fail on the directory's lock and have
    // the safe state set under the running one after each failure.
    EXPECT_EQ(runScript("start"), 1) << output_;
    EXPECT_NE(output_.find("restart"), std::string::npos) << output_;
    EXPECT_EQ(send("xxxxxx002xx053"), 0) << logText();
    std::string log = logText();
    EXPECT_EQ(countOf(log, "starting the controller"), 1) << log;
    // Only the one before the start.
    EXPECT_EQ(countOf(log, "Safe state:"), 1) << log;
    EXPECT_LT(log.find("Safe state:"), log.find("starting the controller")) << log;

    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(processGone(controller));
    EXPECT_EQ(runScript("status"), 3) << output_;
    // The controller's own stop, then the safe-state tool.
    log = logText();
    size_t stopped = log.find("Stopped by signal 15\n");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_NE(log.find("Safe state:", stopped), std::string::npos) << log;
    EXPECT_TRUE(endsWithSafeStopAndTool(traceCalls(), 1));

    // Nothing is left that keeps the service from starting afresh.
    EXPECT_EQ(runScript("start"), 0) << output_;
    EXPECT_EQ(runScript("status"), 0) << output_;
    EXPECT_NE(output_.find("(supervisor pid"), std::string::npos) << output_;
}

TEST_P(InitScriptTest, AControllerThatFailsAtOnceFiveTimesMakesTheSupervisorGiveUp) {
    // A log writer that comes late: every controller's last words, which lack a line feed,
    // still wait in its pipe when the supervisor says how that controller ended.
    const std::string lateWriter = rootDir() + "/late-k47c1-log";
    writeFile(lateWriter,
              "#!/bin/sh\nsleep 1\nexec '" + std::string(K47C1_LOG_WRITER_PATH) + "' \"$@\"\n");
    chmod(lateWriter.c_str(), 0755);
    writeDefaults(
        {{"K47_SIM_FAIL_PINS", "13"}, {"K47C1_RESTART_S", "0"}, {"K47C1_LOG_WRITER", lateWriter}});
    // It may have given up already by the time start looks.
    runScript("start");
    ASSERT_TRUE(waitFor([&] { return logText().find("giving up") != std::string::npos; }))
        << logText();
    // Gone, with its pid file left to tell that it did not stop on request.
    ASSERT_TRUE(waitFor([&] { return runScript("status") == 1; })) << output_;
    std::string log = logText();
    EXPECT_EQ(countOf(log, "supervisor: starting the controller"), 5) << log;
    // Each within the 10 s that count as a failed start; the seconds may tick over.
    EXPECT_EQ(countOf(log, "ended with status 1 after "), 5) << log;
    // Before the first start, and after each end.
    EXPECT_EQ(countOf(log, "Safe state:"), 6) << log;
    EXPECT_EQ(countOf(log, "Are you sure that pin 13 you requested is valid on your platform?\n"),
              5u)
        << log;
}

TEST_P(InitScriptTest, StopWhenNotRunningStillSetsTheSafeState) {
    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_EQ(countOf(logText(), "Safe state:"), 1) << logText();
    EXPECT_EQ(traceCalls(), safeToolCalls);
    EXPECT_EQ(runScript("status"), 3) << output_;
}

TEST_P(InitScriptTest, SettingsThatCannotWorkAreRefusedWithTheirLsbCodes) {
    // A keeper left from an install whose services call it otherwise.
    const std::string otherKeeper = rootDir() + "/other-k47c1-log-keeper";
    std::string other = readFile(keeperPath());
    size_t call = other.find("\ncall=1\n");
    ASSERT_NE(call, std::string::npos);
    writeFile(otherKeeper, other.replace(call, 8, "\ncall=2\n"));
    chmod(otherKeeper.c_str(), 0755);
    const std::string keeperRefused = " is missing or from another install";
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        std::string defaultsPath;  // empty: the test's own
        const char* action;
        int exitCode;
        std::string said;
    };
    const Case cases[] = {
        {"no working directory", {{"K47C1_DIR", "/nonexistent"}}, "", "start", 6, "K47C1_DIR"},
        {"restart pause", {{"K47C1_RESTART_S", "soon"}}, "", "start", 6, "K47C1_RESTART_S"},
        {"relative path", {{"K47C1_LOG", "k47c1.log"}}, "", "start", 6, "absolute"},
        {"idle mode", {{"K47C1_IDLE", "sleep"}}, "", "start", 6, "K47C1_IDLE=sleep"},
        {"no controller", {{"K47C1_BIN", "/nonexistent/k47c1"}}, "", "start", 5, "executable"},
        {"log size", {{"K47C1_LOG_MAX", "1M"}}, "", "start", 6, "K47C1_LOG_MAX"},
        {"log size 0", {{"K47C1_LOG_MAX", "0"}}, "", "start", 6, "K47C1_LOG_MAX"},
        {"old logs", {{"K47C1_LOG_KEEP", "-1"}}, "", "start", 6, "K47C1_LOG_KEEP"},
        {"no log keeper",
         {{"K47C1_LOG_KEEPER", "/nonexistent/k47c1-log-keeper"}},
         "",
         "start",
         5,
         "/nonexistent/k47c1-log-keeper" + keeperRefused},
        {"a log keeper of another install",
         {{"K47C1_LOG_KEEPER", otherKeeper}},
         "",
         "start",
         5,
         otherKeeper + keeperRefused},
        {"unreadable settings file", {}, "/nonexistent/k47c1", "start", 6, "settings file"},
        {"status of an unreadable settings file",
         {},
         "/nonexistent/k47c1",
         "status",
         4,
         "settings file"},
        {"unknown action", {}, "", "reload-now", 2, "Usage"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeDefaults(testCase.changes);
        EXPECT_EQ(runScript(testCase.action, testCase.defaultsPath), testCase.exitCode) << output_;
        EXPECT_NE(output_.find(testCase.said), std::string::npos) << output_;
        writeDefaults({});
        EXPECT_EQ(runScript("status"), 3) << output_;
    }
}

// Started twice at once (by hand during the boot's own start, say), the service runs one
// supervisor, whose controller never meets a second one at the directory's lock (each such
// failure would be followed by a safe state under the running controller); stop then
// leaves nothing running.
TEST_P(InitScriptTest, StartsAtOnceRunOneSupervisorAndStopEndsEverything) {
    std::string starts;
    for (int start = 0; start < 3; ++start) {
        starts += "(K47C1_DEFAULTS='" + rootDir() + "/defaults' '" + scriptPath() +
                  "' start >/dev/null 2>&1 </dev/null; echo $? >'" + rootDir() + "/start" +
                  std::to_string(start) + "') & ";
    }
    ASSERT_EQ(system((starts + "wait").c_str()), 0);
    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(readFile(rootDir() + "/start" + std::to_string(start)), "0\n") << logText();
    }
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    EXPECT_EQ(supervisors().size(), 1u);
    EXPECT_EQ(send("xxxxxx002xx053"), 0) << logText();
    std::string log = logText();
    EXPECT_EQ(countOf(log, "supervisor: starting the controller"), 1) << log;
    EXPECT_EQ(countOf(log, "Another controller"), 0) << log;
    EXPECT_EQ(countOf(log, "Safe state:"), 1) << log;

    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_NE(output_.find("Stopped k47c1"), std::string::npos) << output_;
    EXPECT_TRUE(supervisors().empty());
    for (pid_t controller : processesWith({K47C1_SIM_PATH})) {
        char cwd[4096] = {};
        std::string link = "/proc/" + std::to_string(controller) + "/cwd";
        ssize_t length = readlink(link.c_str(), cwd, sizeof cwd - 1);
        EXPECT_NE(std::string(cwd, size_t(std::max<ssize_t>(length, 0))), workDir())
            << "controller " << controller << " still runs";
    }
    EXPECT_EQ(runScript("status"), 3) << output_;
}

// A lock left by a start that died (power lost during it) is taken over, as is one that
// names a process that is no start, stop or restart (its pid used again since).
TEST_P(InitScriptTest, ALockLeftByAStartThatDiedIsTakenOver) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    for (pid_t holder : {gone, getpid()}) {
        SCOPED_TRACE(holder == gone ? "a holder that is gone" : "a pid used again");
        writeFile(rootDir() + "/pid.lock", std::to_string(holder) + "\n");
        EXPECT_EQ(runScript("start"), 0) << output_;
        EXPECT_FALSE(fileExists(rootDir() + "/pid.lock"));
        EXPECT_EQ(runScript("stop"), 0) << output_;
    }
}

// Killed together (the out-of-memory killer, say), the supervisor and the controller leave
// the wheels at their last widths: the next start sets the safe state before the
// controller's start-up enables the outputs.
TEST_P(InitScriptTest, AStartAfterBothWereKilledSetsTheSafeStateFirst) {
    writeDefaults({{"K47_SIM_SPEED", "1"}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t supervisor = supervisorPid();
    pid_t controller = controllerOf(supervisor);
    ASSERT_GT(controller, 0);
    dropCommand(workDir(), "xxxxxx099xx053\n");
    const std::string lastRunCall = "mraa_pwm_pulsewidth_us 5 1000";
    ASSERT_TRUE(waitFor([&] { return callCount(lastRunCall) == 1; }));
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_EQ(kill(controller, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return processGone(supervisor) && processGone(controller); }));

    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(2, 1, true)) << logText();
    EXPECT_TRUE(safeStateBetweenRuns(traceCalls(), lastRunCall));
    EXPECT_EQ(countOf(logText(), "Driving forward for 49500000us"), 1) << logText();
    EXPECT_EQ(runScript("stop"), 0) << output_;
}

// A serial console or a FIFO as the log: reading it would wait for input, and writing it
// may wait for its reader. After a kill in the middle of a drive, the safe state and the
// restart come all the same, and stop ends the service as usual.
TEST_P(InitScriptTest, ALogOnATerminalOrAFifoHoldsUpNeitherTheSafeStateNorTheRestart) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a FIFO");
        std::string logName = rootDir() + "/log.fifo";
        int reading = -1;
        if (terminal) {
            reading = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(reading, 0);
            ASSERT_EQ(grantpt(reading), 0);
            ASSERT_EQ(unlockpt(reading), 0);
            logName = ptsname(reading);
        } else {
            ASSERT_EQ(mkfifo(logName.c_str(), 0600), 0);
            reading = open(logName.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reading, 0);
        }
        LogReader log(reading);
        writeDefaults({{"K47C1_LOG", logName}, {"K47_SIM_SPEED", "1"}});
        const std::string startUp = "mraa_aio_init 2";
        const std::string lastRunCall = "mraa_pwm_pulsewidth_us 5 1000";
        size_t starts = callCount(startUp);
        size_t runs = callCount(lastRunCall);

        ASSERT_EQ(runScript("start"), 0) << output_;
        // Through its start-up, whose removal would take a command dropped before it: rm says
        // that there was none.
        ASSERT_TRUE(waitFor([&] {
            return callCount(startUp) == starts + 1 && countOf(log.text(), "rm: ") == 1;
        })) << log.text();
        pid_t controller = controllerOf(supervisorPid());
        ASSERT_GT(controller, 0);
        dropCommand(workDir(), "xxxxxx099xx053\n");
        ASSERT_TRUE(waitFor([&] { return callCount(lastRunCall) == runs + 1; })) << log.text();
        ASSERT_EQ(kill(controller, SIGKILL), 0);

        EXPECT_TRUE(waitFor([&] { return callCount(startUp) == starts + 2; })) << log.text();
        std::vector<std::string> calls = traceCalls();
        size_t running = calls.size();
        for (size_t at = 0; at < calls.size(); ++at) {
            if (calls[at] == lastRunCall) running = at;
        }
        ASSERT_LT(running, calls.size());
        EXPECT_EQ(findRun(calls, safeToolCalls, running + 1), running + 1);
        EXPECT_TRUE(waitFor([&] {
            return log.text().find("ended by signal 9") != std::string::npos;
        })) << log.text();
        EXPECT_EQ(runScript("stop"), 0) << output_;
        unlink(logName.c_str());
    }
}

// A FIFO as the log that nobody reads, full: stop's own lines must not keep it (and so the
// board's shutdown) waiting for a reader.
TEST_P(InitScriptTest, StopIsNotHeldUpByAFullFifoAsTheLog) {
    const std::string logName = rootDir() + "/log.fifo";
    ASSERT_EQ(mkfifo(logName.c_str(), 0600), 0);
    int filler = open(logName.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    writeDefaults({{"K47C1_LOG", logName}});
    // A stop that hangs is ended, and fails, here.
    scriptWrapper_ = "timeout 60";
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitFor([&] { return callCount("mraa_aio_init 2") == 1; }));
    pid_t controller = controllerOf(supervisorPid());
    ASSERT_GT(controller, 0);
    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(processGone(controller));
    // The controller's safe stop, then the safe-state tool: by the supervisor and by stop.
    EXPECT_TRUE(endsWithSafeStopAndTool(traceCalls(), 2));
    scriptWrapper_.clear();
    close(filler);
}

// The working directory replaced while the service runs: the controller would poll the old
// one, deaf. It is started again in the new one, where a command is then carried out.
TEST_P(InitScriptTest, AControllerIsStartedAgainInAWorkingDirectoryReplacedUnderIt) {
    struct Replacement {
        const char* name;
        bool mounted;  // in a mount namespace of the service's own
        const char* command;
    };
    const Replacement replacements[] = {
        {"removed and made again", false, "rm -rf DIR && mkdir DIR"},
        {"moved aside and made again", false, "mv DIR DIR.old && mkdir DIR"},
        {"a share mounted on it", true, "mount -t tmpfs -o size=8m k47c1-share DIR"},
    };
    for (const Replacement& replacement : replacements) {
        SCOPED_TRACE(replacement.name);
        writeFile(logPath(), "");
        scriptWrapper_ = replacement.mounted ? "unshare -m --propagation private" : "";
        ASSERT_EQ(runScript("start"), 0) << output_;
        ASSERT_TRUE(waitFor([&] { return countOf(logText(), "rm: ") == 1; })) << logText();
        pid_t supervisor = supervisorPid();
        pid_t controller = controllerOf(supervisor);
        ASSERT_GT(controller, 0);
        // What the service sees, in its namespace.
        std::string view =
            replacement.mounted ? "nsenter -t " + std::to_string(supervisor) + " -m -- " : "";
        scriptWrapper_ = view;
        auto inView = [&](std::string command) {
            for (size_t at; (at = command.find("DIR")) != std::string::npos;) {
                command.replace(at, 3, workDir());
            }
            return system((view + "sh -c \"" + command + "\"").c_str());
        };
        ASSERT_EQ(inView(replacement.command), 0);
        // Started again there; a command put in place before would be removed unread by
        // the start-up, as any that no controller has taken.
        ASSERT_TRUE(waitFor([&] {
            return countOf(logText(), "supervisor: starting the controller") == 2 &&
                   countOf(logText(), "rm: ") == 2;
        })) << logText();
        ASSERT_EQ(inView("cp '" + std::string(K47_SOURCE_DIR) +
                         "/examples/IndicationPicture.bmp' DIR/ && printf 'xxxxxx002xx053\\n' "
                         ">DIR/Commands.tmp && mv DIR/Commands.tmp DIR/Commands.txt"),
                  0);
        EXPECT_TRUE(waitFor([&] {
            return logText().find("Set headlight to 3\n") != std::string::npos &&
                   inView("test ! -e DIR/Commands.txt") == 0;
        })) << logText();
        EXPECT_NE(logText().find("is no longer the directory that the controller (pid " +
                                 std::to_string(controller) + ") works in"),
                  std::string::npos)
            << logText();
        EXPECT_EQ(runScript("status"), 0) << output_;
        EXPECT_EQ(runScript("stop"), 0) << output_;
        scriptWrapper_.clear();
    }
}

// Without its supervisor nothing restarts a controller whose directory was replaced: status
// says that it takes no commands instead of calling it running.
TEST_P(InitScriptTest, StatusDoesNotCallAControllerDeafToItsDirectoryRunning) {
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t supervisor = supervisorPid();
    pid_t controller = controllerOf(supervisor);
    ASSERT_GT(controller, 0);
    // The supervisor and all it runs beside the controller.
    for (pid_t child : childrenOf(supervisor)) {
        if (child != controller) kill(child, SIGKILL);
    }
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return processGone(supervisor); }));
    EXPECT_EQ(runScript("status"), 0) << output_;

    ASSERT_EQ(rename(workDir().c_str(), (workDir() + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(workDir().c_str(), 0755), 0);
    EXPECT_EQ(runScript("status"), 1) << output_;
    EXPECT_NE(output_.find("takes no commands"), std::string::npos) << output_;
    EXPECT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(processGone(controller));
}

// k47c1-send's answer for a command that the restarted controller's start-up removed:
// not carried out when no controller had read it, stopped when it was under way at the
// kill (once the restarted controller is ready, not at the end of the sender's wait).
TEST_P(InitScriptTest, TheSenderTellsACommandRemovedUnreadFromOneUnderWayAtAKill) {
    struct Case {
        const char* name;
        const char* line;
        int exitStatus;
        const char* said;
    };
    const Case cases[] = {
        {"sent while no controller runs", "xxxxxx002xx053", 1, "removed unread"},
        {"sent during the pause before a restart", "xxxxxx002xx053", 1, "removed unread"},
        {"under way when the controller was killed", "xxxxxx099xx053", 4, "ended while it ran"},
    };
    writeDefaults({{"K47_SIM_SPEED", "1"}, {"K47C1_RESTART_S", "3"}});
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeFile(logPath(), "");
        std::string name = testCase.name;
        bool beforeStart = name == cases[0].name;
        if (!beforeStart) {
            ASSERT_EQ(runScript("start"), 0) << output_;
            ASSERT_TRUE(waitFor([&] { return countOf(logText(), "rm: ") == 1; })) << logText();
        }
        pid_t controller = controllerOf(supervisorPid());
        if (name == cases[1].name) {
            ASSERT_EQ(kill(controller, SIGKILL), 0);
            ASSERT_TRUE(waitFor([&] {
                return logText().find("restarting the controller in 3 s") != std::string::npos;
            }));
        }
        std::string command = std::string("timeout 120 ") + K47C1_SEND_PATH + " -t 5 -d '" +
                              workDir() + "' '" + testCase.line + "' 2>&1 </dev/null";
        FILE* sender = popen(command.c_str(), "r");
        ASSERT_NE(sender, nullptr);
        if (beforeStart) {
            ASSERT_TRUE(waitFor([&] { return fileExists(workDir() + "/Commands.txt"); }));
            ASSERT_EQ(runScript("start"), 0) << output_;
        }
        if (name == cases[2].name) {
            ASSERT_TRUE(waitFor([&] {
                return logText().find("Driving forward for 49500000us") != std::string::npos;
            }));
            ASSERT_EQ(kill(controller, SIGKILL), 0);
        }
        std::string said;
        int status = finishPipe(sender, said);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == testCase.exitStatus)
            << status << ": " << said << logText();
        EXPECT_NE(said.find(testCase.said), std::string::npos) << said;
        if (testCase.exitStatus == 1) {
            EXPECT_EQ(countOf(logText(), "commandsLine="), 0) << logText();
        }
        EXPECT_FALSE(fileExists(workDir() + "/.Commands.txt.unread"));
        EXPECT_EQ(runScript("stop"), 0) << output_;
    }
}

// A kill during the picture's copy leaves its temporary file, which would fill a small card
// over many kills; the next start-up removes those and nothing else.
TEST_P(InitScriptTest, TheControllersStartUpRemovesItsOwnStaleTemporariesAlone) {
    enum class Kind { file, othersFile, link, directory };
    struct Planted {
        const char* name;
        Kind kind;
        bool removed;
    };
    const Planted planted[] = {
        {".K47_CommandFree.bmp.a1B2c3", Kind::file, true},
        {".K47_CommandFree.bmp.ZZ9900", Kind::file, true},
        {".Battery.txt.Qw3rTy", Kind::file, true},
        {".K47_CommandFree.bmp.link00", Kind::link, false},
        {".K47_CommandFree.bmp.dir000", Kind::directory, false},
        {".K47_CommandFree.bmp.nobody", Kind::othersFile, false},
        {".K47_CommandFree.bmp.a1B2c3d", Kind::file, false},
        {".K47_CommandFree.bmp.a1-2c3", Kind::file, false},
        {"K47_CommandFree.bmp.a1B2c3", Kind::file, false},
        {".IndicationPicture.bmp.a1B2c3", Kind::file, false},
    };
    std::string outside = rootDir() + "/outside";
    writeFile(outside, "kept");
    for (const Planted& file : planted) {
        std::string path = workDir() + "/" + file.name;
        switch (file.kind) {
            case Kind::file:
            case Kind::othersFile:
                writeFile(path, std::string(65536, 'x'));
                if (file.kind == Kind::othersFile) {
                    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                }
                break;
            case Kind::link:
                ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
                break;
            case Kind::directory:
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                break;
        }
    }
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    EXPECT_TRUE(waitFor([&] {
        for (const Planted& file : planted) {
            if (file.removed && fileExists(workDir() + "/" + file.name)) return false;
        }
        return true;
    }));
    for (const Planted& file : planted) {
        struct stat status {};
        EXPECT_EQ(lstat((workDir() + "/" + file.name).c_str(), &status) == 0, !file.removed)
            << file.name;
    }
    EXPECT_EQ(readFile(outside), "kept");
    EXPECT_EQ(send("xxxxxx002xx053"), 0) << logText();
    EXPECT_EQ(runScript("stop"), 0) << output_;
}

// The controller's lines in text: not the service's own (stamped) lines, nor the safe-state
// tool's, nor the battery's, which come whenever the idle clock has run on far enough.
std::vector<std::string> controllerLinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::tm fields{};
        const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S k47c1 ", &fields);
        if (rest == nullptr && line.rfind("batteryStatus=", 0) != 0 &&
            line.rfind("Safe state:", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The process running program (by its name) with argument among its arguments, or -1.
pid_t processRunning(const std::string& name, const std::string& argument) {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
        std::string dir = std::string("/proc/") + entry->d_name;
        std::string command = readFile(dir + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', '\n');
        if (readFile(dir + "/comm") == name + "\n" &&
            command.find("\n" + argument + "\n") != std::string::npos &&
            !processGone(std::atoi(entry->d_name))) {
            found = pid_t(std::atoi(entry->d_name));
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// A controller that prints fast, under a log of a few KiB: the log's files, KEEP old ones
// at most, each within its size but for one line, hold the end of what it printed, every
// line whole and in order.
TEST_P(InitScriptTest, TheLogIsKeptWithinItsSizeAndLosesNoLineAtARotation) {
    const size_t maxBytes = 1024;
    const int keep = 3;
    writeDefaults({{"K47_SIM_SPEED", "50"},
                   {"K47C1_LOG_MAX", std::to_string(maxBytes)},
                   {"K47C1_LOG_KEEP", std::to_string(keep)}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    std::string lines;
    std::vector<std::string> printed;
    for (int i = 0; i < 200; ++i) {
        char line[32];
        snprintf(line, sizeof line, "%06d9xxxxxxx", i);
        lines += std::string(line) + "\n";
        printed.insert(printed.end(), {std::string("commandsLine='") + line, "'"});
    }
    printed.push_back("Stopped by signal 15");
    writeFile(workDir() + "/../commands", lines);
    std::string command = std::string(K47C1_SEND_PATH) + " -t 30 -d '" + workDir() + "' <'" +
                          workDir() + "/../commands' >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_EQ(runScript("stop"), 0) << output_;

    std::string all;
    for (int number = keep; number >= 0; --number) {
        std::string path = logPath() + (number > 0 ? "." + std::to_string(number) : "");
        SCOPED_TRACE(path);
        ASSERT_TRUE(fileExists(path));
        std::string text = readFile(path);
        // Over the size by one line at most: the stop's lines, written beside the writer.
        EXPECT_LE(text.size(), maxBytes + 200);
        EXPECT_EQ(text.back(), '\n');
        all += text;
    }
    EXPECT_FALSE(fileExists(logPath() + "." + std::to_string(keep + 1)));
    std::vector<std::string> kept = controllerLinesOf(all);
    ASSERT_GT(kept.size(), 100u);
    ASSERT_LT(kept.size(), printed.size());
    EXPECT_EQ(kept, std::vector<std::string>(printed.end() - long(kept.size()), printed.end()));
}

// The controller does not wait on its log: a writer that is killed leaves it serving
// commands, and another one takes up the log within a few seconds, with what came
// meanwhile. A signal that a user or the system sends it ends nothing: the log goes on to
// the supervisor's last line at the stop.
TEST_P(InitScriptTest, ASignalToTheLogWriterLosesNoLineOfTheControllersOrTheStops) {
    writeDefaults({{"K47_SIM_SPEED", "50"}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    pid_t controller = controllerOf(supervisorPid());
    ASSERT_GT(controller, 0);
    int number = 0;
    for (int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        pid_t writer = processRunning("k47c1-log", logPath());
        ASSERT_GT(writer, 0);
        ASSERT_EQ(kill(writer, signal), 0);
        // Later than a writer's drain of its input after the signal would go on.
        if (signal != SIGKILL) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto start = Clock::now();
        std::vector<std::string> lines;
        for (int i = 0; i < 3; ++i) {
            char line[32];
            snprintf(line, sizeof line, "%06d9xxxxxxx", ++number);
            lines.push_back(line);
            EXPECT_EQ(send(line), 0) << line;
        }
        // Three pauses of 10 ms each; a controller held up by its log would take a second.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(controllerOf(supervisorPid()), controller);
        EXPECT_TRUE(waitFor(
            [&] { return logText().find("commandsLine='" + lines.back()) != std::string::npos; },
            std::chrono::seconds(5)))
            << logText();
        if (signal == SIGKILL) {
            EXPECT_NE(processRunning("k47c1-log", logPath()), writer);
        }
        for (const std::string& line : lines) {
            EXPECT_EQ(countOf(logText(), "commandsLine='" + line + "\n'\n"), 1) << logText();
        }
    }
    ASSERT_EQ(runScript("stop"), 0) << output_;
    EXPECT_NE(logText().find("supervisor: stopped\n"), std::string::npos) << logText();
}

// Another writer that has the log (one left running by a service before, or one started
// by hand) holds up neither the controller nor the stop: the service's writer reads on,
// counts what it drops, and says so once it has the log; no keeper is left after the stop.
TEST_P(InitScriptTest, AnotherWriterOnTheLogHoldsUpNeitherTheControllerNorTheStop) {
    // Close-on-exec: the service must not hold its input open.
    FILE* other = popen(
        ("exec '" + std::string(K47C1_LOG_WRITER_PATH) + "' '" + logPath() + "'").c_str(), "we");
    ASSERT_NE(other, nullptr);
    pid_t otherPid = -1;
    // Its lock on the log, as the kernel lists it.
    ASSERT_TRUE(waitFor([&] {
        otherPid = processRunning("k47c1-log", logPath());
        return otherPid > 0 &&
               readFile("/proc/locks").find(" WRITE " + std::to_string(otherPid) + " ") !=
                   std::string::npos;
    }));
    const std::string saidAll = rootDir() + "/said-all";
    const std::string chatty = writeChattyController(saidAll);
    writeDefaults({{"K47C1_BIN", chatty}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    EXPECT_TRUE(waitFor([&] { return fileExists(saidAll); }, std::chrono::seconds(30)));
    EXPECT_EQ(pclose(other), 0);
    // Past the service's writer's next look at the log, a second after its last.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(waitFor(
        [&] {
            return processesWith({"k47c1-log-keeper", logPath()}).empty();
        },
        std::chrono::seconds(10)));
    const std::string log = logText();
    const std::string lost = " lines lost: cannot write " + logPath() +
                             " (another writer has it: pid " + std::to_string(otherPid) + ")\n";
    const size_t notice = log.find(lost);
    ASSERT_NE(notice, std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + log.rfind(' ', notice - 1) + 1), 3000) << log;
    EXPECT_NE(log.find("supervisor: stopped\n", notice), std::string::npos) << log;
}

// A writer that can no longer be run at all (removed by an upgrade, say) leaves the log
// appended to as it is: the pipe is read on, the controller says all it has to say, and the
// stop ends everything.
TEST_P(InitScriptTest, AWriterThatCannotBeRunAnyMoreLeavesTheLogAppendedTo) {
    const std::string vanishingWriter = rootDir() + "/vanishing-k47c1-log";
    writeFile(vanishingWriter, "#!/bin/sh\nrm -f \"$0\"\nexit 1\n");
    chmod(vanishingWriter.c_str(), 0755);
    const std::string saidAll = rootDir() + "/said-all";
    const std::string chatty = writeChattyController(saidAll);
    writeDefaults({{"K47C1_BIN", chatty}, {"K47C1_LOG_WRITER", vanishingWriter}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    EXPECT_TRUE(waitFor([&] { return fileExists(saidAll); }, std::chrono::seconds(30)));
    ASSERT_EQ(runScript("stop"), 0) << output_;
    EXPECT_TRUE(waitFor(
        [&] {
            return processesWith({"k47c1-log-keeper", logPath()}).empty();
        },
        std::chrono::seconds(10)));
    const std::string log = logText();
    EXPECT_NE(log.find("line 2999 of a controller with a lot to say\n"), std::string::npos);
    EXPECT_NE(log.find("supervisor: stopped\n"), std::string::npos) << log;
}

// A keeper that start found but the supervisor cannot run (removed by an upgrade in
// between) leaves the log appended to, and the log says so: the controller's lines and the
// stop's are there, not lost in a pipe that nothing reads.
TEST_P(InitScriptTest, AKeeperThatCannotBeRunLeavesTheLogAppendedToAndSaysSo) {
    const std::string vanishingKeeper = rootDir() + "/vanishing-k47c1-log-keeper";
    writeFile(vanishingKeeper, "#!/bin/sh\nrm -f \"$0\"\n");
    chmod(vanishingKeeper.c_str(), 0755);
    writeDefaults({{"K47_SIM_SPEED", "50"}, {"K47C1_LOG_KEEPER", vanishingKeeper}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    EXPECT_EQ(send("xxxxxx9xxxxxxx"), 0) << logText();
    ASSERT_EQ(runScript("stop"), 0) << output_;
    const std::string log = logText();
    EXPECT_NE(log.find("supervisor: the log keeper " + vanishingKeeper +
                       " did not start; the log is not kept within its size\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("commandsLine='xxxxxx9xxxxxxx"), std::string::npos) << log;
    EXPECT_NE(log.find("supervisor: stopped\n"), std::string::npos) << log;
    EXPECT_FALSE(fileExists(rootDir() + "/pid-log.fifo"));
}

// A writer that dies in the middle of a line leaves the line's start in the log: the one
// started after it completes that line rather than make two of it. Here the first writer
// takes the first ten bytes, writes them, and ends as a killed one would.
TEST_P(InitScriptTest, ALineThatAWriterDiedInTheMiddleOfIsCompletedByTheNext) {
    const std::string dyingWriter = rootDir() + "/dying-k47c1-log";
    writeFile(dyingWriter, "#!/bin/sh\n[ \"$1\" != -c ] || exec '" +
                               std::string(K47C1_LOG_WRITER_PATH) +
                               "' \"$@\"\nfor log; do :; done\n"
                               "/bin/dd bs=1 count=10 >>\"$log\" 2>/dev/null\nexit 1\n");
    chmod(dyingWriter.c_str(), 0755);
    writeDefaults({{"K47_SIM_SPEED", "50"}, {"K47C1_LOG_WRITER", dyingWriter}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    ASSERT_EQ(runScript("stop"), 0) << output_;
    const std::string log = logText();
    // The safe-state tool's line is the first in the pipe to the writer.
    EXPECT_EQ(log.rfind("Safe state: left wheel (pin 6) 0 and off", 0), 0u) << log;
    EXPECT_NE(log.find("supervisor: stopped\n"), std::string::npos) << log;
}

// A hang-up, which some send to have settings read again, stops nothing and reloads
// nothing: the same controller serves on, and the log says so once.
TEST_P(InitScriptTest, AHangUpToTheSupervisorIsIgnoredAndSaidOnce) {
    writeDefaults({{"K47_SIM_SPEED", "50"}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    const pid_t supervisor = supervisorPid();
    const pid_t controller = controllerOf(supervisor);
    ASSERT_GT(controller, 0);
    const std::string said = "supervisor: SIGHUP ignored";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kill(supervisor, SIGHUP), 0);
        EXPECT_TRUE(waitFor([&] { return logText().find(said) != std::string::npos; },
                            std::chrono::seconds(5)))
            << logText();
    }
    // Longer than a stop of the controller and a restart would take.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(supervisorPid(), supervisor);
    EXPECT_EQ(controllerOf(supervisor), controller);
    EXPECT_EQ(runScript("status"), 0) << output_;
    EXPECT_EQ(send("xxxxxx9xxxxxxx"), 0) << logText();
    ASSERT_EQ(runScript("stop"), 0) << output_;
    const std::string log = logText();
    EXPECT_EQ(countOf(log, said), 1) << log;
    EXPECT_EQ(countOf(log, "starting the controller"), 1) << log;
    EXPECT_NE(log.find("supervisor: stopped\n"), std::string::npos) << log;
}

// The board's recorder takes its settings from the service's settings file, as the
// controller's environment: here in front of the simulated board.
TEST_P(InitScriptTest, TheRecorderTakesItsSettingsFromTheSettingsFile) {
    const std::string recorded = workDir() + "/../board.trace";
    writeDefaults({{"K47C1_BIN", K47C1_SIM_RECORDED_PATH}, {"K47C1_TRACE", recorded}});
    ASSERT_EQ(runScript("start"), 0) << output_;
    ASSERT_TRUE(waitForStartUp(1, 1, false)) << logText();
    EXPECT_EQ(send("xxxxxx002xx053"), 0) << logText();
    ASSERT_EQ(runScript("stop"), 0) << output_;
    // All that the controller did, amid the safe-state tool's calls before and after it.
    std::vector<std::string> recordedCalls;
    std::istringstream text(readFile(recorded));
    for (std::string line; std::getline(text, line);) {
        recordedCalls.push_back(line.substr(line.find(' ') + 1));
    }
    ASSERT_GT(recordedCalls.size(), 20u);
    EXPECT_EQ(recordedCalls.front(), "mraa_pwm_init 6");
    EXPECT_EQ(recordedCalls.back(), "mraa_gpio_write 13 0");
    EXPECT_NE(findRun(traceCalls(), recordedCalls), std::string::npos);
}

// Cases that take long, under one shell.
class InitScriptSlowTest : public InitScriptTest {};

// A controller stuck past the grace after SIGTERM must not keep stop (and so the board's
// shutdown) waiting, with its supervisor or without.
TEST_P(InitScriptSlowTest, StopEndsAControllerThatIgnoresSigtermWithSigkill) {
    std::string stuck = workDir() + "/../stuck";
    writeFile(stuck, "#!/bin/sh\ntrap '' TERM\necho waiting\nwhile :; do sleep 1; done\n");
    chmod(stuck.c_str(), 0755);
    writeDefaults({{"K47C1_BIN", stuck}});
    for (bool supervisorDied : {false, true}) {
        SCOPED_TRACE(supervisorDied ? "its supervisor died" : "with its supervisor");
        writeFile(logPath(), "");
        ASSERT_EQ(runScript("start"), 0) << output_;
        ASSERT_TRUE(waitFor([&] { return logText().find("waiting\n") != std::string::npos; }));
        pid_t supervisor = supervisorPid();
        pid_t controller = controllerOf(supervisor, "stuck");
        ASSERT_GT(controller, 0);
        if (supervisorDied) {
            ASSERT_EQ(kill(supervisor, SIGKILL), 0);
            ASSERT_TRUE(waitFor([&] { return processGone(supervisor); }));
        }
        auto stopAsked = Clock::now();
        EXPECT_EQ(runScript("stop"), 0) << output_;
        EXPECT_GE(Clock::now() - stopAsked, std::chrono::seconds(9));
        EXPECT_TRUE(processGone(controller));
        std::string log = logText();
        size_t killed = log.find("did not stop within 10 s of SIGTERM; SIGKILL");
        ASSERT_NE(killed, std::string::npos) << log;
        EXPECT_NE(log.find("Safe state:", killed), std::string::npos) << log;
        if (!supervisorDied) {
            EXPECT_NE(log.find("ended by signal 9"), std::string::npos) << log;
        }
        EXPECT_EQ(runScript("status"), 3) << output_;
    }
}

auto shellName = [](const testing::TestParamInfo<Shell>& info) { return info.param.name; };
INSTANTIATE_TEST_SUITE_P(Shells, InitScriptTest, testing::ValuesIn(shells), shellName);
INSTANTIATE_TEST_SUITE_P(Dash, InitScriptSlowTest, testing::Values(shells[0]), shellName);

}  // namespace
