// k47c1-mqtt in the field, against a real broker (Debian's mosquitto) and the controller on
// the simulated board: one bridge per vehicle id, a stop that never hangs, no stale command,
// an answer for every command, the directory followed, ids kept across a restart, the state
// it leaves, and the vehicle in Home Assistant through MQTT discovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "command_queue.h"
#include "duplicate_filter.h"
#include "mqtt_harness.h"

namespace {

using nlohmann::json;

// The latest retained message on topic, as someone who comes now gets it.
std::string retainedOn(int port, const std::string& topic) {
    static int readers = 0;
    MqttClient reader(port, "k47c1-test-reader-" + std::to_string(++readers));
    if (!reader.subscribe(topic)) return "(cannot subscribe)";
    std::vector<MqttMessage> messages = reader.messages(topic);
    return messages.empty() || !messages.front().retained ? "" : messages.front().payload;
}

class MqttFieldTest : public BrokerTest {};

// A second vehicle started with the id of one that runs (two boards of one host name)
// stops, saying why, before it takes a command; the first goes on alone.
TEST_F(MqttFieldTest, ASecondBridgeWithTheSameIdStopsAndTheFirstGoesOn) {
    Vehicle first("rover-1", broker.port());
    ASSERT_TRUE(first.start());
    Vehicle second("rover-1", broker.port());
    second.controller().start();
    ASSERT_TRUE(second.controller().waitUntilReady());
    ProgramRun bridge(bridgeOptions(bridgeArguments(second.controller().workDir(), broker.port(),
                                                    "rover-1", second.stateDir())));
    bridge.start();
    int status = bridge.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << bridge.stdoutText();
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(bridge.stdoutText().find("another bridge is online as k47c1/rover-1"),
              std::string::npos)
        << bridge.stdoutText();
    EXPECT_NE(bridge.stdoutText().find("-i ID"), std::string::npos);

    // The first is back and alone: it says online, and every command runs on it.
    ASSERT_TRUE(first.bridge().waitFor([&] { return first.connections() >= 2; }));
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(first.topic("result")));
    std::vector<std::string> commands;
    for (int i = 0; i < 5; ++i) commands.push_back(json{{"headlight", i}, {"id", i}}.dump());
    ASSERT_TRUE(sender.publishAll(first.topic("command"), commands));
    std::vector<json> results = waitForResults(sender, first.topic("result"), 5);
    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(results[size_t(i)]["outcome"], "done") << results[i];
    EXPECT_EQ(first.commandLines().size(), 5u);
    EXPECT_TRUE(second.commandLines().empty());
    EXPECT_EQ(retainedOn(broker.port(), first.topic("status")), "online");
    EXPECT_TRUE(first.bridge().running());
    EXPECT_EQ(first.connections(), 2) << first.bridge().stdoutText();
}

