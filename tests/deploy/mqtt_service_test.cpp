// The MQTT bridge's sysvinit script on the host build: its supervisor starts k47c1-mqtt
// with the settings of the controller's settings file, restarts it after any end but one
// that found another bridge online with its id, and stops it on request. Under each shell
// that a board's /bin/sh may be, and with busybox's commands alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "program_harness.h"
#include "service_harness.h"

namespace {

// Each test installs the init script in a temporary directory of its own, runs its actions through
// runScript and judges them by exit status, printed text, pid files and the log that the bridge
// and its supervisor share. SetUp lays out the directory, the broker's configuration and working
// settings, and a test calls writeDefaults again before start to change some of them. Starts and
// restarts happen in the background, so tests poll the log with waitUntil before they read a pid.
// The whole suite repeats for each entry of the shells table.
struct Shell {
    const char* name;
    const char* shebang;
    bool busyboxAlone;  // the script's commands from busybox, which here lacks setsid
};

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
const Shell shells[] = {
    {"dash", "#!/bin/dash", false},
    {"busybox", "#!/bin/busybox sh", false},
    {"bash", "#!/bin/bash --posix", false},
    {"busybox_without_setsid", "#!/bin/busybox sh", true},
};

// The commands that the script and its shared part run, less setsid.
const char* const busyboxCommands[] = {"date", "dirname", "ln", "mkdir", "mv", "rm", "sleep", "tr"};

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return pollUntil(condition, timeout, std::chrono::milliseconds(10));
}

// The check for a positive pid matters beyond this test: pidIn gives 0 when it reads no number,
// and kill with pid 0 would signal the test's own process group.
bool alive(pid_t pid) {
    return pid > 0 && !processGone(pid);
}

