// k47c1-mqtt against a real broker (Debian's mosquitto) and the controller on the simulated
// board: what it runs, what it reports, what it refuses, and what it does when the broker
// or the network goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "mqtt_harness.h"

namespace {

using nlohmann::json;

class MqttBrokerTest : public BrokerTest {};

TEST_F(MqttBrokerTest, ACommandRunsOnceAndALateSubscriberGetsTheState) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.publish(
        vehicle.topic("command"),
        R"({"motion":"forward","seconds":1,"camera":5,"headlight":3,"id":"first"})"));

    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (json{{"id", "first"}, {"line", "xxxxxx002xx053"}, {"outcome", "done"}}));
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxx002xx053"});
    EXPECT_GT(vehicle.controller().countCalls("mraa_pwm_pulsewidth_us 6 2000"), 0);

    // Someone who comes later learns all of it from the retained messages.
    MqttClient late(broker.port(), "late");
    ASSERT_TRUE(late.subscribe(vehicle.topic("state")));
    ASSERT_TRUE(late.subscribe(vehicle.topic("status")));
    ASSERT_TRUE(late.waitFor([&] {
        std::vector<json> states = late.json(vehicle.topic("state"));
        return !states.empty() && states.back()["last"] == results[0] &&
               states.back()["controller"] == "Free";
    })) << late.messages(vehicle.topic("state")).size();
    std::vector<MqttMessage> states = late.messages(vehicle.topic("state"));
    EXPECT_TRUE(states.front().retained);
    json state = json::parse(states.back().payload);
    EXPECT_EQ(state["queue"], 0);
    EXPECT_EQ(state["battery"]["reading"], 700);
    EXPECT_EQ(state["battery"]["readAt"].get<std::string>().size(), 20u);
    std::vector<MqttMessage> status = late.messages(vehicle.topic("status"));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_TRUE(status[0].retained);
}

// The same "id" again within the window runs once, and says so.
TEST_F(MqttBrokerTest, TheSameIdTwiceRunsOnce) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    const std::string command = R"({"motion":"backward","seconds":2,"id":7})";
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    // Another id with the same fields is another command.
    ASSERT_TRUE(
        sender.publish(vehicle.topic("command"), R"({"motion":"backward","seconds":2,"id":8})"));

    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 3);
    ASSERT_EQ(results.size(), 3u);
    // The duplicate is answered at once, the others once they are carried out.
    std::vector<json> duplicates;
    std::vector<json> done;
    for (const json& result : results) {
        (result["outcome"] == "duplicate" ? duplicates : done).push_back(result);
    }
    ASSERT_EQ(duplicates.size(), 1u);
    EXPECT_EQ(duplicates[0]["id"], 7);
    EXPECT_EQ(duplicates[0]["line"], nullptr);
    EXPECT_EQ(done,
              (std::vector<json>{{{"id", 7}, {"line", "xxxxxx304xxxxx"}, {"outcome", "done"}},
                                 {{"id", 8}, {"line", "xxxxxx304xxxxx"}, {"outcome", "done"}}}));
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxx304xxxxx", "xxxxxx304xxxxx"}));
}

// The bridge takes a command, but its acknowledgement never reaches the broker: the network
// fails first. The broker delivers the command again on the next connection; it runs once.
TEST_F(MqttBrokerTest, AQos1RedeliveryAfterACutRunsOnce) {
    FlakyLink link(broker.port());
    Vehicle vehicle("rover-1", link.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));

    link.holdClientBytes();
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"motion":"turn-left","seconds":1})"));
    ASSERT_TRUE(vehicle.controller().waitFor([&] { return vehicle.commandLines().size() == 1; }));
    link.cut();
    ASSERT_TRUE(vehicle.bridge().waitFor([&] { return vehicle.connections() == 2; }));

    // The broker sends in order: anything run again runs before the next command.
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"motion":"turn-right","seconds":1})"));
    ASSERT_TRUE(vehicle.controller().waitFor([&] { return vehicle.commandLines().size() >= 2; }));
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxx602xxxxx", "xxxxxx702xxxxx"}));
    EXPECT_EQ(countOf(vehicle.bridge().stdoutText(), "delivered again; it is not run again"), 1)
        << vehicle.bridge().stdoutText();
    // The result, held back with the rest, comes once the bridge is back.
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], (json{{"id", nullptr}, {"line", "xxxxxx602xxxxx"}, {"outcome", "done"}}));
    EXPECT_EQ(results[1], (json{{"id", nullptr}, {"line", "xxxxxx702xxxxx"}, {"outcome", "done"}}));
}