// Two bridges with one id started at once each go online before they see the other (each
// takes the connection from the other at its connect), and then each sees the other's mark:
// exactly one gives way, the one whose mark is the lower; the other goes on and claims the
// status again, so that its next start does not find the other's mark there.
TEST_F(MqttFieldTest, TwoBridgesBothOnlineLeaveTheOneWithTheHigherMark) {
    ASSERT_EQ(access("/usr/bin/mosquitto_pub", X_OK), 0) << "mosquitto_pub is missing";
    struct Case {
        const char* what;
        const char* otherMark;
        bool goesOn;
    };
    const Case cases[] = {
        {"the other's mark is lower", "00000000000000000000000000000000", true},
        {"the other's mark is higher", "ffffffffffffffffffffffffffffffff", false},
    };
    int vehicles = 0;
    for (const Case& c : cases) {
        Vehicle vehicle("rover-" + std::to_string(++vehicles), broker.port());
        ASSERT_TRUE(vehicle.start()) << c.what;
        const std::string mark = readFile(vehicle.stateDir() + "/mqtt-mark");
        ASSERT_EQ(mark.size(), 32u);
        MqttClient sender(broker.port(), "sender-" + std::to_string(vehicles));
        ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
        // The other bridge's "online", as it comes once it has gone online too.
        const std::string online = "/usr/bin/mosquitto_pub -V mqttv5 -h 127.0.0.1 -p " +
                                   std::to_string(broker.port()) +
                                   " -q 1 -r -D publish user-property k47c1-bridge " + c.otherMark +
                                   " -t " + vehicle.topic("status") + " -m online";
        ASSERT_EQ(system(online.c_str()), 0) << online;
        // After it, in order: run by a bridge that went on, never by one that gave way.
        ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"after"})"));
        if (c.goesOn) {
            std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
            ASSERT_EQ(results.size(), 1u) << c.what << "\n" << vehicle.bridge().stdoutText();
            EXPECT_EQ(results[0]["outcome"], "done") << c.what << ": " << results[0];
            EXPECT_TRUE(vehicle.bridge().running()) << c.what;
            // The status is this bridge's again.
            std::string properties;
            const std::string read = "/usr/bin/mosquitto_sub -V mqttv5 -h 127.0.0.1 -p " +
                                     std::to_string(broker.port()) + " -C 1 -W 10 -F %P -t " +
                                     vehicle.topic("status");
            ASSERT_TRUE(sender.waitFor([&] {
                FILE* pipe = popen(read.c_str(), "r");
                return pipe != nullptr && finishPipe(pipe, properties) == 0 &&
                       properties.find("k47c1-bridge:" + mark) != std::string::npos;
            })) << c.what
                << ": " << properties;
        } else {
            int status = vehicle.bridge().waitForExit(std::chrono::seconds(30));
            ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << status;
            EXPECT_EQ(WEXITSTATUS(status), 3) << c.what;
            EXPECT_NE(vehicle.bridge().stdoutText().find("another bridge is online as"),
                      std::string::npos)
                << c.what << ": " << vehicle.bridge().stdoutText();
            EXPECT_TRUE(vehicle.commandLines().empty()) << c.what;
        }
    }
}

// Stopped while it cannot connect, the bridge ends at once; a connect that does not get
// through, or a broker that never answers, is given up after the connect timeout, which
// the message names.
TEST_F(MqttFieldTest, AStopEndsTheBridgeWhileTheConnectHangs) {
    struct Case {
        const char* what;
        bool dropConnects;
        const char* message;
    };
    const Case cases[] = {
        {"a host that drops the SYNs", true, "no connection within 5 s (the connect timeout)"},
        {"a broker that never answers", false, "did not answer within 5 s (the connect timeout)"},
    };
    for (const Case& c : cases) {
        UnansweredListener listener(c.dropConnects);
        TemporaryDirectory dir("k47c1-mqtt-hang");
        ProgramRun bridge(
            bridgeOptions(bridgeArguments(dir.path(), listener.port(), "rover-1", dir.path())));
        bridge.start();
        ASSERT_TRUE(
            bridge.waitFor([&] { return bridge.stdoutText().find(c.message) != std::string::npos; },
                           std::chrono::seconds(30)))
            << c.what << ": " << bridge.stdoutText();
        // Stopped in its next connect, which hangs as the first did.
        ASSERT_TRUE(bridge.waitFor(
            [&] { return countOf(bridge.stdoutText(), "trying again in 1 s") == 1; }));
        usleep(1500 * 1000);
        bridge.sendSignal(SIGTERM);
        // Far less than the minutes a kernel keeps trying a connect.
        int status = bridge.waitForExit(std::chrono::seconds(4));
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << bridge.stdoutText();
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    }
}

