// The web remote's sysvinit script on the host build: its supervisor starts k47c1-remote
// with the settings of the controller's settings file, makes the token's directory for the
// remote's first start, restarts it after any end, gives up on one that keeps failing at
// once, and stops it on request. Under each shell that a board's /bin/sh may be.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "program_harness.h"
#include "service_harness.h"

namespace {

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return pollUntil(condition, timeout, std::chrono::milliseconds(10));
}

// Runs, and is no zombie.
bool alive(pid_t pid) {
    return pid > 0 && !processGone(pid);
}

class RemoteServiceTest : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        std::string shell = GetParam();
        shell = shell.substr(0, shell.find(' '));
        ASSERT_EQ(access(shell.c_str(), X_OK), 0) << shell << " is missing";
        // The supervisor it shares, from the source tree rather than the board's place.
        setenv("K47C1_SERVICE_LIB", K47_SOURCE_DIR "/deploy/k47c1-service.sh", 1);
        char root[] = "/tmp/k47c1-remote-init-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        // The script as installed, run by the shell under test, the supervisor too.
        installUnderShell("k47c1-remote.init", root_ + "/k47c1-remote",
                          "#!" + std::string(GetParam()));
        // The log keeper that it shares, as installed, under the same shell.
        installUnderShell("k47c1-log-keeper", root_ + "/k47c1-log-keeper",
                          "#!" + std::string(GetParam()));
        setenv("K47C1_LOG_KEEPER", (root_ + "/k47c1-log-keeper").c_str(), 1);
        mkdir((root_ + "/work").c_str(), 0755);
        writeDefaults({});
    }

    void TearDown() override {
        for (pid_t pid : {pidIn("pid"), pidIn("pid-server.pid")}) {
            if (alive(pid)) runScript("stop");
            if (alive(pid)) kill(pid, SIGKILL);
        }
        if (getenv("K47_KEEP_TEST_DIRS") == nullptr) {
            int status = system(("rm -rf '" + root_ + "'").c_str());
            (void)status;
        }
    }

    void writeDefaults(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> settings = {
            {"K47C1_DIR", root_ + "/work"},
            {"K47C1_LOG", root_ + "/controller.log"},
            {"K47C1_RESTART_S", "1"},
            {"K47C1_REMOTE_BIN", K47C1_REMOTE_PATH},
            {"K47C1_REMOTE_LISTEN", "127.0.0.1:0"},
            {"K47C1_REMOTE_TOKEN", root_ + "/etc/token"},
            {"K47C1_REMOTE_OUTPUT", root_ + "/output.log"},
            {"K47C1_REMOTE_PIDFILE", root_ + "/pid"},
        };
        writeSettings(root_ + "/defaults", settings, changes);
    }

    int runScript(const std::string& action) {
        return runWithSettings(root_ + "/defaults", root_ + "/k47c1-remote", action,
                               root_ + "/said", said_);
    }

    pid_t pidIn(const std::string& name) const {
        return pid_t(std::atoi(readFile(root_ + "/" + name).c_str()));
    }
    std::string output() const { return readFile(root_ + "/output.log"); }

    std::string root_;
    std::string said_;
};