TEST_F(MqttBrokerTest, KillNineSaysOfflineAndABrokerRestartIsSurvived) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    {
        MqttClient watcher(broker.port(), "watcher");
        ASSERT_TRUE(watcher.subscribe(vehicle.topic("status")));
        vehicle.bridge().sendSignal(SIGKILL);
        ASSERT_TRUE(watcher.waitFor([&] {
            std::vector<MqttMessage> status = watcher.messages(vehicle.topic("status"));
            return !status.empty() && status.back().payload == "offline";
        }));
        // Its successor says online again.
        ASSERT_TRUE(vehicle.startBridge());
        ASSERT_TRUE(watcher.waitFor([&] {
            std::vector<MqttMessage> status = watcher.messages(vehicle.topic("status"));
            return status.back().payload == "online";
        }));
    }

    // A broker that starts afresh knows nothing retained: the bridge tells it again.
    broker.stop();
    ASSERT_TRUE(vehicle.bridge().waitFor(
        [&] { return countOf(vehicle.bridge().stdoutText(), "lost the broker") == 1; }));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(vehicle.bridge().waitFor([&] { return vehicle.connections() == 2; },
                                         std::chrono::seconds(30)));
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("#")));
    ASSERT_TRUE(sender.waitFor([&] {
        return !sender.messages(vehicle.topic("state")).empty() &&
               !sender.messages(vehicle.topic("status")).empty();
    }));
    EXPECT_EQ(sender.messages(vehicle.topic("status")).front().payload, "online");
    // Kept for whoever comes next.
    {
        MqttClient late(broker.port(), "late");
        ASSERT_TRUE(late.subscribe(vehicle.topic("state")));
        std::vector<MqttMessage> states = late.messages(vehicle.topic("state"));
        ASSERT_FALSE(states.empty());
        EXPECT_TRUE(states.front().retained);
    }

    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"after"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], (json{{"id", "after"}, {"line", "xxxxxxxxxxxxx2"}, {"outcome", "done"}}));
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx2"});
}

TEST_F(MqttBrokerTest, BadPayloadsAreRejectedAndNothingRuns) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    struct Case {
        std::string payload;
        std::string error;  // how the result's error starts
    };
    const std::vector<Case> cases = {
        {"forward", "command: must be a JSON object"},
        {"", "command: must be a JSON object"},
        {R"(["forward"])", "command: must be a JSON object"},
        {R"({"motion":"forward")", "command: must be a JSON object"},
        {"{\"motion\":\"forw\xff\"}", "command: must be a JSON object"},
        {R"({"motion":"forward","pad":")" + std::string(1 << 20, 'x') + "\"}",
         "command: larger than 4096 bytes"},
        {R"({"motion":"forward","pad":")" + std::string(4096, 'x') + "\"}",
         "command: larger than 4096 bytes"},
        {R"({"motion":"sideways"})", "motion: 'sideways' is not one of"},
        {R"({"motion":3})", "motion: must be a string"},
        {R"({"motion":"forward","seconds":"1"})", "seconds: must be a number"},
        {R"({"motion":"forward","seconds":50})", "seconds:"},
        {R"({"camera":true})", "camera: must be a whole number"},
        {R"({"camera":7})", "camera:"},
        {R"({"headlight":[1]})", "headlight: must be a whole number"},
        {R"({"shutdown":"yes"})", "shutdown: must be true or false"},
        {R"({"shutdown":true,"motion":"forward"})", "shutdown:"},
        {R"({"speed":3})", "speed: no such field"},
        {R"({"id":"nothing"})", "command: asks for nothing"},
        {R"({"motion":"forward","id":{"a":1}})", "id: must be"},
        {R"({"motion":"forward","id":""})", "id: must be"},
    };
    for (const Case& c : cases) ASSERT_TRUE(sender.publish(vehicle.topic("command"), c.payload));
    // A retained command would run again at every subscription.
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"motion":"forward"})", true));

    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), cases.size() + 1);
    ASSERT_EQ(results.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(results[i]["outcome"], "rejected") << i;
        EXPECT_EQ(results[i]["line"], nullptr) << i;
        EXPECT_EQ(results[i].value("error", "").rfind(cases[i].error, 0), 0u)
            << i << ": " << results[i].dump();
    }
    EXPECT_EQ(results.back().value("error", "").rfind("command: retained", 0), 0u);
    // and it is no longer kept for the next subscriber.
    MqttClient next(broker.port(), "next");
    ASSERT_TRUE(next.subscribe(vehicle.topic("command")));
    EXPECT_TRUE(next.messages(vehicle.topic("command")).empty());

    // Nothing of it reached the controller, and the bridge still takes a good one.
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"good"})"));
    results = waitForResults(sender, vehicle.topic("result"), cases.size() + 2);
    EXPECT_EQ(results.back(),
              (json{{"id", "good"}, {"line", "xxxxxxxxxxxxx1"}, {"outcome", "done"}}));
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx1"});
    EXPECT_TRUE(vehicle.bridge().running());
}

// An id is kept for a command that runs: one whose command was not taken (and will never
// run) may be sent again, and then it runs.
TEST_F(MqttBrokerTest, AnIdWhoseCommandWasNotTakenRunsWhenSentAgain) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    // A senders' lock that is a link makes the hand-over refuse the command at once.
    const std::string lock = vehicle.controller().path(".k47c1-send.lock");
    unlink(lock.c_str());
    ASSERT_EQ(symlink("/nonexistent", lock.c_str()), 0);
    const std::string command = R"({"headlight":1,"id":"again"})";
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], "not taken") << results[0].dump();

    unlink(lock.c_str());
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), command));
    results = waitForResults(sender, vehicle.topic("result"), 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], (json{{"id", "again"}, {"line", "xxxxxxxxxxxxx1"}, {"outcome", "done"}}));
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx1"});
}