// A command not handed over within its bound after it came, the bridge's or the message's
// own expiry, is answered "expired" and never runs; the one already handed over runs.
TEST_F(MqttFieldTest, ACommandThatWaitedPastItsBoundExpires) {
    ASSERT_EQ(access("/usr/bin/mosquitto_pub", X_OK), 0) << "mosquitto_pub is missing";
    struct Case {
        const char* what;
        std::string bound;    // the bridge's -e
        std::string expiryS;  // the publisher's message expiry; empty: none
    };
    const Case cases[] = {
        {"the bridge's bound", "2", ""},
        {"the message's own expiry", "600", "2"},
    };
    for (const Case& c : cases) {
        Vehicle vehicle("rover-1", broker.port());
        ASSERT_TRUE(vehicle.start({"-e", c.bound})) << c.what;
        MqttClient sender(broker.port(), "sender");
        ASSERT_TRUE(sender.subscribe(vehicle.topic("#")));
        vehicle.controller().sendSignal(SIGSTOP);
        ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":0})"));
        ASSERT_TRUE(vehicle.controller().waitFor(
            [&] { return fileExists(vehicle.controller().path("Commands.txt")); }));
        for (int i = 1; i <= 3; ++i) {
            const std::string payload = json{{"headlight", i + 1}, {"id", i}}.dump();
            if (c.expiryS.empty()) {
                ASSERT_TRUE(sender.publish(vehicle.topic("command"), payload));
            } else {
                std::string command =
                    "/usr/bin/mosquitto_pub -V mqttv5 -p " + std::to_string(broker.port()) +
                    " -h 127.0.0.1 -q 1 -D publish message-expiry-interval " + c.expiryS + " -t '" +
                    vehicle.topic("command") + "' -m '" + payload + "'";
                ASSERT_EQ(system(command.c_str()), 0) << command;
            }
        }
        ASSERT_TRUE(sender.waitFor([&] {
            std::vector<json> states = sender.json(vehicle.topic("state"));
            return !states.empty() && states.back()["queue"] == 4;
        })) << c.what;
        // Past the bound, with a margin, while the controller takes nothing.
        usleep(3000 * 1000);
        vehicle.controller().sendSignal(SIGCONT);
        std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 4);
        ASSERT_EQ(results.size(), 4u) << c.what;
        EXPECT_EQ(results[0]["outcome"], "done") << c.what;
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(results[i]["id"], int(i)) << c.what;
            EXPECT_EQ(results[i]["outcome"], "expired") << c.what << ": " << results[i];
            EXPECT_NE(results[i].value("note", "").find("never ran"), std::string::npos);
        }
        EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx1"}) << c.what;
    }
}

// A command that the broker kept for the bridge while the network was down, longer than
// the bound, may be as old as the loss: it expires; one sent once the bridge is back runs.
TEST_F(MqttFieldTest, ACommandKeptByTheBrokerDuringALongLossExpires) {
    FlakyLink link(broker.port());
    Vehicle vehicle("rover-1", link.port());
    ASSERT_TRUE(vehicle.start({"-e", "2"}));
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    link.setDown(true);
    link.cut();
    ASSERT_TRUE(vehicle.bridge().waitFor(
        [&] { return countOf(vehicle.bridge().stdoutText(), "lost the broker") == 1; }));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"held"})"));
    // Longer than the bound, with a margin, before the network is back.
    usleep(3000 * 1000);
    link.setDown(false);
    ASSERT_TRUE(vehicle.bridge().waitFor([&] { return vehicle.connections() == 2; },
                                         std::chrono::seconds(40)));
    // What came before the bridge knows where the broker's backlog ends is taken as part of
    // it; the held command's answer says the bridge is past that point.
    std::vector<json> held = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["id"], "held");
    EXPECT_EQ(held[0]["outcome"], "expired") << held[0];
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"after"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["id"], "after");
    EXPECT_EQ(results[1]["outcome"], "done") << results[1];
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx2"});
}

