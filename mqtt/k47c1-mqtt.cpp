// The vehicle on an MQTT broker: takes commands from PREFIX/ID/command and hands them to the
// controller one at a time, the way every command source does (lib/command_source), and
// reports on PREFIX/ID/result, PREFIX/ID/state (retained) and PREFIX/ID/status (retained
// "online", "offline" as its last will).
//
//   k47c1-mqtt [-d DIR] [-b HOST[:PORT]] [-i ID] [-p PREFIX] [-a LOGIN_FILE]
//
// It keeps reconnecting, with a back-off, while the broker is away. Exit status 2 on bad
// usage, 1 when it cannot start.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge_messages.h"
#include "bridge_settings.h"
#include "command_queue.h"
#include "duplicate_filter.h"
#include "secret_file.h"
#include "vehicle_files.h"

namespace {

namespace cs = commandsource;
using namespace mqttbridge;
using nlohmann::json;

constexpr size_t maxLoginFileBytes = 8192;
constexpr int keepAliveS = 30;
// The broker keeps the session (and the commands sent meanwhile) this long after the
// connection is lost, so that a short loss loses nothing; a longer one, nothing stale runs.
constexpr uint32_t sessionKeptS = 60;
// Anything larger the broker drops instead of sending; up to it, a payload is read and
// rejected on the result topic.
constexpr uint32_t maxPacketBytes = 2 * 1024 * 1024;
constexpr unsigned firstRetryS = 1;
constexpr unsigned longestRetryS = 30;
constexpr auto pollInterval = std::chrono::seconds(1);
constexpr auto flushLimit = std::chrono::seconds(2);
constexpr const char* stoppedBeforeSending = "the bridge stopped before sending it";

struct Topics {
    std::string command, result, state, status, stop;
};

struct Bridge {
    BridgeSettings settings;
    Topics topics;
    int dirFd = -1;
    mosquitto* client = nullptr;
    std::unique_ptr<cs::CommandQueue> queue;

    // Held while a message is taken into the queue, before the queue's own lock.
    std::mutex intakeMutex;  // guards what follows
    DuplicateFilter duplicates;
    std::map<uint64_t, json> senderIds;  // by queue id, for the commands in the queue

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    json last;             // the latest result
    bool stateDue = true;  // publish the state even if it looks the same
    bool changed = true;   // look at the state again
    std::atomic<bool> connected{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> queueStopped{false};  // set before the queue stops taking commands
    std::atomic<unsigned> retryS{firstRetryS};
    std::atomic<int> unacknowledged{0};  // QoS 1 messages sent and not yet acknowledged
};

void announce(Bridge& bridge, bool publishAnyway = false) {
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.changed = true;
        if (publishAnyway) bridge.stateDue = true;
    }
    bridge.wake.notify_all();
}

// QoS 1; while the broker is away, libmosquitto keeps it and sends it on reconnecting.
void publish(Bridge& bridge, const std::string& topic, const std::string& payload, bool retain) {
    int rc = mosquitto_publish(bridge.client, nullptr, topic.c_str(), int(payload.size()),
                               payload.data(), 1, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++bridge.unacknowledged;
    } else if (rc != MOSQ_ERR_NO_CONN) {
        printf("k47c1-mqtt: cannot publish on %s: %s\n", topic.c_str(), mosquitto_strerror(rc));
    }
}

// A note may name the directory, whose name need not be UTF-8: what JSON cannot carry is
// replaced rather than thrown over.
std::string jsonText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void publishResult(Bridge& bridge, const json& result) {
    const std::string text = jsonText(result);
    printf("k47c1-mqtt: result %s\n", text.c_str());
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.last = result;
    }
    publish(bridge, bridge.topics.result, text, false);
    announce(bridge);
}

void reject(Bridge& bridge, const json& senderId, const std::string& outcome,
            const std::string& error) {
    publishResult(bridge, resultJson(senderId, "", outcome, error, ""));
}

// --- The broker's callbacks, on the network thread ----------------------------------------

