// The Stop button's API, POST /api/stop, with the controller's boot service running the
// controller on the simulated board at real speed, as on the board: the wheels and the
// camera go to 0 at once wherever the controller is, the service starts it again, the
// stopped command never runs again, and the next one runs once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "remote_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The sysvinit service of deploy/k47c1.init with the host programs, and the remote beside
// it on the same directory, log and trace.
class StopWithServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(workDir().c_str(), 0755);
        writeFile(workDir() + "/IndicationPicture.bmp",
                  readFile(std::string(K47_SOURCE_DIR) + "/examples/IndicationPicture.bmp"));
        std::map<std::string, std::string> settings = {
            {"K47C1_DIR", workDir()},
            {"K47C1_BIN", K47C1_SIM_PATH},
            {"K47C1_SAFE", K47C1_SAFE_SIM_PATH},
            {"K47C1_LOG", root_.path("log")},
            {"K47C1_PIDFILE", root_.path("pid")},
            {"K47C1_RESTART_S", "1"},
            {"K47_SIM_TRACE", root_.path("trace")},
            {"K47_SIM_TRACE_APPEND", "1"},
            {"K47_SIM_HALT_AFTER", "never"},
        };
        std::string text;
        for (const auto& setting : settings) text += setting.first + "='" + setting.second + "'\n";
        writeFile(root_.path("defaults"), text);
        ASSERT_EQ(service("start"), 0);
    }

    void TearDown() override {
        if (remote_) remote_.reset();
        service("stop");
    }

    int service(const std::string& action) {
        std::string command = "K47C1_DEFAULTS='" + root_.path("defaults") + "' '" + K47_SOURCE_DIR +
                              "/deploy/k47c1.init' " + action + " >/dev/null 2>&1 </dev/null";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the remote once the controller is through its first start-up.
    void startRemote() {
        ASSERT_TRUE(waitFor([&] { return controllerPid() > 0 && startUpsDone() >= 1; })) << log();
        ProgramRun::Options options;
        options.program = K47C1_REMOTE_PATH;
        options.withPicture = false;
        options.arguments = {"-d",      workDir(),          "-k",    root_.path("token"),
                             "-l",      "127.0.0.1:0",      "--log", root_.path("log"),
                             "--trace", root_.path("trace")};
        remote_ = std::make_unique<ProgramRun>(options);
        remote_->start();
        const std::regex ready("open http://127\\.0\\.0\\.1:([0-9]+)/");
        ASSERT_TRUE(remote_->waitFor([&] {
            std::smatch match;
            std::string out = remote_->stdoutText();
            if (std::regex_search(out, match, ready)) port_ = std::stoi(match[1]);
            return port_ > 0 || !remote_->running();
        }));
        ASSERT_GT(port_, 0) << remote_->stderrText();
        std::string token = readFile(root_.path("token"));
        bearer_ = {{"Authorization", "Bearer " + token.substr(0, token.find('\n'))}};
        ASSERT_TRUE(waitForController("Free"));
    }

    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        return client.Post(path.c_str(), bearer_, body, "application/json");
    }
    json state() {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Get("/api/state", bearer_);
        if (!result || result->status != 200) return nullptr;
        return json::parse(result->body, nullptr, false);
    }
    bool waitForController(const std::string& shown,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor(
            [&] {
                json now = state();
                return now.is_object() && now["controller"] == shown;
            },
            timeout);
    }
    // The entry of command id in the history, or null.
    json historyEntry(uint64_t id) {
        json now = state();
        if (!now.is_object()) return nullptr;
        for (const json& entry : now["history"]) {
            if (entry["id"] == id) return entry;
        }
        return nullptr;
    }

    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return pollUntil(condition, timeout, std::chrono::milliseconds(2));
    }

    // The trace's calls ("mraa_pwm_pulsewidth_us 6 0"), every run's one after another.
    std::vector<std::string> traceCalls() const {
        std::vector<std::string> calls;
        std::string text = readFile(root_.path("trace"));
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            size_t blank = line.find(' ');
            if (blank != std::string::npos) calls.push_back(line.substr(blank + 1));
        }
        return calls;
    }
    // Whether call is among the trace's calls from position from on.
    bool traceHasFrom(size_t from, const std::string& call) const {
        std::vector<std::string> calls = traceCalls();
        return calls.size() > from &&
               std::find(calls.begin() + long(from), calls.end(), call) != calls.end();
    }

    std::string workDir() const { return root_.path("work"); }
    std::string log() const { return readFile(root_.path("log")); }
    pid_t controllerPid() const {
        std::string pid = readFile(root_.path("pid-controller.pid"));
        return pid.empty() ? -1 : pid_t(std::atoi(pid.c_str()));
    }
    // A start-up that finds no command file says so as it ends.
    int startUpsDone() const { return countOf(log(), "rm: "); }

    TemporaryDirectory root_{"k47c1-stop"};
    std::unique_ptr<ProgramRun> remote_;
    int port_ = -1;
    httplib::Headers bearer_;
};