// {"cancel": true} empties the bridge's queue: each waiting command is answered
// "cancelled" and never runs; the one already handed over runs; the next one runs.
TEST_F(MqttFieldTest, ACancelEmptiesTheQueue) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("#")));
    vehicle.controller().sendSignal(SIGSTOP);
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"a"})"));
    ASSERT_TRUE(vehicle.controller().waitFor(
        [&] { return fileExists(vehicle.controller().path("Commands.txt")); }));
    ASSERT_TRUE(sender.publishAll(vehicle.topic("command"),
                                  {R"({"headlight":2,"id":"b"})", R"({"camera":4,"id":"c"})",
                                   R"({"motion":"forward","id":"d"})"}));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json(vehicle.topic("state"));
        return !states.empty() && states.back()["queue"] == 4;
    }));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"cancel":true,"id":"x"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 4);
    ASSERT_EQ(results.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i]["id"], std::string(1, char('b' + i)));
        EXPECT_EQ(results[i]["outcome"], "cancelled") << results[i];
    }
    EXPECT_EQ(results[3],
              (json{{"id", "x"}, {"line", nullptr}, {"outcome", "done"}, {"cancelled", 3}}));

    vehicle.controller().sendSignal(SIGCONT);
    // A cancelled id never ran: sent again, it runs.
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"b"})"));
    results = waitForResults(sender, vehicle.topic("result"), 6);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[4]["id"], "a");
    EXPECT_EQ(results[4]["outcome"], "done");
    EXPECT_EQ(results[5]["id"], "b");
    EXPECT_EQ(results[5]["outcome"], "done");
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxxxxxxxxx1", "xxxxxxxxxxxxx2"}));
    // A cancel that is not "true", or has company, is rejected.
    ASSERT_TRUE(sender.publishAll(vehicle.topic("command"),
                                  {R"({"cancel":false})", R"({"cancel":true,"headlight":1})"}));
    results = waitForResults(sender, vehicle.topic("result"), 8);
    ASSERT_EQ(results.size(), 8u);
    for (size_t i = 6; i < 8; ++i) {
        EXPECT_EQ(results[i]["outcome"], "rejected");
        EXPECT_EQ(results[i].value("error", "").rfind("cancel:", 0), 0u) << results[i];
    }
}

// 3,000 commands while the bridge is held (as by a long pause): the broker sends them all,
// and each gets its answer, once: carried out, or rejected beyond the queue's bound.
TEST_F(MqttFieldTest, EveryCommandIsAnsweredWhenMoreComeThanTheQueueHolds) {
    Vehicle vehicle("rover-1", broker.port(),
                    {{"K47_SIM_SPEED", "20000"}, {"K47_SIM_HALT_AFTER", "never"}});
    ASSERT_TRUE(vehicle.start({"-e", "600"}));
    // The 3,000 answers come in a burst: the broker keeps none of them back from the sender,
    // which a slow run would otherwise see dropped beyond the broker's queue for it.
    MqttClient sender(broker.port(), "sender", 65535);
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    const int count = 3000;
    std::vector<std::string> commands;
    for (int i = 0; i < count; ++i)
        commands.push_back(json{{"headlight", i % 5}, {"id", i}}.dump());
    vehicle.bridge().sendSignal(SIGSTOP);
    bool sent = sender.publishAll(vehicle.topic("command"), commands);
    vehicle.bridge().sendSignal(SIGCONT);
    ASSERT_TRUE(sent);
    std::vector<json> results =
        waitForResults(sender, vehicle.topic("result"), count, std::chrono::seconds(120));
    ASSERT_EQ(results.size(), size_t(count));
    std::map<std::string, int> outcomes;
    std::set<int> ids;
    for (const json& result : results) {
        ids.insert(result["id"].get<int>());
        ++outcomes[result["outcome"].get<std::string>()];
        if (result["outcome"] == "rejected") {
            EXPECT_EQ(result.value("error", "").rfind("queue: full", 0), 0u) << result;
        }
    }
    EXPECT_EQ(ids.size(), size_t(count));
    EXPECT_EQ(outcomes["done"] + outcomes["rejected"], count);
    EXPECT_GE(outcomes["done"], 500);
    EXPECT_EQ(vehicle.commandLines().size(), size_t(outcomes["done"]));
}

