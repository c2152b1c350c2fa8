// A real broker (Debian's mosquitto on a free loopback port), MQTT clients of the test's own
// on libmosquitto, and the controller on the simulated board with k47c1-mqtt beside it.
#pragma once

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "program_harness.h"

// The bridge's options to the broker on 127.0.0.1:port, as vehicle id, keeping its state
// in stateDir.
std::vector<std::string> bridgeArguments(const std::string& dir, int port, const std::string& id,
                                         const std::string& stateDir);

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:port.
bool acceptsConnections(int port);

class Broker {
  public:
    // port 0: a free one, kept across restarts.
    explicit Broker(int port = 0);
    bool start();
    void stop();  // SIGTERM, and waits for its end
    int port() const { return port_; }

  private:
    TemporaryDirectory dir_{"k47c1-broker"};
    int port_;
    std::unique_ptr<ProgramRun> run_;
};

// Each test with a broker of its own.
class BrokerTest : public testing::Test {
  protected:
    void SetUp() override;
    Broker broker;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A client of the test's own, its network loop in a thread of its own.
class MqttClient {
  public:
    // receiveMaximum > 0: an MQTT 5 client that lets the broker have that many messages in
    // flight to it, so that a burst to it is never queued, nor dropped, at the broker.
    MqttClient(int port, const std::string& id, int receiveMaximum = 0);
    ~MqttClient();
    bool connected() const { return connected_; }
    bool subscribe(const std::string& pattern);
    // QoS 1, and waits until the broker has it.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    // Each of payloads on topic, QoS 1, at once; then waits until the broker has them all.
    bool publishAll(const std::string& topic, const std::vector<std::string>& payloads);
    std::vector<MqttMessage> messages(const std::string& topic = "") const;
    // The payloads on topic, parsed as JSON (null where they are not).
    std::vector<nlohmann::json> json(const std::string& topic) const;
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);
    mosquitto* client_ = nullptr;
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<MqttMessage> messages_;
    std::vector<int> acknowledged_;
};

// The controller on the simulated board and its bridge to the broker, as vehicle id.
class Vehicle {
  public:
    Vehicle(const std::string& id, int brokerPort,
            std::map<std::string, std::string> simEnv = {{"K47_SIM_SPEED", "2000"},
                                                         {"K47_SIM_HALT_AFTER", "never"}});
    // Starts both and waits until the bridge has connected; bridgeOptions as startBridge's.
    bool start(const std::vector<std::string>& bridgeOptions = {});
    // Starts a new bridge beside the same controller (after the last one was killed), with
    // these options beyond the directory, the broker, the id and the state directory.
    bool startBridge(const std::vector<std::string>& options = {});
    ProgramRun& controller() { return *controller_; }
    ProgramRun& bridge() { return *bridge_; }
    // The command lines the controller echoed, in order.
    std::vector<std::string> commandLines() const;
    std::string topic(const std::string& name) const { return "k47c1/" + id_ + "/" + name; }
    // Where its bridges keep what outlives them.
    const std::string& stateDir() const { return stateDir_.path(); }
    // Times the bridge printed that it connected.
    int connections() const;

  private:
    std::string id_;
    int brokerPort_;
    TemporaryDirectory stateDir_{"k47c1-mqtt-state"};
    std::unique_ptr<ProgramRun> controller_;
    std::unique_ptr<ProgramRun> bridge_;
};

// A TCP listener on 127.0.0.1 that never accepts: a broker that never answers. With its
// backlog filled, it is a host that drops the SYNs: a connect to it never completes.
class UnansweredListener {
  public:
    explicit UnansweredListener(bool dropConnects);
    ~UnansweredListener();
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A TCP relay between the bridge and the broker that can hold back what the bridge sends
// (its acknowledgements among it) and cut every connection, as a network that fails.
class FlakyLink {
  public:
    explicit FlakyLink(int brokerPort);
    ~FlakyLink();
    int port() const { return port_; }
    // From now on, what clients send is dropped until the cut.
    void holdClientBytes() { holding_ = true; }
    // Closes every connection, and relays whole again for new ones.
    void cut();
    // While down, a new connection is closed at once, as by a host that is gone.
    void setDown(bool down) { down_ = down; }

  private:
    void run();
    int brokerPort_;
    int listener_ = -1;
    int port_ = 0;
    int wakeUp_[2] = {-1, -1};
    std::atomic<bool> holding_{false};
    std::atomic<bool> cutting_{false};
    std::atomic<bool> down_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The bridge run with these arguments, as a test starts it by hand.
ProgramRun::Options bridgeOptions(std::vector<std::string> arguments);
// The results on topic as JSON, once there are count of them (or the time is out).
std::vector<nlohmann::json> waitForResults(
    MqttClient& client, const std::string& topic, size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));