TEST_P(RemoteServiceTest, StartServesRestartsAfterAnyEndAndStopEndsIt) {
    writeDefaults({{"K47C1_REMOTE_PROXIES", "127.0.0.3 ::1"}});
    EXPECT_EQ(runScript("status"), 3) << said_;
    ASSERT_EQ(runScript("start"), 0) << said_;
    EXPECT_NE(said_.find("sign in with the token in " + root_ + "/etc/token"), std::string::npos)
        << said_;
    EXPECT_EQ(runScript("status"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return countOf(output(), "k47c1-remote: open http://") == 1; }))
        << output();
    // It serves the controller's directory and shows its log, with the token made afresh.
    pid_t server = pidIn("pid-server.pid");
    std::string arguments = readFile("/proc/" + std::to_string(server) + "/cmdline");
    EXPECT_NE(arguments.find(root_ + "/work"), std::string::npos);
    EXPECT_NE(arguments.find(std::string("--log") + '\0' + root_ + "/controller.log"),
              std::string::npos);
    for (const char* proxy : {"127.0.0.3", "::1"}) {
        EXPECT_NE(arguments.find(std::string("--trusted-proxy") + '\0' + proxy + '\0'),
                  std::string::npos)
            << proxy;
    }
    struct stat token {};
    ASSERT_EQ(stat((root_ + "/etc/token").c_str(), &token), 0);
    EXPECT_EQ(token.st_mode & 0777, 0600u);
    struct stat tokenDir {};
    ASSERT_EQ(stat((root_ + "/etc").c_str(), &tokenDir), 0);
    EXPECT_EQ(tokenDir.st_mode & 0777, 0700u);

    // Killed, it is started again, with the same token.
    std::string tokenText = readFile(root_ + "/etc/token");
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return countOf(output(), "k47c1-remote: open http://") == 2; }))
        << output();
    EXPECT_NE(output().find("(pid " + std::to_string(server) + ") ended by signal 9"),
              std::string::npos)
        << output();
    EXPECT_EQ(readFile(root_ + "/etc/token"), tokenText);
    pid_t supervisor = pidIn("pid");
    pid_t restarted = pidIn("pid-server.pid");
    EXPECT_TRUE(alive(restarted));
    EXPECT_NE(restarted, server);

    EXPECT_EQ(runScript("stop"), 0) << said_;
    EXPECT_FALSE(alive(supervisor));
    EXPECT_FALSE(alive(restarted));
    EXPECT_NE(output().find("k47c1-remote: stopping on signal 15"), std::string::npos) << output();
    EXPECT_EQ(runScript("status"), 3) << said_;
    EXPECT_EQ(runScript("stop"), 0) << said_;
    EXPECT_NE(said_.find("not running"), std::string::npos) << said_;
}

// Started three times at once, the service runs one supervisor: a second one's remote
// would fail on the port in use, and, giving up, leave its own pid in the pid file, so that
// stop would call the one that serves not running.
TEST_P(RemoteServiceTest, StartsAtOnceRunOneSupervisorAndStopEndsIt) {
    std::string starts;
    for (int start = 0; start < 3; ++start) {
        starts += "(K47C1_DEFAULTS='" + root_ + "/defaults' '" + root_ +
                  "/k47c1-remote' start >/dev/null 2>&1 </dev/null; echo $? >'" + root_ + "/start" +
                  std::to_string(start) + "') & ";
    }
    ASSERT_EQ(system((starts + "wait").c_str()), 0);
    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(readFile(root_ + "/start" + std::to_string(start)), "0\n") << output();
    }
    EXPECT_TRUE(waitUntil([&] { return countOf(output(), "k47c1-remote: open http://") == 1; }))
        << output();
    pid_t supervisor = pidIn("pid");
    pid_t server = pidIn("pid-server.pid");
    EXPECT_TRUE(alive(supervisor));
    EXPECT_TRUE(alive(server));
    // Long enough for a second remote to have failed on the port.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(countOf(output(), "supervisor: starting the remote"), 1) << output();

    EXPECT_EQ(runScript("stop"), 0) << said_;
    EXPECT_NE(said_.find("Stopped k47c1-remote"), std::string::npos) << said_;
    EXPECT_TRUE(waitUntil([&] { return !alive(server) && !alive(supervisor); })) << output();
    EXPECT_EQ(runScript("status"), 3) << said_;
    // Nothing of the service is left, the supervisors first, as they would start remotes.
    for (const char* part : {"/k47c1-remote supervise", "/work"}) {
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
            pid_t pid = pid_t(std::atoi(entry->d_name));
            std::string arguments = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            if (pid > 0 && alive(pid) && arguments.find(root_ + part) != std::string::npos) {
                ADD_FAILURE() << "still runs: " << arguments;
                kill(pid, SIGKILL);
            }
        }
        if (proc != nullptr) closedir(proc);
    }
}

