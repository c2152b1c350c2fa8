// scripts/run-sim.sh as a newcomer uses it: one command starts the controller on the
// simulated board with the web remote beside it (and with --mqtt a broker and the bridge),
// says where to open the page, and Ctrl-C (SIGINT to the whole terminal's group) stops
// it all with the wheels at 0. Two run side by side. The page is driven in headless
// Chromium (tests/remote/browser/).
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "program_harness.h"

namespace {

const std::string scriptDir = K47_BROWSER_TEST_DIR;

// One run of the script, and what it said of itself.
class SimRun {
  public:
    explicit SimRun(std::vector<std::string> arguments = {},
                    std::map<std::string, std::string> env = {}) {
        ProgramRun::Options options;
        options.env = std::move(env);
        options.program = std::string(K47_SOURCE_DIR) + "/scripts/run-sim.sh";
        options.arguments = {"--build-dir", K47_BUILD_DIR};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.withPicture = false;
        program_ = std::make_unique<ProgramRun>(options);
        program_->start();
    }
    ~SimRun() {
        // Whatever a failed case left running ends with the script's group.
        if (program_->running()) kill(-program_->pid(), SIGKILL);
    }

    // Waits for the line with the address to open; fills in what it names.
    bool waitUntilOpen() {
        const std::regex openLine(
            "run-sim: open (http://127\\.0\\.0\\.1:([0-9]+)/) and sign in with the token in "
            "(\\S+); Ctrl-C stops it all\n");
        const std::regex workLine("run-sim: the controller works in (\\S+)/work ");
        std::smatch found;
        bool open = program_->waitFor(
            [&] {
                std::string out = program_->stdoutText();
                return std::regex_search(out, found, openLine) || !program_->running();
            },
            std::chrono::seconds(30));
        std::string out = program_->stdoutText();
        if (!open || !std::regex_search(out, found, openLine)) return false;
        address = found[1];
        port = std::stoi(found[2]);
        tokenFile = found[3];
        if (!std::regex_search(out, found, workLine)) return false;
        runDir = found[1];
        return true;
    }

    // Ctrl-C in its terminal: SIGINT to every process of the group.
    void pressCtrlC() { kill(-program_->pid(), SIGINT); }

    // The raw wait status once it has ended, or -1.
    int waitStatus() { return program_->waitForExit(std::chrono::seconds(30)); }
    // The exit status once it has ended by itself, or -1.
    int exitStatus() {
        int status = waitStatus();
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string tracePath() const { return program_->rootDir() + "/trace"; }
    std::vector<std::string> traceCalls() const {
        std::vector<std::string> calls;
        for (const TraceLine& line : program_->trace()) calls.push_back(line.call);
        return calls;
    }
    std::string output() const { return program_->stdoutText() + program_->stderrText(); }
    std::string errors() const { return program_->stderrText(); }
    bool waitForOutput(const std::string& text) {
        return program_->waitFor([&] { return output().find(text) != std::string::npos; },
                                 std::chrono::seconds(10));
    }
    std::string token() const {
        std::string text = readFile(tokenFile);
        return text.substr(0, text.find('\n'));
    }

    std::unique_ptr<httplib::Client> client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(10, 0);
        return client;
    }
    // Whether this run's remote answers: its page, and its state to the run's token. Once the
    // run has ended, another program may take the port (the remote's usual one above all) and
    // serve a page there, but not to this run's token.
    bool servesItsPage() const {
        auto page = client()->Get("/");
        if (!page || page->status != 200) return false;
        auto state = client()->Get("/api/state", {{"Authorization", "Bearer " + token()}});
        return state && state->status == 200;
    }

    std::string address;
    int port = -1;
    std::string tokenFile;
    std::string runDir;  // the run's fresh directory