// A command refused for a full queue leaves the ids file alone: nothing of it is written
// down (and at once forgotten again), so that a flood into a full queue costs no disk writes.
TEST_F(MqttFieldTest, ACommandRefusedForAFullQueueCostsNoWriteOfTheIds) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start({"-e", "600"}));
    MqttClient sender(broker.port(), "sender", 65535);
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    // A controller that takes nothing: the queue fills and stays full.
    vehicle.controller().sendSignal(SIGSTOP);
    const size_t count = commandsource::CommandQueue::maxQueued + 10;
    std::vector<std::string> commands;
    for (size_t i = 0; i < count; ++i) commands.push_back(json{{"headlight", 1}, {"id", i}}.dump());
    ASSERT_TRUE(sender.publishAll(vehicle.topic("command"), commands));
    ASSERT_TRUE(sender.waitFor([&] { return sender.messages(vehicle.topic("result")).size() >= 9; },
                               std::chrono::seconds(60)));
    const std::string idsPath = mqttbridge::idsFilePath(vehicle.stateDir(), "k47c1", "rover-1");
    const std::string idsBefore = readFile(idsPath);
    ASSERT_NE(idsBefore, "");
    // Every write of the ids file makes a new file in the state directory.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, vehicle.stateDir().c_str(), IN_CREATE | IN_MOVED_TO), 0);

    ASSERT_TRUE(
        sender.publish(vehicle.topic("command"), json{{"headlight", 2}, {"id", "late"}}.dump()));
    json late;
    ASSERT_TRUE(sender.waitFor([&] {
        for (const json& result : sender.json(vehicle.topic("result"))) {
            if (result["id"] == "late") late = result;
        }
        return !late.is_null();
    }));
    EXPECT_EQ(late["outcome"], "rejected") << late;
    EXPECT_EQ(late.value("error", "").rfind("queue: full", 0), 0u) << late;
    alignas(inotify_event) char events[4096];
    ssize_t got = read(watch, events, sizeof events);
    close(watch);
    EXPECT_EQ(got, -1) << "the ids file was written for a refused command";
    EXPECT_EQ(readFile(idsPath), idsBefore);
    vehicle.controller().sendSignal(SIGCONT);
}

// The working directory replaced by another (a new controller at the same path): commands
// and state follow it together.
TEST_F(MqttFieldTest, StateAndCommandsFollowTheDirectoryWhenItIsReplaced) {
    ProgramRun before(simProgram({{"K47_SIM_SPEED", "2000"}, {"K47_SIM_HALT_AFTER", "never"}}));
    ProgramRun after(simProgram({{"K47_SIM_SPEED", "2000"}, {"K47_SIM_HALT_AFTER", "never"}}));
    before.start();
    after.start();
    ASSERT_TRUE(before.waitUntilReady() && after.waitUntilReady());
    ASSERT_TRUE(after.waitFor([&] { return fileExists(after.path("Battery.txt")); }));
    TemporaryDirectory root("k47c1-mqtt-replaced");
    const std::string dir = root.path("vehicle");
    ASSERT_EQ(symlink(before.workDir().c_str(), dir.c_str()), 0);
    ProgramRun bridge(bridgeOptions(bridgeArguments(dir, broker.port(), "rover-1", root.path())));
    bridge.start();
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe("k47c1/rover-1/#"));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json("k47c1/rover-1/state");
        return !states.empty() && states.back()["battery"].is_object();
    })) << bridge.stdoutText();

    // The old controller is gone and its directory left without a reading; the path now
    // names the new one's.
    before.sendSignal(SIGTERM);
    before.waitForExit();
    unlink(before.path("Battery.txt").c_str());
    const std::string swap = root.path("swap");
    ASSERT_EQ(symlink(after.workDir().c_str(), swap.c_str()), 0);
    ASSERT_EQ(rename(swap.c_str(), dir.c_str()), 0);

    ASSERT_TRUE(sender.publish("k47c1/rover-1/command", R"({"headlight":3,"id":"new"})"));
    std::vector<json> results = waitForResults(sender, "k47c1/rover-1/result", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], "done") << results[0];
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json("k47c1/rover-1/state");
        return states.back()["last"] == results[0];
    }));
    json state = sender.json("k47c1/rover-1/state").back();
    EXPECT_EQ(state["controller"], "Free");
    ASSERT_TRUE(state["battery"].is_object()) << state;
    EXPECT_EQ(state["battery"]["reading"], 700);
    bridge.sendSignal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(bridge.waitForExit()));
}