// A supervisor that dies (SIGKILL, the out-of-memory killer) leaves its remote serving,
// with nothing to restart it: status and stop find it, and start leaves it alone rather
// than start remotes that fail on its port.
TEST_P(RemoteServiceTest, ARemoteWhoseSupervisorDiedIsFoundByStatusStartAndStop) {
    ASSERT_EQ(runScript("start"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return countOf(output(), "k47c1-remote: open http://") == 1; }))
        << output();
    pid_t supervisor = pidIn("pid");
    pid_t server = pidIn("pid-server.pid");
    ASSERT_TRUE(alive(server));
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !alive(supervisor); }));

    EXPECT_EQ(runScript("status"), 0) << said_;
    EXPECT_NE(said_.find("without its supervisor (remote pid " + std::to_string(server)),
              std::string::npos)
        << said_;
    EXPECT_EQ(runScript("start"), 1) << said_;
    EXPECT_NE(said_.find("restart"), std::string::npos) << said_;
    EXPECT_EQ(countOf(output(), "supervisor: starting the remote"), 1) << output();

    EXPECT_EQ(runScript("stop"), 0) << said_;
    EXPECT_NE(said_.find("Stopped k47c1-remote"), std::string::npos) << said_;
    EXPECT_TRUE(waitUntil([&] { return !alive(server); }));
    EXPECT_NE(output().find("k47c1-remote: stopping on signal 15"), std::string::npos) << output();
    EXPECT_EQ(runScript("status"), 3) << said_;
    EXPECT_EQ(runScript("start"), 0) << said_;
    EXPECT_EQ(runScript("status"), 0) << said_;
    EXPECT_NE(said_.find("(supervisor pid"), std::string::npos) << said_;
    if (alive(server)) kill(server, SIGKILL);
}

// A token file that others may read stops every start: after five quick ends the
// supervisor gives up, and status says that it died.
TEST_P(RemoteServiceTest, ARemoteThatFailsAtOnceFiveTimesMakesTheSupervisorGiveUp) {
    writeDefaults({{"K47C1_RESTART_S", "0"}});
    mkdir((root_ + "/etc").c_str(), 0700);
    writeFile(root_ + "/etc/token", "0123456789abcdef0123456789abcdef\n");
    chmod((root_ + "/etc/token").c_str(), 0644);
    runScript("start");
    ASSERT_TRUE(waitUntil([&] { return output().find("giving up") != std::string::npos; }))
        << output();
    EXPECT_EQ(countOf(output(), "ended with status 1"), 5) << output();
    EXPECT_EQ(runScript("status"), 1) << said_;
}

// A settings file that leaves the log to the scripts' own default: the remote shows the
// log that the controller's service writes, not one that nothing writes.
TEST_P(RemoteServiceTest, WithoutALogSettingItShowsTheLogThatTheControllersServiceWrites) {
    std::string controllerScript = readFile(std::string(K47_SOURCE_DIR) + "/deploy/k47c1.init");
    size_t setting = controllerScript.find("\nK47C1_LOG=");
    ASSERT_NE(setting, std::string::npos);
    setting += std::string("\nK47C1_LOG=").size();
    std::string controllerLog =
        controllerScript.substr(setting, controllerScript.find('\n', setting) - setting);
    std::string defaults = readFile(root_ + "/defaults");
    size_t line = defaults.find("K47C1_LOG=");
    ASSERT_NE(line, std::string::npos);
    writeFile(root_ + "/defaults", defaults.erase(line, defaults.find('\n', line) + 1 - line));

    ASSERT_EQ(runScript("start"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return alive(pidIn("pid-server.pid")); })) << output();
    std::string arguments =
        readFile("/proc/" + std::to_string(pidIn("pid-server.pid")) + "/cmdline");
    EXPECT_NE(arguments.find(std::string("--log") + '\0' + controllerLog + '\0'), std::string::npos)
        << controllerLog;
    EXPECT_EQ(runScript("stop"), 0) << said_;
}