class MqttServiceTest : public testing::TestWithParam<Shell> {
  protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/sbin/mosquitto", X_OK), 0) << "mosquitto is missing";
        // The environment belongs to the whole test process and one test points this variable
        // elsewhere, so it is set anew, overwriting, before each test.
        setenv("K47C1_SERVICE_LIB", K47_SOURCE_DIR "/deploy/k47c1-service.sh", 1);
        char root[] = "/tmp/k47c1-mqtt-init-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        // Stays empty except for busyboxAlone. Then it names a directory of links, and busybox
        // picks the command to run from the name of the link it is called by.
        std::string bin;
        if (GetParam().busyboxAlone) {
            bin = root_ + "/bin";
            mkdir(bin.c_str(), 0755);
            for (const char* command : busyboxCommands) {
                ASSERT_EQ(symlink("/bin/busybox", (bin + "/" + command).c_str()), 0);
            }
        }
        ASSERT_TRUE(
            installUnderShell("k47c1-mqtt.init", root_ + "/k47c1-mqtt", GetParam().shebang, bin));
        mkdir((root_ + "/work").c_str(), 0755);
        mkdir((root_ + "/state").c_str(), 0755);
        writeFile(root_ + "/login", "user=rover\npassword=s3cret\n");
        chmod((root_ + "/login").c_str(), 0600);
        // Chosen before the two files below are written, since the broker's configuration and the
        // bridge's settings must carry the same port.
        port_ = freePort();
        writeFile(root_ + "/mosquitto.conf",
                  "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n");
        writeDefaults({});
    }

    void TearDown() override {
        // Both pids are read before the first stop, so they are still known if it removes the
        // files. The supervisor comes first because it would restart a bridge killed before it;
        // SIGKILL is for what stop leaves running.
        for (pid_t pid : {pidIn("pid"), pidIn("pid-bridge.pid")}) {
            if (alive(pid)) runScript("stop");
            if (alive(pid)) kill(pid, SIGKILL);
        }
        if (broker_) {
            broker_->sendSignal(SIGTERM);
            broker_->waitForExit();
        }
        // Set to any value, even an empty one, the variable keeps the directory for a look at its
        // logs.
        if (getenv("K47_KEEP_TEST_DIRS") == nullptr) {
            int status = system(("rm -rf '" + root_ + "'").c_str());
            (void)status;
        }
    }

    // Python's exit closes the socket and pclose waits for that exit, so the port is free for the
    // broker on return. The result is 0 if no number could be read.
    static int freePort() {
        // Whatever the kernel gives a listener of its own for a moment.
        FILE* pipe = popen(
            "python3 -c 'import socket;s=socket.socket();"
            "s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'",
            "r");
        int port = 0;
        if (pipe != nullptr && fscanf(pipe, "%d", &port) != 1) port = 0;
        if (pipe != nullptr) pclose(pipe);
        return port;
    }

    void startBroker() {
        ProgramRun::Options options;
        options.program = "/usr/sbin/mosquitto";
        options.arguments = {"-c", root_ + "/mosquitto.conf"};
        options.withPicture = false;
        broker_ = std::make_unique<ProgramRun>(options);
        broker_->start();
    }

    // The full set is built afresh on each call, so changes from an earlier call do not carry
    // over.
    void writeDefaults(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> settings = {
            {"K47C1_DIR", root_ + "/work"},
            {"K47C1_RESTART_S", "1"},
            {"K47C1_MQTT_BIN", K47C1_MQTT_PATH},
            {"K47C1_MQTT_BROKER", "127.0.0.1:" + std::to_string(port_)},
            {"K47C1_MQTT_ID", "rover-9"},
            {"K47C1_MQTT_PREFIX", "lab/k47c1"},
            {"K47C1_MQTT_LOGIN", root_ + "/login"},
            {"K47C1_MQTT_STATE", root_ + "/state"},
            {"K47C1_MQTT_OPTIONS", "--discovery -e 20"},
            {"K47C1_MQTT_OUTPUT", root_ + "/output.log"},
            {"K47C1_MQTT_PIDFILE", root_ + "/pid"},
        };
        writeSettings(root_ + "/defaults", settings, changes);
    }

    int runScript(const std::string& action) {
        return runWithSettings(root_ + "/defaults", root_ + "/k47c1-mqtt", action, root_ + "/said",
                               said_);
    }

    // The supervisor's pid is in "pid", the file named in the settings, and the bridge's in
    // "pid-bridge.pid" beside it.
    pid_t pidIn(const std::string& name) const {
        return pid_t(std::atoi(readFile(root_ + "/" + name).c_str()));
    }
    std::string output() const { return readFile(root_ + "/output.log"); }
    // Counts log lines, not open connections: 1 after the first start, 2 once a restarted bridge
    // has connected, even though the first is gone.
    int connections() const {
        return countOf(output(), "connected to 127.0.0.1:" + std::to_string(port_) + " as rover-9");
    }

    std::string root_;
    std::string said_;
    int port_ = 0;
    std::unique_ptr<ProgramRun> broker_;
};