// A working directory whose name is not UTF-8 (a Latin-1 name, say) comes back in a
// result's note: the bridge reports it, with what it cannot show replaced, and goes on.
TEST_F(MqttBrokerTest, ANoteNamingADirectoryThatIsNotUtf8IsPublished) {
    TemporaryDirectory root("k47c1-mqtt-latin1");
    const std::string dir = root.path() + "/fahrzeug-\xe4";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // A senders' lock that is a link makes the hand-over refuse the command, naming it.
    ASSERT_EQ(symlink("/nonexistent", (dir + "/.k47c1-send.lock").c_str()), 0);
    ProgramRun bridge(bridgeOptions(bridgeArguments(dir, broker.port(), "rover-1", root.path())));
    bridge.start();
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe("k47c1/rover-1/#"));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<MqttMessage> status = sender.messages("k47c1/rover-1/status");
        return !status.empty() && status.back().payload == "online";
    })) << bridge.stdoutText();
    ASSERT_TRUE(sender.publish("k47c1/rover-1/command", R"({"headlight":1,"id":"h"})"));
    std::vector<json> results = waitForResults(sender, "k47c1/rover-1/result", 1);
    ASSERT_EQ(results.size(), 1u) << bridge.stdoutText() << bridge.stderrText();
    EXPECT_EQ(results[0]["outcome"], "not taken");
    EXPECT_NE(results[0].value("note", "").find("fahrzeug-"), std::string::npos) << results[0];
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json("k47c1/rover-1/state");
        return !states.empty() && states.back()["last"] == results[0];
    }));
    EXPECT_TRUE(bridge.running()) << bridge.stderrText();
    bridge.sendSignal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(bridge.waitForExit()));
}

// A retained payload on the command topic that is no command is removed from the broker as
// well, so that it is not rejected again at every connect, each time as the last result.
TEST_F(MqttBrokerTest, ARetainedPayloadThatIsNoCommandIsRemovedToo) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), "forward", true));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], "rejected");

    MqttClient next(broker.port(), "next");
    ASSERT_TRUE(next.subscribe(vehicle.topic("command")));
    EXPECT_FALSE(next.waitFor([&] { return !next.messages(vehicle.topic("command")).empty(); },
                              std::chrono::seconds(1)));
    // Its next start finds nothing to reject.
    vehicle.bridge().sendSignal(SIGTERM);
    vehicle.bridge().waitForExit();
    ASSERT_TRUE(vehicle.startBridge());
    EXPECT_FALSE(sender.waitFor([&] { return sender.messages(vehicle.topic("result")).size() > 1; },
                                std::chrono::seconds(1)))
        << sender.messages(vehicle.topic("result")).back().payload;
    EXPECT_TRUE(vehicle.commandLines().empty());
}

// Commands that come while the controller does not take any wait in order, are shown as
// waiting, and run once the controller is back, within their bound.
TEST_F(MqttBrokerTest, CommandsWaitInOrderWhileTheControllerDoesNotRespond) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start({"-e", "120"}));
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("#")));
    vehicle.controller().sendSignal(SIGSTOP);
    for (int i = 0; i < 3; ++i) {
        json command = {{"motion", "forward"}, {"seconds", i}, {"id", i}};
        ASSERT_TRUE(sender.publish(vehicle.topic("command"), command.dump()));
    }
    ASSERT_TRUE(sender.waitFor(
        [&] {
            std::vector<json> states = sender.json(vehicle.topic("state"));
            return !states.empty() && states.back()["controller"] == "Not responding" &&
                   states.back()["queue"] == 3;
        },
        std::chrono::seconds(40)));
    EXPECT_TRUE(sender.messages(vehicle.topic("result")).empty());

    vehicle.controller().sendSignal(SIGCONT);
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 3);
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[size_t(i)]["id"], i);
        EXPECT_EQ(results[size_t(i)]["outcome"], "done");
    }
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxx000xxxxx", "xxxxxx002xxxxx", "xxxxxx004xxxxx"}));
    ASSERT_TRUE(sender.waitFor([&] {
        json state = sender.json(vehicle.topic("state")).back();
        return state["controller"] == "Free" && state["queue"] == 0;
    }));
}