// The remote's output and its supervisor's go beside the controller's log unless named, and
// the log writer keeps them within their size: a remote restarted again and again leaves
// the file and one old one, each within its bound, the newest lines kept.
TEST_P(RemoteServiceTest, ItsOutputIsKeptWithinItsSizeBesideTheControllersLog) {
    std::string defaults = readFile(root_ + "/defaults");
    size_t line = defaults.find("K47C1_REMOTE_OUTPUT=");
    ASSERT_NE(line, std::string::npos);
    defaults.erase(line, defaults.find('\n', line) + 1 - line);
    writeFile(root_ + "/defaults", defaults + "K47C1_LOG_MAX=500\nK47C1_LOG_KEEP=1\n" +
                                       "K47C1_LOG_WRITER='" + K47C1_LOG_WRITER_PATH + "'\n");
    const std::string output = root_ + "/k47c1-remote.log";
    auto both = [&] { return readFile(output + ".1") + readFile(output); };
    ASSERT_EQ(runScript("start"), 0) << said_;
    // Four quick ends, one fewer than the supervisor gives up after.
    for (int start = 1; start <= 4; ++start) {
        SCOPED_TRACE(start);
        pid_t server = 0;
        ASSERT_TRUE(waitUntil([&] {
            server = pidIn("pid-server.pid");
            return alive(server) && both().find(std::to_string(server)) == std::string::npos;
        }));
        ASSERT_EQ(kill(server, SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] {
            return both().find("(pid " + std::to_string(server) + ") ended") != std::string::npos;
        })) << both();
    }
    EXPECT_EQ(runScript("stop"), 0) << said_;
    struct stat kept {};
    for (const std::string& file : {output, output + ".1"}) {
        ASSERT_EQ(stat(file.c_str(), &kept), 0) << file;
        EXPECT_LE(kept.st_size, 500) << file;
    }
    EXPECT_FALSE(fileExists(output + ".2"));
    EXPECT_NE(readFile(output).find("supervisor: stopped"), std::string::npos) << readFile(output);
}

// Another writer that has its output file (the controller's log's writer, where the
// output was set to the controller's log) holds up neither the remote nor its stop.
TEST_P(RemoteServiceTest, AnotherWriterOnItsOutputHoldsUpNeitherTheRemoteNorTheStop) {
    const std::string outputPath = root_ + "/output.log";
    // Close-on-exec: the service must not hold its input open.
    FILE* other = popen(
        ("exec '" + std::string(K47C1_LOG_WRITER_PATH) + "' '" + outputPath + "'").c_str(), "we");
    ASSERT_NE(other, nullptr);
    // Its lock on the file, as the kernel lists it.
    ASSERT_TRUE(waitUntil([&] {
        struct stat file {};
        return stat(outputPath.c_str(), &file) == 0 &&
               readFile("/proc/locks").find(":" + std::to_string(file.st_ino) + " ") !=
                   std::string::npos;
    }));
    const std::string saidAll = root_ + "/said-all";
    const std::string chatty = root_ + "/chatty-remote";
    // Far more than a pipe holds, then quiet until stopped.
    writeFile(chatty,
              "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do\n"
              "    echo \"line $i of a remote with a lot to say\"\n"
              "    i=$((i + 1))\ndone\n: >'" +
                  saidAll + "'\nwhile :; do sleep 1; done\n");
    chmod(chatty.c_str(), 0755);
    writeDefaults({{"K47C1_REMOTE_BIN", chatty}, {"K47C1_LOG_WRITER", K47C1_LOG_WRITER_PATH}});
    ASSERT_EQ(runScript("start"), 0) << said_;
    EXPECT_TRUE(waitUntil([&] { return fileExists(saidAll); }, std::chrono::seconds(30)));
    EXPECT_EQ(runScript("stop"), 0) << said_;
    EXPECT_EQ(pclose(other), 0);
    EXPECT_EQ(output(), "");
}

// The supervisor's last lines are in the output when stop returns, however long the writer
// takes with them (a slow flash): here one that writes nothing until its input ends.
TEST_P(RemoteServiceTest, StopReturnsOnceTheSupervisorsLastLinesAreInTheOutput) {
    const std::string slowWriter = root_ + "/slow-k47c1-log";
    writeFile(slowWriter, "#!/bin/sh\nlines=$(cat)\nsleep 1\nprintf '%s\\n' \"$lines\" | exec '" +
                              std::string(K47C1_LOG_WRITER_PATH) + "' \"$@\"\n");
    chmod(slowWriter.c_str(), 0755);
    writeDefaults({{"K47C1_LOG_WRITER", slowWriter}});
    ASSERT_EQ(runScript("start"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return alive(pidIn("pid-server.pid")); }));
    EXPECT_EQ(output(), "");
    EXPECT_EQ(runScript("stop"), 0) << said_;
    const std::string text = output();
    EXPECT_NE(text.find("supervisor: starting the remote"), std::string::npos) << text;
    EXPECT_NE(text.find("supervisor: stopped\n"), std::string::npos) << text;
}