  private:
    std::unique_ptr<ProgramRun> program_;
};

// Runs a page script against run, failing the case unless it succeeds.
void runPageScript(const SimRun& run, const std::string& script) {
    std::string command = "cd '" + scriptDir + "' && REMOTE_URL='" + run.address +
                          "' TOKEN_FILE='" + run.tokenFile + "' TRACE_FILE='" + run.tracePath() +
                          "' timeout 150 node " + script + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    int status = finishPipe(pipe, output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// The processes whose command line names dir: the programs of one run.
std::vector<pid_t> processesOf(const std::string& dir) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc == nullptr ? nullptr : readdir(proc)) {
        pid_t pid = pid_t(atoi(entry->d_name));
        if (pid <= 0 || processGone(pid)) continue;
        if (readFile(std::string("/proc/") + entry->d_name + "/cmdline").find(dir) !=
            std::string::npos) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// After an end: nothing of the run is left, and its trace ends with the controller's
// own safe stop and then the safe-state tool's, the wheels at 0.
void expectStoppedWithTheWheelsAt0(SimRun& run, int expectedStatus) {
    EXPECT_EQ(run.exitStatus(), expectedStatus) << run.output();
    EXPECT_TRUE(pollUntil([&] { return processesOf(run.runDir).empty(); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(50)))
        << processesOf(run.runDir).size() << " processes of " << run.runDir << " left";
    EXPECT_FALSE(run.servesItsPage());
    std::vector<std::string> ending = safeStopCalls;
    ending.insert(ending.end(), safeToolCalls.begin(), safeToolCalls.end());
    std::vector<std::string> calls = run.traceCalls();
    ASSERT_GE(calls.size(), ending.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - long(ending.size()), calls.end()), ending)
        << readFile(run.tracePath());
    EXPECT_NE(run.output().find("Safe state: left wheel (pin 6) 0 and off"), std::string::npos)
        << run.output();
    // Every end is said by run-sim itself, never by the shell's note of a job's signal.
    EXPECT_EQ(run.output().find(": line "), std::string::npos) << run.output();
}

TEST(RunSimTest, TwoRunSideBySideAndCtrlCLeavesTheWheelsAt0) {
    SimRun first;
    SimRun second;
    ASSERT_TRUE(first.waitUntilOpen()) << first.output();
    ASSERT_TRUE(second.waitUntilOpen()) << second.output();
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.runDir, second.runDir);
    EXPECT_EQ(countOf(first.output(), "run-sim: open "), 1);

    // Forward from the page, and its Stop, after which the controller is started again
    // and the page shows it Free.
    runPageScript(first, "stop_button.js");
    EXPECT_NE(first.output().find("the controller was stopped on request; starting it again"),
              std::string::npos)
        << first.output();
    first.pressCtrlC();
    expectStoppedWithTheWheelsAt0(first, 0);
    // The restart is the script's own doing: nothing on its standard error, not even the
    // shell's word on how the controller ended.
    EXPECT_EQ(first.errors(), "");

    // The other one went on; Ctrl-C while its wheels turn.
    ASSERT_TRUE(second.servesItsPage());
    auto sent =
        second.client()->Post("/api/commands", {{"Authorization", "Bearer " + second.token()}},
                              R"({"motion": "forward", "seconds": 49.5})", "application/json");
    ASSERT_TRUE(sent && sent->status / 100 == 2) << (sent ? sent->body : "no answer");
    ASSERT_TRUE(pollUntil(
        [&] {
            std::vector<std::string> calls = second.traceCalls();
            return std::find(calls.begin(), calls.end(), "mraa_pwm_pulsewidth_us 5 1000") !=
                   calls.end();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << readFile(second.tracePath());
    second.pressCtrlC();
    expectStoppedWithTheWheelsAt0(second, 0);
    EXPECT_NE(second.output().find("Stopped by signal 2"), std::string::npos) << second.output();
}

// A listener on 127.0.0.1:port that answers connects and says nothing, as another
// program's there would, unless one is there already.
class ForeignListener {
  public:
    explicit ForeignListener(int port) : address_(loopback(port)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd_, address(), sizeof address_) != 0 || listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ForeignListener() {
        if (fd_ >= 0) close(fd_);
    }
    // Whether the port answers a connect, ours or another program's.
    bool answers() {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool connected = connect(client, address(), sizeof address_) == 0;
        close(client);
        return connected;
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        return address;
    }
    sockaddr* address() { return reinterpret_cast<sockaddr*>(&address_); }
    sockaddr_in address_;
    int fd_ = -1;
};

// With --mqtt a broker of its own and the bridge: a command published there is carried
// out, and a shutdown published there powers the simulated board off, after which the run
// ends by itself, the broker and the bridge too. The first port it tries is taken by
// another program, as by the broker of a run beside it: the run's own broker is elsewhere.
TEST(RunSimTest, WithMqttCommandsPublishedOnItsBrokerAreCarriedOutUpToAShutdown) {
    const int firstPort = 18830;
    ForeignListener taken(firstPort);
    ASSERT_TRUE(taken.answers());
    // The ten blinks before the halt, and the halt's 5 s, go by fast.
    SimRun run({"--mqtt"}, {{"K47_SIM_SPEED", "20"}});
    ASSERT_TRUE(run.waitUntilOpen()) << run.output();
    std::smatch found;
    std::string out = run.output();
    ASSERT_TRUE(
        std::regex_search(out, found,
                          std::regex("run-sim: MQTT: broker 127\\.0\\.0\\.1:([0-9]+), topics "
                                     "k47c1/sim/\\{command,result,state,status\\}")))
        << out;
    const std::string port = found[1];
    EXPECT_NE(port, std::to_string(firstPort));

    // The bridge's retained status comes first, once the subscription is in place; then
    // the command goes, and its result comes.
    FILE* messages = popen(("timeout 30 mosquitto_sub -h 127.0.0.1 -p " + port +
                            " -t k47c1/sim/status -t k47c1/sim/result -v -C 2 2>&1")
                               .c_str(),
                           "r");
    ASSERT_NE(messages, nullptr);
    char line[512] = {};
    EXPECT_NE(fgets(line, sizeof line, messages), nullptr);
    EXPECT_STREQ(line, "k47c1/sim/status online\n");
    EXPECT_EQ(system(("mosquitto_pub -h 127.0.0.1 -p " + port +
                      " -q 1 -t k47c1/sim/command -m '{\"headlight\": 2, \"id\": \"t1\"}'")
                         .c_str()),
              0);
    std::string result;
    finishPipe(messages, result);
    EXPECT_EQ(
        result,
        "k47c1/sim/result {\"id\":\"t1\",\"line\":\"xxxxxxxxxxxxx2\",\"outcome\":\"done\"}\n");
    // The controller's lines reach the terminal through the log, a little after the result.
    EXPECT_TRUE(run.waitForOutput("Set headlight to 2")) << run.output();

    EXPECT_EQ(system(("mosquitto_pub -h 127.0.0.1 -p " + port +
                      " -q 1 -t k47c1/sim/command -m '{\"shutdown\": true}'")
                         .c_str()),
              0);
    expectStoppedWithTheWheelsAt0(run, 0);
    EXPECT_NE(run.output().find("run-sim: the simulated board has powered off"), std::string::npos)
        << run.output();
}

// --no-remote is the controller alone in the foreground, as before: Ctrl-C is its own stop.
TEST(RunSimTest, WithoutTheRemoteTheControllerRunsAloneInTheForeground) {
    SimRun run({"--no-remote"});
    ASSERT_TRUE(pollUntil(
        [&] { return run.output().find("rm: cannot remove 'Commands.txt'") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << run.output();
    std::smatch found;
    std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, found, std::regex("The controller runs in (\\S+)\n")));
    const std::string workDir = found[1];
    EXPECT_EQ(system(("'" + std::string(K47_BUILD_DIR) + "/k47c1-send' -d '" + workDir +
                      "' xxxxxxxxxxxxx3 >/dev/null")
                         .c_str()),
              0);
    EXPECT_NE(run.output().find("Set headlight to 3"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("run-sim: open"), std::string::npos) << run.output();
    EXPECT_EQ(processesOf(workDir.substr(0, workDir.rfind('/'))).size(), 0u);

    run.pressCtrlC();
    int status = run.waitStatus();
    EXPECT_TRUE(endedBySignal(status, SIGINT)) << "status " << status;
    EXPECT_NE(run.output().find("Stopped by signal 2"), std::string::npos) << run.output();
}

// A controller that cannot start (a setting it refuses) is said to have ended: no page
// is offered for a vehicle that is not there, and nothing of the run is left running.
TEST(RunSimTest, AControllerThatCannotStartOffersNoPage) {
    SimRun run({}, {{"K47_SIM_SPEED", "fast"}});
    EXPECT_EQ(run.exitStatus(), 1) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("K47_SIM_SPEED='fast' is not a number above 0"), std::string::npos) << out;
    EXPECT_NE(out.find("run-sim: the controller ended with status 2; stopping"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("run-sim: open"), std::string::npos) << out;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(out, found, std::regex("controller works in (\\S+)/work ")));
    EXPECT_EQ(processesOf(found[1]).size(), 0u);
}

}  // namespace
