// The sysvinit script on the host programs: its supervisor serves commands, restarts the
// controller after any end with the safe state set in between, stops both on request, and
// gives up on a controller that keeps failing at once, and finds a controller whose
// supervisor has died. Each case runs under every shell that a board's /bin/sh may be, and
// under busybox alone without setsid, as on a small image.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "program_harness.h"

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
const char* const busyboxCommands[] = {"date", "dirname", "grep", "ln", "mv",
                                       "rm",   "sleep",   "tail", "tr"};

void PrintTo(const Shell& shell, std::ostream* out) {
    *out << shell.name;
}

// The safe-state tool's calls, as the trace shows them.
const std::vector<std::string> safeToolCalls = {
    "mraa_pwm_init 6",   "mraa_pwm_pulsewidth_us 6 0", "mraa_pwm_enable 6 0",
    "mraa_pwm_init 5",   "mraa_pwm_pulsewidth_us 5 0", "mraa_pwm_enable 5 0",
    "mraa_pwm_init 3",   "mraa_pwm_pulsewidth_us 3 0", "mraa_pwm_enable 3 0",
    "mraa_gpio_init 13", "mraa_gpio_dir 13 0",         "mraa_gpio_write 13 0",
};

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Gone, or only a zombie that its parent has not collected yet.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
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
        std::string script = readFile(std::string(K47_SOURCE_DIR) + "/deploy/k47c1.init");
        script = GetParam().shebang + script.substr(script.find('\n'));
        if (GetParam().busyboxAlone) {
            std::string bin = root_ + "/bin";
            mkdir(bin.c_str(), 0755);
            for (const char* command : busyboxCommands) {
                ASSERT_EQ(symlink("/bin/busybox", (bin + "/" + command).c_str()), 0);
            }
            size_t path = script.find("\nPATH=");
            ASSERT_NE(path, std::string::npos);
            script.replace(path, script.find('\n', path + 1) - path, "\nPATH=" + bin);
        }
        writeFile(scriptPath(), script);
        chmod(scriptPath().c_str(), 0755);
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
        for (pid_t pid : service) {
            if (!processGone(pid)) kill(pid, SIGKILL);
            kill(-pid, SIGKILL);
        }
        if (getenv("K47_KEEP_TEST_DIRS") == nullptr) {
            int status = system(("rm -rf '" + root_ + "'").c_str());
            (void)status;
        }
    }

    std::string workDir() const { return root_ + "/work"; }
    std::string scriptPath() const { return root_ + "/k47c1"; }
    std::string logPath() const { return root_ + "/log"; }
    std::string logText() const { return readFile(logPath()); }

    // The settings file with the host programs on the simulated board, changed by changes.
    void writeDefaults(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> settings = {
            {"K47C1_DIR", workDir()},
            {"K47C1_BIN", K47C1_SIM_PATH},
            {"K47C1_SAFE", K47C1_SAFE_SIM_PATH},
            {"K47C1_LOG", root_ + "/log"},
            {"K47C1_PIDFILE", root_ + "/pid"},
            {"K47C1_RESTART_S", "1"},
            {"K47_SIM_TRACE", root_ + "/trace"},
            {"K47_SIM_TRACE_APPEND", "1"},
            {"K47_SIM_SPEED", "20"},
        };
        for (const auto& [name, value] : changes) settings[name] = value;
        std::string text;
        for (const auto& [name, value] : settings) text += name + "='" + value + "'\n";
        writeFile(root_ + "/defaults", text);
    }

    // Runs the script with one action; returns its exit code and keeps what it printed.
    int runScript(const std::string& action, const std::string& defaults = "") {
        std::string command =
            "K47C1_DEFAULTS='" + (defaults.empty() ? root_ + "/defaults" : defaults) + "' '" +
            scriptPath() + "' " + action + " >'" + root_ + "/output' 2>&1 </dev/null";
        int status = system(command.c_str());
        output_ = readFile(root_ + "/output");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    int send(const std::string& line) {
        std::string command = std::string(K47C1_SEND_PATH) + " -t 30 -d '" + workDir() + "' '" +
                              line + "' >/dev/null 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output_;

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
    EXPECT_NE(logText().find("Driving forward for 1000000us\nSet headlight to 3\n"),
              std::string::npos)
        << logText();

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
    EXPECT_EQ(findRun(traceCalls(), safeToolCalls), 0u);

    std::vector<std::string> calls = traceCalls();
    size_t controllerStop = findRun(calls, safeStopCalls);
    ASSERT_NE(controllerStop, std::string::npos);
    std::vector<std::string> expectedRest = safeStopCalls;
    for (int run = 0; run < 2; ++run) {
        expectedRest.insert(expectedRest.end(), safeToolCalls.begin(), safeToolCalls.end());
    }
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(controllerStop), calls.end()),
              expectedRest);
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
    EXPECT_NE(logText().find("Camera to position 4\n"), std::string::npos) << logText();
    EXPECT_EQ(countOf(logText(), "Driving forward for 49500000us"), 1) << logText();

    // The wheels' last widths, then the tool's zeros, then the next controller's start-up.
    std::vector<std::string> calls = traceCalls();
    size_t running = findRun(calls, {lastRunCall});
    ASSERT_NE(running, std::string::npos);
    std::vector<std::string> expected = safeToolCalls;
    expected.insert(expected.end(), {"mraa_pwm_init 6", "mraa_pwm_enable 6 0"});
    EXPECT_EQ(findRun(calls, expected, running + 1), running + 1);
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
    std::vector<std::string> calls = traceCalls();
    size_t controllerStop = findRun(calls, safeStopCalls);
    ASSERT_NE(controllerStop, std::string::npos);
    std::vector<std::string> expectedRest = safeStopCalls;
    expectedRest.insert(expectedRest.end(), safeToolCalls.begin(), safeToolCalls.end());
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(controllerStop), calls.end()),
              expectedRest);

    // Nothing is left that keeps the service from starting afresh.
    EXPECT_EQ(runScript("start"), 0) << output_;
    EXPECT_EQ(runScript("status"), 0) << output_;
    EXPECT_NE(output_.find("(supervisor pid"), std::string::npos) << output_;
}

TEST_P(InitScriptTest, AControllerThatFailsAtOnceFiveTimesMakesTheSupervisorGiveUp) {
    writeDefaults({{"K47_SIM_FAIL_PINS", "13"}, {"K47C1_RESTART_S", "0"}});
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
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        std::string defaultsPath;  // empty: the test's own
        const char* action;
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"no working directory", {{"K47C1_DIR", "/nonexistent"}}, "", "start", 6, "K47C1_DIR"},
        {"restart pause", {{"K47C1_RESTART_S", "soon"}}, "", "start", 6, "K47C1_RESTART_S"},
        {"relative path", {{"K47C1_LOG", "k47c1.log"}}, "", "start", 6, "absolute"},
        {"no controller", {{"K47C1_BIN", "/nonexistent/k47c1"}}, "", "start", 5, "executable"},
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