// The queue is bounded: beyond it, a command is rejected, and nothing else is lost.
TEST_F(MqttBrokerTest, AFullQueueRejectsTheNextCommand) {
    Vehicle vehicle("rover-1", broker.port(),
                    {{"K47_SIM_SPEED", "20000"}, {"K47_SIM_HALT_AFTER", "never"}});
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    vehicle.controller().sendSignal(SIGSTOP);
    const int queued = 500;
    for (int i = 0; i <= queued; ++i) {
        json command = {{"headlight", i % 5}, {"id", i}};
        ASSERT_TRUE(sender.publish(vehicle.topic("command"), command.dump()));
    }
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["id"], queued);
    EXPECT_EQ(results[0]["outcome"], "rejected");
    EXPECT_EQ(results[0].value("error", "").rfind("queue: full", 0), 0u) << results[0].dump();

    vehicle.controller().sendSignal(SIGCONT);
    results = waitForResults(sender, vehicle.topic("result"), queued + 1, std::chrono::seconds(90));
    ASSERT_EQ(results.size(), size_t(queued) + 1);
    for (int i = 0; i < queued; ++i) {
        EXPECT_EQ(results[size_t(i) + 1]["id"], i);
        EXPECT_EQ(results[size_t(i) + 1]["outcome"], "done");
    }
    EXPECT_EQ(vehicle.commandLines().size(), size_t(queued));
}

// Stopped while a command runs, the bridge leaves that command to the controller, which
// carries it out, and reports as not taken only the ones that were never sent.
TEST_F(MqttBrokerTest, AStopReportsOnlyTheCommandsNeverSentAsNotTaken) {
    Vehicle vehicle("rover-1", broker.port(),
                    {{"K47_SIM_SPEED", "1"}, {"K47_SIM_HALT_AFTER", "never"}});
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.subscribe(vehicle.topic("state")));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"),
                               R"({"motion":"forward","seconds":3,"id":"under way"})"));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"waiting"})"));
    ASSERT_TRUE(vehicle.controller().waitFor([&] { return vehicle.commandLines().size() == 1; }));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json(vehicle.topic("state"));
        return !states.empty() && states.back()["queue"] == 2;
    }));

    vehicle.bridge().sendSignal(SIGTERM);
    int status = vehicle.bridge().waitForExit();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vehicle.bridge().stdoutText();
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u) << vehicle.bridge().stdoutText();
    EXPECT_EQ(results[0]["id"], "waiting");
    EXPECT_EQ(results[0]["outcome"], "not taken");
    // The one under way runs to its end; nothing else is sent.
    ASSERT_TRUE(vehicle.controller().waitFor(
        [&] { return fileExists(vehicle.controller().path("K47_CommandFree.bmp")); }));
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxx006xxxxx"});
}

// The vehicle's Stop through the bridge (PREFIX/ID/stop): the command under way is reported
// stopped, the one waiting in the bridge's queue cancelled, a command that comes before the
// controller is back refused, and commands are taken again once a controller is ready.
TEST_F(MqttBrokerTest, AStopOnTheStopTopicEndsWhatRunsAndEmptiesTheQueue) {
    Vehicle vehicle("rover-1", broker.port(),
                    {{"K47_SIM_SPEED", "1"}, {"K47_SIM_HALT_AFTER", "never"}});
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.subscribe(vehicle.topic("state")));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"),
                               R"({"motion":"forward","seconds":49.5,"id":"under way"})"));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"camera":5,"id":"waiting"})"));
    ASSERT_TRUE(vehicle.controller().waitFor(
        [&] { return vehicle.controller().countCalls("mraa_pwm_pulsewidth_us 6 2000") == 1; }));

    ASSERT_TRUE(sender.publish(vehicle.topic("stop"), R"({"id":"s1"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 3);
    ASSERT_EQ(results.size(), 3u) << vehicle.bridge().stdoutText();
    std::map<std::string, json> byId;
    for (const json& result : results) byId[result["id"].get<std::string>()] = result;
    EXPECT_EQ(byId["under way"]["outcome"], "stopped") << byId["under way"];
    EXPECT_EQ(byId["waiting"]["outcome"], "cancelled by Stop") << byId["waiting"];
    EXPECT_EQ(byId["s1"]["outcome"], "stopped") << byId["s1"];
    EXPECT_EQ(byId["s1"]["line"], "xxxxxx099xxxxx");
    EXPECT_TRUE(endedBySignal(vehicle.controller().waitForExit(), SIGUSR1));
    EXPECT_TRUE(endsAtOnceWith(vehicle.controller().trace(), safeStopCalls));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json(vehicle.topic("state"));
        return !states.empty() && states.back()["controller"] == "Stopped";
    }));

    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"meanwhile"})"));
    results = waitForResults(sender, vehicle.topic("result"), 4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3]["outcome"], "refused: stopped") << results[3];

    ProgramRun::Options again =
        simProgramIn(vehicle.controller().workDir(), {{"K47_SIM_HALT_AFTER", "never"}});
    ProgramRun restarted(again);
    restarted.start();
    ASSERT_TRUE(restarted.waitUntilReady());
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json(vehicle.topic("state"));
        return !states.empty() && states.back()["controller"] == "Free";
    }));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"after"})"));
    results = waitForResults(sender, vehicle.topic("result"), 5);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[4]["outcome"], "done") << results[4];
    // Neither the stopped command nor the ones before the controller was back ran later.
    EXPECT_EQ(commandOutput(restarted.stdoutText()),
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
}