void onConnect(mosquitto* client, void* context, int rc, int flags, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    if (rc != 0) {
        printf("k47c1-mqtt: the broker refused us: %s\n", mosquitto_reason_string(rc));
        return;
    }
    bool sessionPresent = (flags & 1) != 0;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        // Without its old session the broker sends nothing of it again.
        if (!sessionPresent) bridge.duplicates.forgetDeliveries();
    }
    printf("k47c1-mqtt: connected to %s:%d as %s%s\n", bridge.settings.host.c_str(),
           bridge.settings.port, bridge.settings.vehicleId.c_str(),
           sessionPresent ? ", session resumed" : "");
    bridge.connected = true;
    bridge.retryS = firstRetryS;
    // With the retain flag as published, so that a retained command is known as one.
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.command.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.stop.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    publish(bridge, bridge.topics.status, "online", true);
    announce(bridge, true);
}

void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    bridge.connected = false;
    if (!bridge.stopping) printf("k47c1-mqtt: lost the broker: %s\n", mosquitto_strerror(rc));
}

void onPublish(mosquitto*, void* context, int, int, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    if (bridge.unacknowledged > 0) --bridge.unacknowledged;
}

// PREFIX/ID/stop: the vehicle's Stop, for every source. Its answer goes to the result
// topic: {"id", "stop": true, "outcome": "stopped", "nothing under way", "low battery" or
// "not stopped", "cancelled", "note"}.
void onStopMessage(Bridge& bridge, const mosquitto_message* message) {
    size_t length = message->payloadlen > 0 ? size_t(message->payloadlen) : 0;
    if (message->retain) {
        // Retained, it would stop the vehicle at every subscription.
        if (length == 0) return;
        publish(bridge, bridge.topics.stop, "", true);
        reject(bridge, nullptr, "rejected", "stop: retained; publish it without the retain flag");
        return;
    }
    json senderId;
    if (length > 0 && length <= maxCommandBytes) {
        json body =
            json::parse(static_cast<const char*>(message->payload),
                        static_cast<const char*>(message->payload) + length, nullptr, false);
        if (body.is_object() && body.contains("id")) senderId = body["id"];
    }
    cs::StopResult stopped = cs::stopVehicle(bridge.dirFd, "the MQTT bridge");
    size_t cancelled = cs::leavesStopped(stopped.outcome)
                           ? bridge.queue->stopAll("the MQTT bridge").cancelled
                           : bridge.queue->cancelQueued();
    const char* outcome = "not stopped";
    switch (stopped.outcome) {
        case cs::StopOutcome::signalled:
        case cs::StopOutcome::stoppedAlready:
            outcome = "stopped";
            break;
        case cs::StopOutcome::nothingUnderWay:
        case cs::StopOutcome::noController:
            outcome = "nothing under way";
            break;
        case cs::StopOutcome::lowBattery:
            outcome = "low battery";
            break;
        default:
            break;
    }
    printf("k47c1-mqtt: stop: %s\n", stopped.message.c_str());
    json answer = {{"id", senderId},
                   {"stop", true},
                   {"outcome", outcome},
                   {"cancelled", cancelled},
                   {"note", stopped.message}};
    if (stopped.pid > 0) answer["pid"] = stopped.pid;
    if (!stopped.line.empty()) answer["line"] = stopped.line;
    publishResult(bridge, answer);
}