// The ids of the last 10 minutes outlive the bridge: one that ran before a kill -9 does not
// run again after the restart.
TEST_F(MqttFieldTest, AnIdThatRanBeforeAKillNineDoesNotRunAgain) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    const std::string command = R"({"headlight":4,"id":"once"})";
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    ASSERT_EQ(waitForResults(sender, vehicle.topic("result"), 1).size(), 1u);

    vehicle.bridge().sendSignal(SIGKILL);
    vehicle.bridge().waitForExit();
    ASSERT_TRUE(vehicle.startBridge());
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"other"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["outcome"], "done");
    EXPECT_EQ(results[1]["id"], "once");
    EXPECT_EQ(results[1]["outcome"], "duplicate") << results[1];
    EXPECT_EQ(results[2]["id"], "other");
    EXPECT_EQ(results[2]["outcome"], "done");
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxxxxxxxxx4", "xxxxxxxxxxxxx2"}));
}

// Stopped, the bridge leaves a state that says what it leaves: nothing waits, the bridge has
// stopped, and the controller Busy while a command handed over is still with it (a frozen
// controller keeps it), Free when none is; then it says offline.
TEST_F(MqttFieldTest, TheStateAfterAStopIsTheStateAsLeft) {
    struct Case {
        const char* what;
        bool frozen;  // the controller holds the command handed over, with three waiting
        const char* controller;
    };
    const Case cases[] = {
        {"a command in place with a frozen controller", true, "Busy"},
        {"every command done", false, "Free"},
    };
    int vehicles = 0;
    for (const Case& c : cases) {
        // A vehicle of its own for each case: the retained state read is this case's.
        Vehicle vehicle("rover-" + std::to_string(++vehicles), broker.port());
        ASSERT_TRUE(vehicle.start());
        MqttClient sender(broker.port(), "sender-" + std::to_string(vehicles));
        ASSERT_TRUE(sender.subscribe(vehicle.topic("#")));
        if (c.frozen) vehicle.controller().sendSignal(SIGSTOP);
        std::vector<std::string> commands;
        for (int i = 0; i < 4; ++i) commands.push_back(json{{"headlight", i}, {"id", i}}.dump());
        ASSERT_TRUE(sender.publishAll(vehicle.topic("command"), commands));
        ASSERT_TRUE(sender.waitFor([&] {
            if (!c.frozen) return sender.messages(vehicle.topic("result")).size() == 4;
            std::vector<json> states = sender.json(vehicle.topic("state"));
            return !states.empty() && states.back()["queue"] == 4 &&
                   states.back()["controller"] == "Busy";
        })) << c.what;
        vehicle.bridge().sendSignal(SIGTERM);
        int status = vehicle.bridge().waitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        if (c.frozen) vehicle.controller().sendSignal(SIGCONT);

        json state = json::parse(retainedOn(broker.port(), vehicle.topic("state")), nullptr, false);
        EXPECT_EQ(state["queue"], 0) << c.what << ": " << state;
        EXPECT_EQ(state["note"], "bridge stopped") << c.what << ": " << state;
        EXPECT_EQ(state["controller"], std::string(c.controller)) << c.what << ": " << state;
        EXPECT_EQ(retainedOn(broker.port(), vehicle.topic("status")), "offline") << c.what;
        // "offline" comes after the state.
        std::vector<MqttMessage> all = sender.messages();
        ASSERT_FALSE(all.empty()) << c.what;
        EXPECT_EQ(all.back().topic, vehicle.topic("status")) << c.what;
    }
}