// A Stop with no controller running (it ended, its service starts it again) stops nothing
// but still empties the queue: each command it cancels is answered, and its id, which
// never ran, may come again and run.
TEST_F(MqttBrokerTest, AStopWithNoControllerAnswersEveryCommandItCancels) {
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.subscribe(vehicle.topic("state")));
    vehicle.controller().sendSignal(SIGKILL);
    vehicle.controller().waitForExit();
    // The first goes in place for a controller to come; the second waits behind it.
    ASSERT_TRUE(sender.publishAll(vehicle.topic("command"), {R"({"headlight":1,"id":"in place"})",
                                                             R"({"headlight":2,"id":"waiting"})"}));
    ASSERT_TRUE(vehicle.controller().waitFor(
        [&] { return fileExists(vehicle.controller().path("Commands.txt")); }));
    ASSERT_TRUE(sender.waitFor([&] {
        std::vector<json> states = sender.json(vehicle.topic("state"));
        return !states.empty() && states.back()["queue"] == 2;
    }));

    ASSERT_TRUE(sender.publish(vehicle.topic("stop"), R"({"id":"s1"})"));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 2);
    ASSERT_EQ(results.size(), 2u) << vehicle.bridge().stdoutText();
    std::map<std::string, json> byId;
    for (const json& result : results) byId[result["id"].get<std::string>()] = result;
    EXPECT_EQ(byId["s1"]["outcome"], "not stopped") << byId["s1"];
    EXPECT_EQ(byId["s1"]["cancelled"], 1) << byId["s1"];
    EXPECT_EQ(byId["waiting"]["outcome"], "cancelled by Stop") << byId["waiting"];

    // The controller back: the one in place is removed unread, and the cancelled id runs.
    ProgramRun::Options again =
        simProgramIn(vehicle.controller().workDir(), {{"K47_SIM_HALT_AFTER", "never"}});
    ProgramRun restarted(again);
    restarted.start();
    ASSERT_TRUE(restarted.waitUntilReady());
    results = waitForResults(sender, vehicle.topic("result"), 3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2]["id"], "in place");
    EXPECT_EQ(results[2]["outcome"], "not taken") << results[2];
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"waiting"})"));
    results = waitForResults(sender, vehicle.topic("result"), 4);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[3]["id"], "waiting");
    EXPECT_EQ(results[3]["outcome"], "done") << results[3];
    EXPECT_EQ(commandOutput(restarted.stdoutText()),
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
}

// A retained Stop would stop the vehicle again at every subscription: it is refused and
// removed from the broker, and what runs goes on.
TEST_F(MqttBrokerTest, ARetainedStopIsRefusedAndRemoved) {
    Vehicle vehicle("rover-1", broker.port(),
                    {{"K47_SIM_SPEED", "1"}, {"K47_SIM_HALT_AFTER", "never"}});
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    ASSERT_TRUE(sender.subscribe(vehicle.topic("result")));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"motion":"forward","seconds":3})"));
    ASSERT_TRUE(vehicle.controller().waitFor(
        [&] { return vehicle.controller().countCalls("mraa_pwm_pulsewidth_us 6 2000") == 1; }));
    ASSERT_TRUE(sender.publish(vehicle.topic("stop"), "{}", true));
    std::vector<json> results = waitForResults(sender, vehicle.topic("result"), 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["outcome"], "rejected") << results[0];
    MqttClient late(broker.port(), "late");
    ASSERT_TRUE(late.subscribe(vehicle.topic("stop")));
    results = waitForResults(sender, vehicle.topic("result"), 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["outcome"], "done") << results[1];
    EXPECT_TRUE(late.messages(vehicle.topic("stop")).empty());
    EXPECT_TRUE(vehicle.controller().running());
}

// A command that comes while the bridge stops (here while it waits for the broker to
// acknowledge its last result, which the link holds back) is not taken, and said so.
TEST_F(MqttBrokerTest, ACommandThatComesDuringTheStopIsNotTaken) {
    FlakyLink link(broker.port());
    Vehicle vehicle("rover-1", link.port());
    ASSERT_TRUE(vehicle.start());
    MqttClient sender(broker.port(), "sender");
    link.holdClientBytes();
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":1,"id":"before"})"));
    ASSERT_TRUE(vehicle.bridge().waitFor(
        [&] { return countOf(vehicle.bridge().stdoutText(), "result {") == 1; }));

    vehicle.bridge().sendSignal(SIGTERM);
    ASSERT_TRUE(vehicle.bridge().waitFor(
        [&] { return countOf(vehicle.bridge().stdoutText(), "stopping on signal") == 1; }));
    ASSERT_TRUE(sender.publish(vehicle.topic("command"), R"({"headlight":2,"id":"during"})"));
    vehicle.bridge().waitForExit();
    std::string out = vehicle.bridge().stdoutText();
    size_t during = out.find(R"("id":"during")");
    ASSERT_NE(during, std::string::npos) << out;
    std::string result = out.substr(out.rfind('\n', during) + 1);
    result = result.substr(0, result.find('\n'));
    EXPECT_NE(result.find(R"("outcome":"not taken")"), std::string::npos) << result;
    EXPECT_EQ(vehicle.commandLines(), std::vector<std::string>{"xxxxxxxxxxxxx1"});
}