// Wherever the controller is, and again and again: a stop on request is no failure for the
// service, which would give up after five quick ends.
TEST_F(StopWithServiceTest, StopsWhatRunsAtOnceAndTheNextCommandRunsOnce) {
    startRemote();
    struct Case {
        const char* name;
        const char* command;
        const char* underWay;  // the call that shows it
        const char* line;      // as the controller echoes it
    };
    const Case cases[] = {
        {"a 49.5 s forward", R"({"motion": "forward", "seconds": 49.5})",
         "mraa_pwm_pulsewidth_us 6 2000", "xxxxxx099xxxxx"},
        {"a camera move", R"({"camera": 4})", "mraa_pwm_pulsewidth_us 3 1700", "xxxxxxxxxxx04x"},
        {"the shutdown's blinking", R"({"shutdown": true})", "mraa_pwm_pulsewidth_us 10 20000",
         "xxxxxxxxxxxxxxShutDown"},
        {"a 49.5 s turn", R"({"motion": "turn-left", "seconds": 49.5})",
         "mraa_pwm_pulsewidth_us 6 1000", "xxxxxx699xxxxx"},
        {"a 49.5 s forward again", R"({"motion": "forward", "seconds": 49.5})",
         "mraa_pwm_pulsewidth_us 6 2000", "xxxxxx099xxxxx"},
        {"a back left arc, the sixth Stop within a minute",
         R"({"motion": "back-left", "seconds": 49.5})", "mraa_pwm_pulsewidth_us 5 2000",
         "xxxxxx499xxxxx"},
    };
    int forwardsEchoed = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        pid_t before = controllerPid();
        size_t from = traceCalls().size();
        auto sent = post("/api/commands", testCase.command);
        ASSERT_TRUE(sent && sent->status == 202);
        uint64_t id = json::parse(sent->body)["id"];
        ASSERT_TRUE(waitFor([&] { return traceHasFrom(from, testCase.underWay); })) << log();
        from = traceCalls().size();

        auto asked = Clock::now();
        auto stopped = post("/api/stop", "{}");
        ASSERT_TRUE(stopped);
        ASSERT_EQ(stopped->status, 200) << stopped->body;
        json answer = json::parse(stopped->body);
        EXPECT_EQ(answer["stopped"], true);
        EXPECT_EQ(answer["pid"], before);
        EXPECT_EQ(answer["stoppedId"], id);
        // The controller's own safe stop, within 200 ms of the request.
        ASSERT_TRUE(waitFor([&] {
            std::vector<std::string> calls = traceCalls();
            std::vector<std::string> rest(calls.begin() + long(std::min(from, calls.size())),
                                          calls.end());
            return std::search(rest.begin(), rest.end(), safeStopCalls.begin(),
                               safeStopCalls.end()) != rest.end();
        })) << log();
        auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        EXPECT_LE(tookMs, 200);
        // Pressed again before the controller is back: nothing more to stop, and no error.
        auto again = post("/api/stop", "{}");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200) << again->body;
        EXPECT_NE(again->body.find("stopped already"), std::string::npos) << again->body;
        // Stopped, never done, until the controller that the service starts is ready.
        EXPECT_EQ(state()["controller"], "Stopped");
        json entry = historyEntry(id);
        EXPECT_EQ(entry["state"], "stopped") << entry;
        EXPECT_TRUE(waitForController("Free")) << state();
        EXPECT_NE(controllerPid(), before);
        EXPECT_EQ(historyEntry(id)["state"], "stopped");
        EXPECT_FALSE(fileExists(workDir() + "/Commands.txt"));
        if (std::string(testCase.line).find("xxxxxx0") == 0) ++forwardsEchoed;
    }
    EXPECT_NE(log().find("ended by signal 10"), std::string::npos) << log();
    EXPECT_EQ(log().find("giving up"), std::string::npos) << log();
    EXPECT_EQ(countOf(readFile(root_.path("trace")), " init 0"), 0);

    // The next command runs once, and none of the stopped ones again.
    auto next = post("/api/commands", R"({"motion": "backward", "seconds": 0.5})");
    ASSERT_TRUE(next && next->status == 202);
    uint64_t nextId = json::parse(next->body)["id"];
    ASSERT_TRUE(waitFor([&] { return historyEntry(nextId)["state"] == "done"; })) << state();
    std::string controllerLog = log();
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx301xxxxx"), 1) << controllerLog;
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx099xxxxx"), forwardsEchoed);
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxxxxxxx04x"), 1);
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx699xxxxx"), 1);
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx499xxxxx"), 1);
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxxxxxxxxxxShutDown"), 1);
}