void onMessage(mosquitto*, void* context, const mosquitto_message* message,
               const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    if (message->topic != nullptr && bridge.topics.stop == message->topic) {
        onStopMessage(bridge, message);
        return;
    }
    if (message->topic == nullptr || bridge.topics.command != message->topic) return;
    size_t length = message->payloadlen > 0 ? size_t(message->payloadlen) : 0;
    const void* payload = message->payload != nullptr ? message->payload : "";
    // The removal of a retained message, ours among them, is no command.
    if (message->retain && length == 0) return;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        if (message->qos > 0 && bridge.duplicates.isRedelivery(message->mid, payload, length)) {
            printf("k47c1-mqtt: message %d delivered again; it is not run again\n", message->mid);
            return;
        }
    }
    // Retained, it would come again at every subscription, so it is removed from the broker.
    if (message->retain) publish(bridge, bridge.topics.command, "", true);
    CommandMessage command;
    if (!readCommandMessage(payload, length, command)) {
        reject(bridge, command.senderId, "rejected", command.error);
        return;
    }
    if (message->retain) {
        reject(bridge, command.senderId, "rejected",
               "command: retained; publish commands without the retain flag");
        return;
    }
    const std::string idKey = command.senderId.is_null() ? "" : command.senderId.dump();
    auto now = DuplicateFilter::Clock::now();
    std::unique_lock<std::mutex> lock(bridge.intakeMutex);
    if (!idKey.empty() && bridge.duplicates.isRepeatedId(idKey, now)) {
        lock.unlock();
        printf("k47c1-mqtt: command id %s came again; it is not run again\n", idKey.c_str());
        reject(bridge, command.senderId, "duplicate", "id: sent before; it runs once");
        return;
    }
    uint64_t queueId = 0;
    cs::Admission admission = bridge.queue->add(command.line, command.carryOutUs, queueId);
    if (admission == cs::Admission::stopped) {
        lock.unlock();
        publishResult(bridge, resultJson(command.senderId, command.line, "refused: stopped",
                                         "stopped: the vehicle was stopped (" +
                                             bridge.queue->snapshot().stoppedBy +
                                             "); commands are taken again once the "
                                             "controller is ready",
                                         ""));
        return;
    }
    if (admission != cs::Admission::queued) {
        lock.unlock();
        if (bridge.queueStopped) {
            publishResult(bridge, resultJson(command.senderId, command.line, "not taken", "",
                                             stoppedBeforeSending));
            return;
        }
        reject(bridge, command.senderId, "rejected",
               "queue: full, " + std::to_string(cs::CommandQueue::maxQueued) +
                   " commands are waiting");
        return;
    }
    if (!idKey.empty()) bridge.duplicates.rememberId(idKey, now);
    bridge.senderIds[queueId] = command.senderId;
}

// --- The queue's callbacks, on its dispatcher thread --------------------------------------

void onFinish(Bridge& bridge, const cs::CommandEntry& entry) {
    json senderId;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        auto found = bridge.senderIds.find(entry.id);
        if (found != bridge.senderIds.end()) {
            senderId = found->second;
            bridge.senderIds.erase(found);
        }
        // It did not run and never will: the same id again is no repetition.
        if ((entry.outcome == cs::HandOverOutcome::notTaken ||
             entry.outcome == cs::HandOverOutcome::cancelledByStop) &&
            !senderId.is_null())
            bridge.duplicates.forgetId(senderId.dump());
    }
    publishResult(bridge,
                  resultJson(senderId, entry.line, outcomeName(entry.outcome), "", entry.note));
}

// --- Threads -------------------------------------------------------------------------------

mosquitto_property* connectProperties() {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, sessionKeptS);
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, maxPacketBytes);
    return properties;
}

// Sleeps up to seconds, or until the bridge stops.
void waitBeforeRetry(Bridge& bridge, unsigned seconds) {
    std::unique_lock<std::mutex> lock(bridge.mutex);
    bridge.wake.wait_for(lock, std::chrono::seconds(seconds),
                         [&] { return bridge.stopping.load(); });
}