// Three vehicles on one broker, each with its own bridge: 20 commands for each, sent at
// once, each carried out once by its own vehicle, in order.
TEST_F(MqttBrokerTest, AFleetOfThreeOnOneBroker) {
    const std::vector<std::string> ids = {"rover-1", "rover-2", "rover_3"};
    const char* motions[] = {"forward", "turn-left", "back-right"};
    const char codes[] = {'0', '6', '5'};
    std::vector<std::unique_ptr<Vehicle>> fleet;
    for (const std::string& id : ids) {
        fleet.push_back(std::unique_ptr<Vehicle>(new Vehicle(
            id, broker.port(), {{"K47_SIM_SPEED", "20000"}, {"K47_SIM_HALT_AFTER", "never"}})));
        ASSERT_TRUE(fleet.back()->start());
    }
    MqttClient watcher(broker.port(), "watcher");
    ASSERT_TRUE(watcher.subscribe("k47c1/+/state"));
    ASSERT_TRUE(watcher.subscribe("k47c1/+/result"));

    std::vector<std::thread> senders;
    std::vector<bool> sent(ids.size(), false);
    for (size_t v = 0; v < ids.size(); ++v) {
        senders.emplace_back([&, v] {
            MqttClient sender(broker.port(), "sender-" + ids[v]);
            bool all = sender.connected();
            for (int i = 0; i < 20 && all; ++i) {
                json command = {{"motion", motions[v]}, {"seconds", i / 2.0}, {"id", i}};
                all = sender.publish(fleet[v]->topic("command"), command.dump());
            }
            sent[v] = all;
        });
    }
    for (auto& sender : senders) sender.join();
    for (size_t v = 0; v < ids.size(); ++v) {
        ASSERT_TRUE(sent[v]) << ids[v];
        std::vector<json> results =
            waitForResults(watcher, fleet[v]->topic("result"), 20, std::chrono::seconds(60));
        ASSERT_EQ(results.size(), 20u) << ids[v];
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i) {
            char line[16];
            snprintf(line, sizeof line, "xxxxxx%c%02dxxxxx", codes[v], i);
            expected.push_back(line);
            EXPECT_EQ(results[size_t(i)], (json{{"id", i}, {"line", line}, {"outcome", "done"}}));
        }
        EXPECT_EQ(fleet[v]->commandLines(), expected) << ids[v];
    }
    for (const auto& vehicle : fleet) {
        EXPECT_FALSE(watcher.messages(vehicle->topic("state")).empty());
    }
}

// The example flow in a real Node-RED with its dashboard (tests/mqtt/node-red/run_flow.js):
// each of its widgets drives the vehicle through the bridge, and its displays show the
// vehicle's answer.
TEST_F(MqttBrokerTest, TheNodeRedFlowDrivesTheVehicle) {
    const std::string scriptDir = K47_NODE_RED_TEST_DIR;
    ASSERT_TRUE(fileExists(scriptDir + "/node_modules/node-red"))
        << "Node-RED is missing: run 'npm ci' in " << scriptDir << " (scripts/test.sh does)";
    Vehicle vehicle("rover-1", broker.port());
    ASSERT_TRUE(vehicle.start());
    std::string command = "cd '" + scriptDir + "' && FLOW='" + K47_NODE_RED_FLOW +
                          "' BROKER_PORT=" + std::to_string(broker.port()) +
                          " timeout 90 node run_flow.js 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    int status = finishPipe(run, output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    // The motion buttons in the flow's order with the seconds set first, then the camera
    // and the headlight.
    EXPECT_EQ(vehicle.commandLines(),
              (std::vector<std::string>{"xxxxxx101xxxxx", "xxxxxx001xxxxx", "xxxxxx201xxxxx",
                                        "xxxxxx601xxxxx", "xxxxxx701xxxxx", "xxxxxx401xxxxx",
                                        "xxxxxx301xxxxx", "xxxxxx501xxxxx", "xxxxxxxxxxx05x",
                                        "xxxxxxxxxxxxx2"}));
    json shown = json::parse(output.substr(output.rfind("\n{") + 1), nullptr, false);
    ASSERT_TRUE(shown.is_object()) << output;
    EXPECT_EQ(shown["Bridge"], json::array({"online"}));
    EXPECT_EQ(shown["Battery"].back(), 700);
    EXPECT_EQ(shown["Waiting"].back(), 0);
    EXPECT_EQ(shown["Controller"].back(), "Free");
    // The dashboard shows the commands' results as the state brings them (a burst of
    // changes comes as one state), ending with the last command's.
    std::set<std::string> done = {""};
    for (const std::string& line : vehicle.commandLines()) done.insert(line + " done");
    for (const json& text : shown["Last command"]) {
        EXPECT_EQ(done.count(text.get<std::string>()), 1u) << text;
    }
    EXPECT_EQ(shown["Last command"].back(), "xxxxxxxxxxxxx2 done");
}