// The camera's settings reach the remote; without a camera none are given.
TEST_P(RemoteServiceTest, TheCamerasSettingsReachTheRemote) {
    const std::string pictures = root_ + "/pictures";
    writeDefaults({{"K47C1_REMOTE_CAMERA", "/dev/v4l/by-id/usb-camera-video-index0"},
                   {"K47C1_REMOTE_CAMERA_SIZE", "320x240"},
                   {"K47C1_REMOTE_CAMERA_RATE", "10"},
                   {"K47C1_REMOTE_CAMERA_VIEWERS", "2"},
                   {"K47C1_REMOTE_CAMERA_PICTURES", pictures}});
    ASSERT_EQ(runScript("start"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return countOf(output(), "k47c1-remote: open http://") == 1; }))
        << output();
    std::string arguments =
        readFile("/proc/" + std::to_string(pidIn("pid-server.pid")) + "/cmdline");
    for (const std::string& expected :
         {std::string("--camera") + '\0' + "/dev/v4l/by-id/usb-camera-video-index0" + '\0',
          std::string("--camera-size") + '\0' + "320x240" + '\0',
          std::string("--camera-rate") + '\0' + "10" + '\0',
          std::string("--camera-viewers") + '\0' + "2" + '\0',
          std::string("--camera-pictures") + '\0' + pictures + '\0'}) {
        EXPECT_NE(arguments.find(expected), std::string::npos) << expected;
    }
    struct stat made {};
    EXPECT_EQ(stat(pictures.c_str(), &made), 0);
    EXPECT_TRUE(waitUntil([&] { return output().find("camera") != std::string::npos; }));
    EXPECT_EQ(runScript("stop"), 0) << said_;

    writeDefaults({{"K47C1_REMOTE_CAMERA", ""}});
    ASSERT_EQ(runScript("start"), 0) << said_;
    ASSERT_TRUE(waitUntil([&] { return alive(pidIn("pid-server.pid")); })) << output();
    arguments = readFile("/proc/" + std::to_string(pidIn("pid-server.pid")) + "/cmdline");
    EXPECT_EQ(arguments.find("--camera"), std::string::npos) << arguments;
    EXPECT_EQ(runScript("stop"), 0) << said_;
}

TEST_P(RemoteServiceTest, SettingsThatCannotWorkAreRefusedWithTheirLsbCodes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        int startCode;
    };
    const Case cases[] = {
        {"a relative token path", {{"K47C1_REMOTE_TOKEN", "token"}}, 6},
        {"no working directory", {{"K47C1_DIR", root_ + "/none"}}, 6},
        {"no program", {{"K47C1_REMOTE_BIN", root_ + "/none"}}, 5},
        {"no log keeper beside the writer",
         {{"K47C1_LOG_WRITER", K47C1_LOG_WRITER_PATH}, {"K47C1_LOG_KEEPER", root_ + "/none"}},
         5},
        {"pictures without a camera",
         {{"K47C1_REMOTE_CAMERA", ""}, {"K47C1_REMOTE_CAMERA_PICTURES", root_ + "/pictures"}},
         6},
        {"a relative pictures path",
         {{"K47C1_REMOTE_CAMERA", "/dev/video0"}, {"K47C1_REMOTE_CAMERA_PICTURES", "pictures"}},
         6},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeDefaults(testCase.changes);
        EXPECT_EQ(runScript("start"), testCase.startCode) << said_;
        EXPECT_EQ(runScript("status"), 3) << said_;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, RemoteServiceTest,
                         testing::Values("/bin/dash", "/bin/busybox sh", "/bin/bash --posix"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name = name.substr(name.rfind('/') + 1);
                             return name.substr(0, name.find(' '));
                         });

}  // namespace