// Connects, serves the connection, and connects again after a back-off when it is lost.
void runNetwork(Bridge& bridge) {
    mosquitto_property* properties = connectProperties();
    while (!bridge.stopping) {
        int rc = mosquitto_connect_bind_v5(bridge.client, bridge.settings.host.c_str(),
                                           bridge.settings.port, keepAliveS, nullptr, properties);
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!bridge.stopping && rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop(bridge.client, 200, 1);
            }
            if (bridge.stopping) break;
        } else {
            printf("k47c1-mqtt: cannot reach the broker at %s:%d: %s\n",
                   bridge.settings.host.c_str(), bridge.settings.port, mosquitto_strerror(rc));
        }
        bridge.connected = false;
        announce(bridge);
        unsigned waitS = bridge.retryS;
        printf("k47c1-mqtt: trying again in %u s\n", waitS);
        waitBeforeRetry(bridge, waitS);
        bridge.retryS = std::min(waitS * 2, longestRetryS);
    }
    if (bridge.connected) {
        // What is still on its way goes out; then the broker says "offline" for us.
        auto deadline = std::chrono::steady_clock::now() + flushLimit;
        while (bridge.unacknowledged > 0 && std::chrono::steady_clock::now() < deadline &&
               mosquitto_loop(bridge.client, 100, 1) == MOSQ_ERR_SUCCESS) {
        }
        mosquitto_disconnect_v5(bridge.client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        for (int i = 0; i < 10 && mosquitto_loop(bridge.client, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    mosquitto_property_free_all(&properties);
}

// The state as it is now: the queue, the controller's files.
VehicleState lookAtVehicle(Bridge& bridge) {
    VehicleState state;
    cs::QueueSnapshot commands = bridge.queue->snapshot();
    struct stat status;
    bool pending = fstatat(bridge.dirFd, "Commands.txt", &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (commands.held) {
        state.controller = "Stopped";  // until a controller is ready again
    } else if (commands.notResponding) {
        state.controller = "Not responding";
    } else if (!commands.queue.empty() || pending) {
        state.controller = "Busy";
    }
    state.queueLength = commands.queue.size();
    vehiclefiles::BatteryReading battery;
    if (vehiclefiles::readBattery(bridge.dirFd, battery)) {
        state.batteryKnown = true;
        state.batteryReading = battery.reading;
        state.batteryThreshold = battery.threshold;
        state.batteryReadAt = battery.modified;
    }
    std::lock_guard<std::mutex> lock(bridge.mutex);
    state.last = bridge.last;
    return state;
}

// Publishes the retained state whenever it changes, and after every connect.
void runStateReporter(Bridge& bridge) {
    std::string published;
    while (!bridge.stopping) {
        bool due = false;
        {
            std::unique_lock<std::mutex> lock(bridge.mutex);
            bridge.wake.wait_for(lock, pollInterval,
                                 [&] { return bridge.changed || bridge.stopping.load(); });
            bridge.changed = false;
            due = bridge.stateDue;
        }
        if (bridge.stopping) return;
        std::string text = jsonText(stateJson(lookAtVehicle(bridge)));
        if ((text == published && !due) || !bridge.connected) continue;
        {
            std::lock_guard<std::mutex> lock(bridge.mutex);
            bridge.stateDue = false;
        }
        publish(bridge, bridge.topics.state, text, true);
        published = text;
    }
}

bool readLogin(BridgeSettings& settings) {
    if (settings.loginFile.empty()) return true;
    std::string content;
    std::string error;
    if (secretfile::readSecretFile(settings.loginFile, maxLoginFileBytes, content, error) !=
        secretfile::SecretRead::read) {
        fprintf(stderr, "k47c1-mqtt: %s\n", error.c_str());
        return false;
    }
    if (!parseLoginText(content, settings.login, error)) {
        fprintf(stderr, "k47c1-mqtt: %s: %s\n", settings.loginFile.c_str(), error.c_str());
        return false;
    }
    if (!settings.login.password.empty() && settings.login.caFile.empty() &&
        !isLoopbackHost(settings.host)) {
        // Sent in the clear, the password would be anyone's on the way.
        fprintf(stderr,
                "k47c1-mqtt: a password goes to %s only over TLS: name the broker's CA with "
                "cafile= in %s\n",
                settings.host.c_str(), settings.loginFile.c_str());
        return false;
    }
    return true;
}

bool setUpClient(Bridge& bridge) {
    const BridgeSettings& settings = bridge.settings;
    // The same client id at every connect, so that the broker resumes the session.
    const std::string clientId = settings.prefix + "/" + settings.vehicleId;
    bridge.client = mosquitto_new(clientId.c_str(), false, &bridge);
    if (bridge.client == nullptr) {
        fprintf(stderr, "k47c1-mqtt: cannot make an MQTT client\n");
        return false;
    }
    mosquitto_int_option(bridge.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each message is small and goes at once: Nagle's algorithm would hold one back until
    // the broker acknowledges the one before, which it delays by up to 40 ms.
    mosquitto_int_option(bridge.client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(bridge.client, true);
    mosquitto_connect_v5_callback_set(bridge.client, onConnect);
    mosquitto_disconnect_v5_callback_set(bridge.client, onDisconnect);
    mosquitto_publish_v5_callback_set(bridge.client, onPublish);
    mosquitto_message_v5_callback_set(bridge.client, onMessage);
    int rc = mosquitto_will_set_v5(bridge.client, bridge.topics.status.c_str(), 7, "offline", 1,
                                   true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !settings.login.user.empty()) {
        rc = mosquitto_username_pw_set(
            bridge.client, settings.login.user.c_str(),
            settings.login.password.empty() ? nullptr : settings.login.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings.login.caFile.empty()) {
        // The broker's certificate must come from this CA and name the host we asked for.
        rc = mosquitto_tls_set(bridge.client, settings.login.caFile.c_str(), nullptr, nullptr,
                               nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(bridge.client, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "k47c1-mqtt: cannot set up the MQTT client: %s\n", mosquitto_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Bridge bridge;
    int status = parseArguments(argc, argv, bridge.settings);
    if (status != 0) return status < 0 ? 0 : status;
    if (!readLogin(bridge.settings)) return 1;
    BridgeSettings& settings = bridge.settings;
    if (settings.port == 0)
        settings.port = settings.login.caFile.empty() ? defaultPort : defaultTlsPort;
    const std::string base = settings.prefix + "/" + settings.vehicleId + "/";
    bridge.topics = {base + "command", base + "result", base + "state", base + "status",
                     base + "stop"};

    bridge.dirFd = open(settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bridge.dirFd < 0) {
        fprintf(stderr, "k47c1-mqtt: %s is not a directory we can open\n", settings.dir.c_str());
        return 1;
    }

    // The termination signals are taken by the main thread alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    if (!setUpClient(bridge)) return 1;
    bridge.queue.reset(new cs::CommandQueue(
        settings.dir, [&bridge] { announce(bridge); },
        [&bridge](const cs::CommandEntry& entry) { onFinish(bridge, entry); }));
    printf("k47c1-mqtt: %s on %s:%d, topics %s{command,stop,result,state,status}\n",
           settings.dir.c_str(), settings.host.c_str(), settings.port, base.c_str());

    std::thread network([&bridge] { runNetwork(bridge); });
    std::thread reporter([&bridge] { runStateReporter(bridge); });

    int received = 0;
    sigwait(&stopSignals, &received);
    printf("k47c1-mqtt: stopping on signal %d\n", received);
    // A command already in place stays for the controller; the others are not sent.
    bridge.queueStopped = true;
    bridge.queue->stop();
    for (const cs::CommandEntry& entry : bridge.queue->snapshot().queue) {
        if (entry.state == cs::CommandState::sent) {
            printf("k47c1-mqtt: '%s' was handed over and stays with the controller\n",
                   entry.line.c_str());
            continue;
        }
        json senderId;
        {
            std::lock_guard<std::mutex> lock(bridge.intakeMutex);
            senderId = bridge.senderIds[entry.id];
        }
        publishResult(bridge,
                      resultJson(senderId, entry.line, "not taken", "", stoppedBeforeSending));
    }
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.stopping = true;
    }
    bridge.wake.notify_all();
    reporter.join();
    network.join();
    mosquitto_destroy(bridge.client);
    mosquitto_lib_cleanup();
    close(bridge.dirFd);
    return 0;
}