// --- Its start ----------------------------------------------------------------------------

struct StartCase {
    const char* what;
    std::vector<std::string> arguments;  // beyond -d; "LOGIN" stands for the login file
    std::string login;                   // the login file's content
    mode_t mode;                         // and its mode
    bool asLink;                         // given as a symbolic link to it
    int status;
    const char* message;
};

TEST(MqttStartTest, RefusesWhatIsNotSafeOrNotValid) {
    const std::string secret = "s3cret-Pa55";
    const std::string login = "user=rover\npassword=" + secret + "\n";
    const std::vector<StartCase> cases = {
        {"a login file others may read",
         {"-a", "LOGIN"},
         login,
         0644,
         false,
         1,
         "may be read or written by group or others"},
        {"a login file the group may read",
         {"-a", "LOGIN"},
         login,
         0640,
         false,
         1,
         "may be read or written by group or others"},
        {"a login file through a link", {"-a", "LOGIN"}, login, 0600, true, 1, "symbolic link"},
        {"a password in the clear to another host",
         {"-a", "LOGIN", "-b", "192.0.2.1"},
         login,
         0600,
         false,
         1,
         "only over TLS"},
        {"an unknown setting",
         {"-a", "LOGIN"},
         "user=rover\npasswd=" + secret + "\n",
         0600,
         false,
         1,
         "line 2: unknown setting"},
        {"a vehicle id with a slash", {"-i", "rover/1"}, "", 0600, false, 2, "id:"},
        {"a vehicle id with a wildcard", {"-i", "rover+"}, "", 0600, false, 2, "id:"},
        {"a prefix with a wildcard", {"-p", "lab/#"}, "", 0600, false, 2, "prefix:"},
        {"a prefix with an empty level", {"-p", "lab//k47c1"}, "", 0600, false, 2, "prefix:"},
        {"a port out of range", {"-b", "localhost:65536"}, "", 0600, false, 2, "broker:"},
        {"an empty login file", {"-a", "LOGIN"}, "", 0600, false, 1, "login: sets nothing"},
        {"a login file of comments",
         {"-a", "LOGIN"},
         "# user=rover\n# password=" + secret + "\n",
         0600,
         false,
         1,
         "login: sets nothing"},
        {"a user without a password",
         {"-a", "LOGIN"},
         "user=rover\n",
         0600,
         false,
         1,
         "login: the user has no password"},
        {"an expiry bound of 0", {"-e", "0"}, "", 0600, false, 2, "expire after:"},
    };
    for (const StartCase& c : cases) {
        TemporaryDirectory dir("k47c1-mqtt-start");
        const std::string loginPath = dir.path("login");
        writeFile(loginPath, c.login);
        chmod(loginPath.c_str(), c.mode);
        std::string given = loginPath;
        if (c.asLink) {
            given = dir.path("link");
            ASSERT_EQ(symlink(loginPath.c_str(), given.c_str()), 0);
        }
        ProgramRun::Options options =
            bridgeOptions({"-d", dir.path(), "-i", "rover-1", "-s", dir.path()});
        for (const std::string& argument : c.arguments) {
            options.arguments.push_back(argument == "LOGIN" ? given : argument);
        }
        ProgramRun run(options);
        run.start();
        int status = run.waitForExit();
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what;
        std::string output = run.stdoutText() + run.stderrText();
        EXPECT_NE(output.find(c.message), std::string::npos) << c.what << ": " << output;
        EXPECT_EQ(output.find(secret), std::string::npos) << c.what;
    }
}

// mosquitto on the settings in configPath.
ProgramRun::Options mosquittoWith(const std::string& configPath) {
    ProgramRun::Options options;
    options.program = "/usr/sbin/mosquitto";
    options.arguments = {"-c", configPath};
    options.withPicture = false;
    return options;
}

// Writes the bridge's login file anew, readable by its owner alone.
void writeLoginFile(const std::string& path, const std::string& content) {
    unlink(path.c_str());
    writeFile(path, content);
    chmod(path.c_str(), 0600);
}

// The bridge of rover-1 in dir, with the login file at loginPath, to localhost:port.
ProgramRun::Options bridgeWithLogin(const std::string& dir, const std::string& loginPath,
                                    int port) {
    return bridgeOptions({"-d", dir, "-i", "rover-1", "-a", loginPath, "-b",
                          "localhost:" + std::to_string(port), "-s", dir});
}