// A k47c1-send run in the working directory; its exit status is waited for by the caller.
pid_t startSender(const std::vector<std::string>& arguments) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(K47C1_SEND_PATH)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(K47C1_SEND_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// The exit status of pid once it has ended within timeout, or -1.
int exitStatusWithin(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Stop of another source's command, with a command waiting in each of the others: the
// stopped sender learns at once, the senders' lock is free, what waited is cancelled, and
// nothing accepted before the Stop runs after it; until the controller is back the remote
// refuses commands, and k47c1-send waits its turn.
TEST_F(StopWithServiceTest, AStopOfAnotherSourcesCommandReachesEverySource) {
    startRemote();
    size_t from = traceCalls().size();
    pid_t under = startSender({"-d", workDir(), "xxxxxx099xxxxx"});
    ASSERT_TRUE(waitFor([&] { return traceHasFrom(from, "mraa_pwm_pulsewidth_us 6 2000"); }));
    pid_t waiting = startSender({"-d", workDir(), "xxxxxx301xxxxx"});
    auto queued = post("/api/commands", R"({"motion": "turn-left", "seconds": 0.5})");
    ASSERT_TRUE(queued && queued->status == 202);
    uint64_t queuedId = json::parse(queued->body)["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both wait their turn
    from = traceCalls().size();

    auto asked = Clock::now();
    pid_t stopper = startSender({"-d", workDir(), "--stop"});
    EXPECT_EQ(exitStatusWithin(stopper, std::chrono::seconds(5)), 0);
    auto msSince = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count() /
               1000.0;
    };
    ASSERT_TRUE(waitFor([&] {
        std::vector<std::string> calls = traceCalls();
        std::vector<std::string> rest(calls.begin() + long(std::min(from, calls.size())),
                                      calls.end());
        return std::search(rest.begin(), rest.end(), safeStopCalls.begin(), safeStopCalls.end()) !=
               rest.end();
    })) << log();
    printf("stop to the wheels at 0: %.1f ms\n", msSince());
    EXPECT_EQ(exitStatusWithin(under, std::chrono::seconds(5)), 4) << "the stopped sender";
    printf("stop to the stopped sender's end: %.1f ms\n", msSince());
    EXPECT_EQ(exitStatusWithin(waiting, std::chrono::seconds(5)), 4) << "the waiting sender";
    printf("stop to the waiting sender's end: %.1f ms\n", msSince());
    EXPECT_TRUE(waitFor([&] { return historyEntry(queuedId)["state"] == "cancelled"; },
                        std::chrono::seconds(5)))
        << state();
    printf("stop to the remote's report: %.1f ms\n", msSince());
    EXPECT_EQ(state()["controller"], "Stopped");
    auto refused = post("/api/commands", R"({"camera": 5})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    EXPECT_NE(refused->body.find("stopped"), std::string::npos) << refused->body;
    // A sender started meanwhile waits for the controller that the service starts again.
    pid_t later = startSender({"-d", workDir(), "xxxxxxxxxxx05x"});
    EXPECT_EQ(exitStatusWithin(later, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(waitForController("Free")) << state();
    auto taken = post("/api/commands", R"({"headlight": 1})");
    ASSERT_TRUE(taken && taken->status == 202) << (taken ? taken->body : "");
    uint64_t takenId = json::parse(taken->body)["id"];
    ASSERT_TRUE(waitFor([&] { return historyEntry(takenId)["state"] == "done"; })) << state();
    std::string controllerLog = log();
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx301xxxxx"), 0) << controllerLog;
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx601xxxxx"), 0) << controllerLog;
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxx099xxxxx"), 1) << controllerLog;
    EXPECT_EQ(countOf(controllerLog, "commandsLine='xxxxxxxxxxx05x"), 1) << controllerLog;
}

// Ended from outside the remote while it runs our command, the controller has stopped it:
// the command is "stopped", never "done", at once, and what is sent next runs once the
// controller is back.
TEST_F(StopWithServiceTest, AControllerEndedFromElsewhereStopsTheCommandItRan) {
    startRemote();
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"signalled directly", [&] { kill(controllerPid(), SIGUSR1); }},
        {"its service restarted", [&] { ASSERT_EQ(service("restart"), 0); }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        pid_t before = controllerPid();
        size_t from = traceCalls().size();
        auto sent = post("/api/commands", R"({"motion": "forward", "seconds": 20})");
        ASSERT_TRUE(sent && sent->status == 202);
        uint64_t id = json::parse(sent->body)["id"];
        ASSERT_TRUE(waitFor([&] { return traceHasFrom(from, "mraa_pwm_pulsewidth_us 6 2000"); }));
        testCase.end();
        // Well before the 20 s of the forward are over.
        ASSERT_TRUE(waitFor([&] { return historyEntry(id)["state"] == "stopped"; },
                            std::chrono::seconds(8)))
            << state();
        EXPECT_TRUE(waitForController("Free")) << state();
        EXPECT_NE(controllerPid(), before);
        auto next = post("/api/commands", R"({"motion": "backward", "seconds": 0.5})");
        ASSERT_TRUE(next && next->status == 202);
        uint64_t nextId = json::parse(next->body)["id"];
        ASSERT_TRUE(waitFor([&] { return historyEntry(nextId)["state"] == "done"; },
                            std::chrono::seconds(8)))
            << state();
        EXPECT_EQ(historyEntry(id)["state"], "stopped");
    }
}

TEST_F(StopWithServiceTest, AStopWithNothingRunningLeavesTheControllerAlone) {
    startRemote();
    pid_t before = controllerPid();
    size_t from = traceCalls().size();
    auto stopped = post("/api/stop", "");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200) << stopped->body;
    json answer = json::parse(stopped->body);
    EXPECT_EQ(answer["stopped"], false);
    EXPECT_EQ(answer["cancelled"], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(controllerPid(), before);
    EXPECT_EQ(state()["controller"], "Free");
    std::vector<std::string> calls = traceCalls();
    for (size_t at = from; at < calls.size(); ++at) {
        EXPECT_EQ(calls[at].rfind("mraa_aio_read", 0), 0u) << calls[at];
    }
    // And the vehicle serves on.
    auto next = post("/api/commands", R"({"motion": "forward", "seconds": 0.5})");
    ASSERT_TRUE(next && next->status == 202);
    uint64_t id = json::parse(next->body)["id"];
    EXPECT_TRUE(waitFor([&] { return historyEntry(id)["state"] == "done"; })) << state();
}

// Another source (k47c1-send, the MQTT bridge) may send its command as soon as the controller
// that the service started again takes commands, before the remote counts it as ready: a
// Stop then stops that command too, rather than saying that all is stopped already.
TEST_F(StopWithServiceTest, AStopWhileTheControllerComesBackStopsWhatAnotherSourceSent) {
    startRemote();
    pid_t first = controllerPid();
    size_t from = traceCalls().size();
    auto sent = post("/api/commands", R"({"motion": "forward", "seconds": 49.5})");
    ASSERT_TRUE(sent && sent->status == 202);
    ASSERT_TRUE(waitFor([&] { return traceHasFrom(from, "mraa_pwm_pulsewidth_us 6 2000"); }));
    auto stopped = post("/api/stop", "{}");
    ASSERT_TRUE(stopped && stopped->status == 200);
    ASSERT_EQ(json::parse(stopped->body)["stopped"], true) << stopped->body;

    // The new controller is through its start-up, as it records beside its pid.
    ASSERT_TRUE(waitFor([&] {
        std::string record = readFile(workDir() + "/.k47c1.lock");
        return controllerPid() != first && record.size() > 128 &&
               record.find(std::to_string(controllerPid()) + " idle", 128) != std::string::npos;
    })) << log();
    EXPECT_FALSE(fileExists(workDir() + "/Commands.txt"));
    pid_t second = controllerPid();
    from = traceCalls().size();
    writeFile(workDir() + "/.other-source", "xxxxxx699xxxxx\n");
    ASSERT_EQ(rename((workDir() + "/.other-source").c_str(), (workDir() + "/Commands.txt").c_str()),
              0);
    ASSERT_TRUE(waitFor([&] { return traceHasFrom(from, "mraa_pwm_pulsewidth_us 6 1000"); }))
        << log();
    from = traceCalls().size();

    auto again = post("/api/stop", "{}");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    json answer = json::parse(again->body);
    EXPECT_EQ(answer["stopped"], true) << again->body;
    EXPECT_EQ(answer["pid"], second) << again->body;
    EXPECT_TRUE(waitFor(
        [&] {
            std::vector<std::string> calls = traceCalls();
            std::vector<std::string> rest(calls.begin() + long(std::min(from, calls.size())),
                                          calls.end());
            return std::search(rest.begin(), rest.end(), safeStopCalls.begin(),
                               safeStopCalls.end()) != rest.end();
        },
        std::chrono::seconds(2)))
        << "the other source's turn ran on";
    EXPECT_TRUE(waitForController("Free")) << state();
    EXPECT_EQ(countOf(log(), "commandsLine='xxxxxx699xxxxx"), 1) << log();
}

// The page's Stop button on a phone's screen, in headless Chromium
// (tests/remote/browser/stop_button.js).
TEST_F(StopWithServiceTest, ThePagesStopButtonIsInViewOnAPhoneAndEndsARunningForward) {
    const std::string scriptDir = K47_BROWSER_TEST_DIR;
    ASSERT_TRUE(fileExists(scriptDir + "/node_modules/playwright-core"))
        << "playwright-core is missing: run 'npm ci' in " << scriptDir << " (scripts/test.sh does)";
    ASSERT_TRUE(fileExists("/usr/bin/chromium"))
        << "chromium is missing (scripts/test.sh installs it)";
    startRemote();
    std::string command = "cd '" + scriptDir +
                          "' && REMOTE_URL='http://127.0.0.1:" + std::to_string(port_) +
                          "/' TOKEN_FILE='" + root_.path("token") + "' TRACE_FILE='" +
                          root_.path("trace") + "' timeout 120 node stop_button.js 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    int status = finishPipe(run, output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(countOf(log(), "commandsLine='xxxxxx099xxxxx"), 1) << log();
}

// With no controller, the button says so and reports nothing as stopped: the command in
// place stays for a controller that may yet take it.
TEST(RemoteStopTest, WithoutAControllerNothingIsReportedAsStopped) {
    RemoteSystemOptions options;
    options.withController = false;
    RemoteSystem system(options);
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    writeFile(system.controller().workDir() + "/.k47c1.lock", "");
    auto sent = system.postJson("/api/commands", R"({"motion": "forward", "seconds": 1})");
    ASSERT_TRUE(sent && sent->status == 202);
    ASSERT_TRUE(system.controller().waitFor(
        [&] { return fileExists(system.controller().workDir() + "/Commands.txt"); }));
    auto queued = system.postJson("/api/commands", R"({"camera": 5})");
    ASSERT_TRUE(queued && queued->status == 202);

    auto stopped = system.postJson("/api/stop", "{}");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 409) << stopped->body;
    json answer = json::parse(stopped->body);
    EXPECT_EQ(answer["stopped"], false);
    EXPECT_EQ(answer["cancelled"], 1);
    EXPECT_NE(answer["error"].get<std::string>().find("no controller runs in this directory"),
              std::string::npos)
        << answer;
    json now = system.state();
    EXPECT_NE(now["controller"], "Stopped");
    ASSERT_EQ(now["queue"].size(), 1u) << now;
    EXPECT_EQ(now["queue"][0]["state"], "sent");
    for (const json& entry : now["history"]) EXPECT_NE(entry["state"], "stopped") << entry;
}

// The checks of every change hold for the stop too.
TEST(RemoteStopTest, TheStopIsRefusedToStrangersAndOtherSites) {
    RemoteSystem system;
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    struct Case {
        const char* name;
        httplib::Headers headers;
        const char* contentType;
        const char* body;
        int status;
    };
    const Case cases[] = {
        {"no token", {}, "application/json", "{}", 401},
        {"another site", {{"Origin", "http://example.com"}}, "application/json", "{}", 403},
        {"not JSON", {}, "text/plain", "{}", 415},
        {"a body it does not take", {}, "application/json", R"({"all": true})", 400},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        httplib::Headers headers = testCase.headers;
        if (std::string(testCase.name) != "no token") {
            headers.insert({"Authorization", "Bearer " + system.token()});
        }
        auto result =
            system.client()->Post("/api/stop", headers, testCase.body, testCase.contentType);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, testCase.status) << result->body;
    }
    EXPECT_TRUE(system.controller().running());
}

// The sign-in form learns where the token is, from anyone's request, but never the token.
TEST(RemoteStopTest, TheSignInHelpNamesTheTokenFileAndNeverTheToken) {
    RemoteSystem system;
    ASSERT_TRUE(system.start()) << system.remoteOutput();
    auto help = system.client()->Get("/api/sign-in");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 200);
    EXPECT_EQ(json::parse(help->body)["tokenFile"], system.tokenPath());
    EXPECT_EQ(help->body.find(system.token()), std::string::npos);
}

}  // namespace