TEST_P(MqttServiceTest, StartRunsTheBridgeWithItsSettingsRestartsItAndStopEndsIt) {
    startBroker();
    // Status codes follow the LSB: 0 is running, 1 is dead with its pid file left, 3 is not
    // running.
    EXPECT_EQ(runScript("status"), 3) << said_;
    ASSERT_EQ(runScript("start"), 0) << said_;
    EXPECT_NE(said_.find("Started k47c1-mqtt"), std::string::npos) << said_;
    EXPECT_EQ(runScript("status"), 0) << said_;
    // Once the bridge has connected, the pid file and the command line under /proc are surely
    // those of the running bridge.
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; })) << output();
    pid_t bridge = pidIn("pid-bridge.pid");
    std::string arguments = readFile("/proc/" + std::to_string(bridge) + "/cmdline");
    // The kernel ends each argument with a NUL, written here as '|' because a NUL in a literal
    // would cut the string short. The closing '|' makes the match exact, so "-i|rover-9|" does not
    // accept rover-99. The last entry shows that the options setting is split into three
    // arguments.
    for (const std::string& expected : std::vector<std::string>{
             "-d|" + root_ + "/work|", "-p|lab/k47c1|", "-s|" + root_ + "/state|", "-i|rover-9|",
             "-a|" + root_ + "/login|", "--discovery|-e|20|"}) {
        std::string withNuls = expected;
        for (char& c : withNuls) c = c == '|' ? '\0' : c;
        EXPECT_NE(arguments.find(withNuls), std::string::npos) << expected;
    }

    ASSERT_EQ(kill(bridge, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return connections() == 2; })) << output();
    EXPECT_NE(output().find("(pid " + std::to_string(bridge) + ") ended by signal 9"),
              std::string::npos)
        << output();
    // Read after the second connection, so that the file holds the new bridge's pid, and before
    // stop, after which both are checked.
    pid_t supervisor = pidIn("pid");
    pid_t restarted = pidIn("pid-bridge.pid");
    EXPECT_NE(restarted, bridge);

    EXPECT_EQ(runScript("stop"), 0) << said_;
    // There is no polling here: stop must return only when the supervisor and the bridge are both
    // gone.
    EXPECT_FALSE(alive(supervisor));
    EXPECT_FALSE(alive(restarted));
    EXPECT_NE(output().find("k47c1-mqtt: stopping on signal 15"), std::string::npos) << output();
    EXPECT_EQ(runScript("status"), 3) << said_;
}

// A bridge that found another one online with its id is not started again: it would take
// the id back from the other vehicle.
TEST_P(MqttServiceTest, ABridgeThatFoundItsIdTakenIsNotRestarted) {
    // A script in the bridge's place that ends with status 3, the end after which the supervisor
    // must not start it again. No broker is needed.
    const std::string standIn = root_ + "/taken";
    writeFile(standIn, "#!/bin/sh\necho 'k47c1-mqtt: another bridge is online'\nexit 3\n");
    chmod(standIn.c_str(), 0755);
    writeDefaults({{"K47C1_MQTT_BIN", standIn}});
    runScript("start");
    ASSERT_TRUE(waitUntil([&] { return output().find("not restarted") != std::string::npos; }))
        << output();
    EXPECT_EQ(countOf(output(), "supervisor: starting the bridge"), 1) << output();
    EXPECT_NE(output().find("another bridge is online with its id"), std::string::npos);
    EXPECT_EQ(runScript("status"), 1) << said_;
}

TEST_P(MqttServiceTest, SettingsThatCannotWorkAreRefusedWithTheirLsbCodes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        int startCode;
    };
    // By the LSB, 6 means not configured and 5 not installed, so only the missing program gives 5.
    const Case cases[] = {
        {"a relative login file", {{"K47C1_MQTT_LOGIN", "login"}}, 6},
        {"a login file that is not there", {{"K47C1_MQTT_LOGIN", root_ + "/none"}}, 6},
        {"a relative state directory", {{"K47C1_MQTT_STATE", "state"}}, 6},
        {"no working directory", {{"K47C1_DIR", root_ + "/none"}}, 6},
        {"no program", {{"K47C1_MQTT_BIN", root_ + "/none"}}, 5},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeDefaults(testCase.changes);
        EXPECT_EQ(runScript("start"), testCase.startCode) << said_;
        // A refused start must leave no trace of a service that died, which would give 1 as in the
        // test above.
        EXPECT_EQ(runScript("status"), 3) << said_;
    }
    // Without its shared part, it says what is missing.
    writeDefaults({});
    setenv("K47C1_SERVICE_LIB", (root_ + "/none").c_str(), 1);
    EXPECT_EQ(runScript("start"), 5) << said_;
    EXPECT_NE(said_.find(root_ + "/none is missing"), std::string::npos) << said_;
}

INSTANTIATE_TEST_SUITE_P(Shells, MqttServiceTest, testing::ValuesIn(shells),
                         [](const testing::TestParamInfo<Shell>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