// With a login file, it signs in to a broker that wants one.
TEST(MqttStartTest, SignsInWithTheLoginFile) {
    ASSERT_EQ(access("/usr/bin/mosquitto_passwd", X_OK), 0)
        << "mosquitto_passwd is missing (scripts/test.sh installs mosquitto)";
    TemporaryDirectory dir("k47c1-mqtt-login");
    const std::string passwords = dir.path("passwords");
    // A trailing space is part of the password.
    std::string command =
        "/usr/bin/mosquitto_passwd -b -c '" + passwords + "' rover 's3cret-Pa55 '";
    ASSERT_EQ(system(command.c_str()), 0);
    // Started as root, mosquitto reads it as its own user.
    chmod(dir.path().c_str(), 0755);
    chmod(passwords.c_str(), 0644);
    int port = freeLoopbackPort();
    writeFile(dir.path("broker.conf"), "listener " + std::to_string(port) +
                                           " 127.0.0.1\nallow_anonymous false\npassword_file " +
                                           passwords + "\n");
    ProgramRun broker(mosquittoWith(dir.path("broker.conf")));
    broker.start();
    ASSERT_TRUE(broker.waitFor([&] { return acceptsConnections(port); }));

    for (const std::string password : {"wrong", "s3cret-Pa55", "s3cret-Pa55 "}) {
        const std::string loginPath = dir.path("login");
        writeLoginFile(loginPath,
                       "# the bridge's login\nuser = rover\npassword = " + password + "\n");
        ProgramRun bridge(bridgeWithLogin(dir.path(), loginPath, port));
        bridge.start();
        const bool right = password == "s3cret-Pa55 ";
        EXPECT_TRUE(bridge.waitFor([&] {
            std::string out = bridge.stdoutText();
            return out.find(right ? "connected to" : "the broker refused us") != std::string::npos;
        })) << bridge.stdoutText();
        EXPECT_EQ(bridge.stdoutText().find(password), std::string::npos);
        bridge.sendSignal(SIGTERM);
        EXPECT_TRUE(WIFEXITED(bridge.waitForExit()));
    }
    broker.sendSignal(SIGTERM);
}

// With a CA file it talks TLS and connects only to a broker whose certificate that CA
// signed for the host it was told: not to one of another CA, nor to one named otherwise.
TEST(MqttTlsTest, ConnectsOnlyToABrokerThatItsCaVouchesForByName) {
    ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0)
        << "openssl is missing (scripts/build.sh installs it)";
    TemporaryDirectory dir("k47c1-mqtt-tls");
    // Started as root, mosquitto reads its files as its own user.
    chmod(dir.path().c_str(), 0755);
    auto run = [&](const std::string& command) {
        return system(
                   ("cd '" + dir.path() + "' && { " + command + "; } >/dev/null 2>&1").c_str()) ==
               0;
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "other-ca"}) {
        ASSERT_TRUE(run("openssl req -x509 " + key + " -keyout " + ca + ".key -out " + ca +
                        ".pem -days 2 -subj '/CN=" + ca + "'"));
    }
    for (const char* name : {"localhost", "elsewhere.example"}) {
        const std::string file = std::string("server-") + name;
        writeFile(dir.path(file + ".ext"), std::string("subjectAltName=DNS:") + name + "\n");
        ASSERT_TRUE(run("openssl req " + key + " -keyout " + file + ".key -out " + file +
                        ".csr -subj '/CN=" + name + "' && openssl x509 -req -in " + file +
                        ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + file +
                        ".pem -extfile " + file + ".ext && chmod 644 " + file + ".key"));
    }
    struct Case {
        const char* what;
        const char* serverName;  // whose certificate the broker shows
        const char* ca;          // what the bridge trusts
        bool connects;
    };
    const Case cases[] = {
        {"its CA, its name", "localhost", "ca", true},
        {"another CA", "localhost", "other-ca", false},
        {"its CA, another name", "elsewhere.example", "ca", false},
    };
    for (const Case& c : cases) {
        int port = freeLoopbackPort();
        const std::string server = dir.path(std::string("server-") + c.serverName);
        writeFile(dir.path("broker.conf"), "listener " + std::to_string(port) +
                                               " 127.0.0.1\nallow_anonymous true\ncafile " +
                                               dir.path("ca.pem") + "\ncertfile " + server +
                                               ".pem\nkeyfile " + server + ".key\n");
        ProgramRun broker(mosquittoWith(dir.path("broker.conf")));
        broker.start();
        ASSERT_TRUE(broker.waitFor([&] { return acceptsConnections(port); })) << c.what;

        const std::string loginPath = dir.path("login");
        writeLoginFile(loginPath, "cafile=" + dir.path(std::string(c.ca) + ".pem") + "\n");
        ProgramRun bridge(bridgeWithLogin(dir.path(), loginPath, port));
        bridge.start();
        // Either it connects, or its first try fails and it waits to try again.
        ASSERT_TRUE(bridge.waitFor([&] {
            std::string out = bridge.stdoutText();
            return out.find("connected to") != std::string::npos ||
                   out.find("trying again") != std::string::npos;
        })) << c.what
            << ": " << bridge.stdoutText();
        EXPECT_EQ(bridge.stdoutText().find("connected to") != std::string::npos, c.connects)
            << c.what << ": " << bridge.stdoutText();
        bridge.sendSignal(SIGTERM);
        EXPECT_TRUE(WIFEXITED(bridge.waitForExit())) << c.what;
        broker.sendSignal(SIGTERM);
        broker.waitForExit();
    }
}

}  // namespace