// With --discovery, Home Assistant finds the vehicle as one device: its configs, retained,
// read back as Home Assistant reads them, and each entity's command topic driven as Home
// Assistant drives it; --discovery-remove takes them away again.
TEST_F(MqttFieldTest, HomeAssistantDiscoversAndDrivesTheVehicle) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start({"--discovery"}));
    MqttClient assistant(broker.port(), "assistant");
    ASSERT_TRUE(assistant.subscribe("homeassistant/#"));
    ASSERT_TRUE(assistant.subscribe(vehicle.topic("result")));
    const size_t entities = 15;
    ASSERT_TRUE(assistant.waitFor([&] {
        return assistant.messages().size() >= entities + 2;  // and both probes
    })) << assistant.messages().size();
    std::map<std::string, json> configs;  // by topic
    for (const MqttMessage& message : assistant.messages()) {
        if (message.topic.rfind("homeassistant/", 0) != 0) continue;
        EXPECT_TRUE(message.retained) << message.topic;
        configs[message.topic] = json::parse(message.payload, nullptr, false);
    }
    ASSERT_EQ(configs.size(), entities);
    std::map<std::string, int> components;
    std::set<std::string> uniqueIds;
    std::vector<json> motionButtons;
    json seconds, camera, headlight, stop;
    for (const auto& entry : configs) {
        const json& config = entry.second;
        ASSERT_TRUE(config.is_object()) << entry.first;
        const std::string component = entry.first.substr(14, entry.first.find('/', 14) - 14);
        ++components[component];
        EXPECT_EQ(entry.first.substr(entry.first.size() - 7), "/config");
        uniqueIds.insert(config["unique_id"].get<std::string>());
        EXPECT_EQ(config["device"]["identifiers"], json::array({"k47c1_k47c1_rover-1"}));
        EXPECT_EQ(config["device"]["name"], "rover-1");
        EXPECT_EQ(config["availability_topic"], vehicle.topic("status")) << entry.first;
        if (component == "sensor") {
            EXPECT_EQ(config["state_topic"], vehicle.topic("state"));
        }
        if (component == "button" && config["command_topic"] == vehicle.topic("motion"))
            motionButtons.push_back(config);
        if (component == "button" && config["name"] == "Stop") stop = config;
        if (component == "number") seconds = config;
        if (component == "select") (config["name"] == "Camera" ? camera : headlight) = config;
    }
    EXPECT_EQ(components, (std::map<std::string, int>{
                              {"button", 9}, {"number", 1}, {"select", 2}, {"sensor", 3}}));
    EXPECT_EQ(uniqueIds.size(), entities);
    ASSERT_EQ(motionButtons.size(), 8u);
    // The Stop button goes to the vehicle's stop topic.
    EXPECT_EQ(stop["command_topic"], vehicle.topic("stop"));
    EXPECT_FALSE(stop.value("payload_press", "").empty());

    // The seconds first (Home Assistant keeps them retained), then each motion button, then
    // a choice in each select, its template filled in as Home Assistant fills it.
    MqttClient driver(broker.port(), "driver");
    ASSERT_TRUE(driver.publish(seconds["command_topic"], "2.5", seconds.value("retain", false)));
    for (const json& button : motionButtons)
        ASSERT_TRUE(driver.publish(button["command_topic"], button["payload_press"]));
    auto choose = [&](const json& select, const std::string& option) {
        std::string payload = select["command_template"];
        payload.replace(payload.find("{{ value }}"), 11, option);
        EXPECT_NE(std::find(select["options"].begin(), select["options"].end(), option),
                  select["options"].end());
        return driver.publish(select["command_topic"], payload);
    };
    ASSERT_TRUE(choose(camera, "6"));
    ASSERT_TRUE(choose(headlight, "2"));
    std::vector<json> results = waitForResults(assistant, vehicle.topic("result"), 10);
    ASSERT_EQ(results.size(), 10u);
    for (const json& result : results) EXPECT_EQ(result["outcome"], "done") << result;
    std::vector<std::string> lineList = vehicle.commandLines();
    EXPECT_EQ(std::multiset<std::string>(lineList.begin(), lineList.end()),
              (std::multiset<std::string>{"xxxxxx005xxxxx", "xxxxxx305xxxxx", "xxxxxx605xxxxx",
                                          "xxxxxx705xxxxx", "xxxxxx105xxxxx", "xxxxxx205xxxxx",
                                          "xxxxxx405xxxxx", "xxxxxx505xxxxx", "xxxxxxxxxxx06x",
                                          "xxxxxxxxxxxxx2"}));

    // The vehicle retired: its configs go, and its running bridge is left alone.
    ProgramRun::Options options = bridgeOptions(bridgeArguments(
        vehicle.controller().workDir(), broker.port(), "rover-1", vehicle.stateDir()));
    options.arguments.push_back("--discovery-remove");
    ProgramRun retire(options);
    retire.start();
    int status = retire.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << retire.stdoutText() << retire.stderrText();
    for (const auto& entry : configs)
        EXPECT_EQ(retainedOn(broker.port(), entry.first), "") << entry.first;
    EXPECT_EQ(retainedOn(broker.port(), seconds["command_topic"]), "");
    EXPECT_TRUE(vehicle.bridge().running());
    EXPECT_EQ(vehicle.connections(), 1);
}

// The ids file a crash may leave: a last line cut short, lines of another kind, ids older
// than the window; what reads is taken in.
TEST(MqttIdMemoryTest, AnIdsFileIsReadBackAsFarAsItIsWhole) {
    mqttbridge::DuplicateFilter written;
    const auto now = mqttbridge::DuplicateFilter::Clock::now();
    const time_t wall = 1800000000;
    written.rememberId("\"old\"", now, wall - 11 * 60);
    written.rememberId("\"recent\"", now, wall - 60);
    written.rememberId("7", now, wall);
    std::string text = written.idsText() + "garbage\n" + "17 \"cut";

    mqttbridge::DuplicateFilter read;
    read.loadIds(text, now, wall);
    EXPECT_FALSE(read.isRepeatedId("\"old\"", now));
    EXPECT_TRUE(read.isRepeatedId("\"recent\"", now));
    EXPECT_TRUE(read.isRepeatedId("7", now));
    EXPECT_FALSE(read.isRepeatedId("\"cut", now));
    // Its age carries over: the window ends 10 minutes after the id came, not after the
    // restart.
    EXPECT_FALSE(
        read.isRepeatedId("\"recent\"", now + std::chrono::minutes(9) + std::chrono::seconds(30)));

    TemporaryDirectory dir("k47c1-mqtt-ids");
    const std::string path = mqttbridge::idsFilePath(dir.path(), "lab/k47c1", "rover-1");
    EXPECT_EQ(path, dir.path("mqtt-ids+lab+k47c1+rover-1"));
    std::string error;
    ASSERT_TRUE(mqttbridge::replaceFile(path, written.idsText(), error)) << error;
    ASSERT_TRUE(mqttbridge::replaceFile(path, "1 2\n", error)) << error;
    std::string content;
    FILE* file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char buffer[64] = {};
    content.assign(buffer, fread(buffer, 1, sizeof buffer - 1, file));
    fclose(file);
    EXPECT_EQ(content, "1 2\n");
    EXPECT_FALSE(fileExists(path + ".new"));
}

}  // namespace
