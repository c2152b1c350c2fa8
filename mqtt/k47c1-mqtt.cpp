// The vehicle on an MQTT broker: takes commands from PREFIX/ID/command and hands them to the
// controller one at a time, the way every command source does (lib/command_source), and
// reports on PREFIX/ID/result, PREFIX/ID/state (retained) and PREFIX/ID/status (retained
// "online", "offline" as its last will).
//
//   k47c1-mqtt [-d DIR] [-b HOST[:PORT]] [-i ID] [-p PREFIX] [-a LOGIN_FILE]
//              [-s STATE_DIR] [-e SECONDS] [--discovery[=PREFIX]] [--discovery-remove]
//
// It keeps reconnecting, with a back-off, while the broker is away. Exit status 2 on bad
// usage, 1 when it cannot start, 3 when another client took its id on the broker.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge_messages.h"
#include "bridge_settings.h"
#include "command_encoding.h"
#include "command_queue.h"
#include "discovery.h"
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
// A connect that has not completed, or no CONNACK, this long after it began is given up.
constexpr auto connectTimeout = std::chrono::seconds(5);
// Its stop, with what is still on its way, takes at most about this long.
constexpr auto flushLimit = std::chrono::milliseconds(1000);
// Far beyond the queue's bound: the broker sends us all it has at once and keeps nothing
// back, so that each message gets an answer from us, even "queue: full".
constexpr int receiveMaximum = 65535;
constexpr int takenOverStatus = 3;
// Ends a connect under way: a signal of its own, to the network thread alone.
constexpr int interruptSignal = SIGUSR1;
// Tells the main thread that the bridge stops by itself.
constexpr int selfStopSignal = SIGUSR2;
// The user property that marks a bridge's "online".
constexpr const char* markProperty = "k47c1-bridge";
constexpr const char* stoppedBeforeSending = "the bridge stopped before sending it";

struct Topics {
    std::string command, result, state, status, motion, seconds, probe, stop;
};

// A message on the command or the motion topic, as it came.
struct Incoming {
    std::string topic;
    std::string payload;
    bool retain;
    int qos;
    int mid;
    std::chrono::steady_clock::time_point expiresAt;
};

struct Bridge {
    BridgeSettings settings;
    Topics topics;
    mosquitto* client = nullptr;
    std::unique_ptr<cs::CommandQueue> queue;
    pthread_t mainThread;
    pthread_t networkThread;

    // Held while a message is taken into the queue, before the queue's own lock.
    std::mutex intakeMutex;  // guards what follows
    DuplicateFilter duplicates;
    std::string idsPath;  // where the ids are kept; empty: nowhere
    // This bridge's mark on its "online": the same across its restarts on this machine,
    // another bridge's when another machine uses the id.
    std::string mark;
    std::map<uint64_t, json> senderIds;  // by queue id, for the commands in the queue
    double motionSeconds = 1;            // for a motion from PREFIX/ID/motion
    // On this connection, our probe came back without another bridge's "online" first.
    bool checked = false;
    // Said "online" once in this run: another bridge's mark seen now is one that went
    // online at about the same time, not one that was there first.
    bool wentOnline = false;
    // What the broker kept for us while we were away comes before the probe: it may be as
    // old as the time since the connection was lost, so it is not sent after this.
    std::chrono::steady_clock::time_point backlogExpiresAt;
    // When the last connection was lost. What a run before this one left in the session is
    // of unknown age: as if lost long ago.
    std::chrono::steady_clock::time_point lostAt =
        std::chrono::steady_clock::now() - std::chrono::hours(1);
    std::vector<Incoming> early;  // the commands that came before, in order

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    json last;             // the latest result
    bool stateDue = true;  // publish the state even if it looks the same
    bool changed = true;   // look at the state again
    std::atomic<bool> connected{false};
    std::atomic<bool> reporting{true};
    std::atomic<bool> stopping{false};
    std::atomic<bool> takenOver{false};    // another client connected with our id
    std::atomic<bool> removalSent{false};  // --discovery-remove: the removals are on their way
    // While a connect is under way: when it began, in steady clock nanoseconds; else 0.
    std::atomic<int64_t> connectingSinceNs{0};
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
    // Counted before: its acknowledgement may come on the network thread before the call
    // returns.
    ++bridge.unacknowledged;
    int rc = mosquitto_publish(bridge.client, nullptr, topic.c_str(), int(payload.size()),
                               payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) --bridge.unacknowledged;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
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

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void onConnect(mosquitto* client, void* context, int rc, int flags, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    bridge.connectingSinceNs = 0;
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
    if (bridge.settings.discoveryRemove) return;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        bridge.checked = false;
        bridge.backlogExpiresAt =
            sessionPresent ? bridge.lostAt + std::chrono::seconds(bridge.settings.expireAfterS)
                           : std::chrono::steady_clock::time_point::max();
    }
    // Another bridge's "online", retained, comes on the status before our probe comes
    // back: only then do we say "online" and take commands.
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.status.c_str(), 1, 0, nullptr);
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.probe.c_str(), 1, 0, nullptr);
    // With the retain flag as published, so that a retained command is known as one.
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.command.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    mosquitto_subscribe_v5(client, nullptr, bridge.topics.stop.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    if (!bridge.settings.discoveryPrefix.empty()) {
        mosquitto_subscribe_v5(client, nullptr, bridge.topics.motion.c_str(), 1, 0, nullptr);
        mosquitto_subscribe_v5(client, nullptr, bridge.topics.seconds.c_str(), 1, 0, nullptr);
    }
    publish(bridge, bridge.topics.probe, bridge.mark, false);
}

// "online", retained, with our mark.
void publishOnline(Bridge& bridge) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, markProperty,
                                       bridge.mark.c_str());
    ++bridge.unacknowledged;
    if (mosquitto_publish_v5(bridge.client, nullptr, bridge.topics.status.c_str(), 6, "online", 1,
                             true, properties) != MOSQ_ERR_SUCCESS)
        --bridge.unacknowledged;
    mosquitto_property_free_all(&properties);
}

// Our probe came back and no other bridge is online with our id.
void goOnline(Bridge& bridge) {
    if (!bridge.settings.discoveryPrefix.empty()) {
        for (const DiscoveryConfig& config :
             discoveryConfigs(bridge.settings.discoveryPrefix, bridge.settings.prefix,
                              bridge.settings.vehicleId))
            publish(bridge, config.topic, jsonText(config.config), true);
    }
    publishOnline(bridge);
    bridge.wentOnline = true;
    announce(bridge, true);
}

void endCheck(Bridge& bridge);

void stopTakenOver(Bridge& bridge, const std::string& how) {
    if (bridge.takenOver.exchange(true)) return;
    // What came before is answered and never run.
    endCheck(bridge);
    // Two bridges on one id take the connection from each other for ever and split the
    // commands between two vehicles: this one gives way.
    printf(
        "k47c1-mqtt: another bridge is online as %s/%s (%s): each vehicle needs an id of "
        "its own (-i ID); stopping\n",
        bridge.settings.prefix.c_str(), bridge.settings.vehicleId.c_str(), how.c_str());
    pthread_kill(bridge.mainThread, selfStopSignal);
}

// An "online" on our status topic with another bridge's mark, which is put in otherMark.
bool isAnotherBridgeOnline(const Bridge& bridge, const std::string& payload,
                           const mosquitto_property* properties, std::string& otherMark) {
    if (payload != "online") return false;
    char* name = nullptr;
    char* value = nullptr;
    bool other = false;
    for (const mosquitto_property* at = mosquitto_property_read_string_pair(
             properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         at != nullptr; at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name,
                                                                 &value, true)) {
        if (std::string(name) == markProperty && bridge.mark != value) {
            other = true;
            otherMark = value;
        }
        free(name);
        free(value);
        name = value = nullptr;
    }
    return other;
}

void onDisconnect(mosquitto*, void* context, int rc, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    bridge.connected = false;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER && !bridge.takenOver.exchange(true)) {
        // Two bridges on one id would take the connection from each other for ever and
        // split the commands between two vehicles: this one gives way.
        printf(
            "k47c1-mqtt: another client connected as %s/%s and took over our connection: "
            "each vehicle needs an id of its own (-i ID); stopping\n",
            bridge.settings.prefix.c_str(), bridge.settings.vehicleId.c_str());
        pthread_kill(bridge.mainThread, selfStopSignal);
        return;
    }
    if (!bridge.stopping && !bridge.takenOver)
        printf("k47c1-mqtt: lost the broker: %s\n", mosquitto_strerror(rc));
}

void onPublish(mosquitto*, void* context, int, int, const mosquitto_property*) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    if (bridge.unacknowledged > 0) --bridge.unacknowledged;
}

// Keeps the ids on the disk, so that a restart does not run one again. Under intakeMutex.
void keepIds(Bridge& bridge) {
    if (bridge.idsPath.empty()) return;
    std::string error;
    if (!replaceFile(bridge.idsPath, bridge.duplicates.idsText(), error))
        printf("k47c1-mqtt: %s; the ids are not kept across a restart\n", error.c_str());
}

// Cancels every waiting command and answers each with outcome and note; returns how many.
size_t cancelAndAnswer(Bridge& bridge, const char* outcome, const std::string& note) {
    std::vector<cs::CommandEntry> cancelled;
    std::vector<json> cancelledIds;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        bridge.queue->cancelQueued(&cancelled);
        bool forgot = false;
        for (const cs::CommandEntry& entry : cancelled) {
            json id = bridge.senderIds[entry.id];
            bridge.senderIds.erase(entry.id);
            // It never ran: the same id may be sent again.
            if (!id.is_null()) {
                bridge.duplicates.forgetId(id.dump());
                forgot = true;
            }
            cancelledIds.push_back(id);
        }
        if (forgot) keepIds(bridge);
    }
    for (size_t i = 0; i < cancelled.size(); ++i) {
        publishResult(bridge, resultJson(cancelledIds[i], cancelled[i].line, outcome, "", note));
    }
    return cancelled.size();
}

// {"cancel": true}: every waiting command is answered "cancelled", then the cancel itself.
void cancelWaiting(Bridge& bridge, const json& senderId) {
    json result = resultJson(senderId, "", "done", "", "");
    result["cancelled"] = cancelAndAnswer(bridge, "cancelled", "cancelled by a cancel message");
    publishResult(bridge, result);
}

void rejectForFullQueue(Bridge& bridge, const json& senderId) {
    reject(bridge, senderId, "rejected",
           "queue: full, " + std::to_string(cs::CommandQueue::maxQueued) + " commands are waiting");
}

// A command read from a message, into the queue; expiresAt bounds when it may be sent.
void intakeCommand(Bridge& bridge, const CommandMessage& command,
                   std::chrono::steady_clock::time_point expiresAt) {
    const std::string idKey = command.senderId.is_null() ? "" : command.senderId.dump();
    auto now = DuplicateFilter::Clock::now();
    std::unique_lock<std::mutex> lock(bridge.intakeMutex);
    if (!idKey.empty() && bridge.duplicates.isRepeatedId(idKey, now)) {
        lock.unlock();
        printf("k47c1-mqtt: command id %s came again; it is not run again\n", idKey.c_str());
        reject(bridge, command.senderId, "duplicate", "id: sent before; it runs once");
        return;
    }
    // Refused before its id is written down and at once forgotten again: a flood of
    // commands into a full queue must not cost two writes to the disk for each.
    if (!bridge.queue->hasRoom() && !bridge.queueStopped) {
        lock.unlock();
        rejectForFullQueue(bridge, command.senderId);
        return;
    }
    // On the disk before it can run: a crash after it ran must not forget it.
    if (!idKey.empty()) {
        bridge.duplicates.rememberId(idKey, now);
        keepIds(bridge);
    }
    uint64_t queueId = 0;
    cs::Admission admission =
        bridge.queue->add(command.line, command.carryOutUs, expiresAt, queueId);
    if (admission == cs::Admission::stopped) {
        if (!idKey.empty()) {
            bridge.duplicates.forgetId(idKey);
            keepIds(bridge);
        }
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
        if (!idKey.empty()) {
            bridge.duplicates.forgetId(idKey);
            keepIds(bridge);
        }
        lock.unlock();
        if (bridge.queueStopped) {
            publishResult(bridge, resultJson(command.senderId, command.line, "not taken", "",
                                             stoppedBeforeSending));
            return;
        }
        rejectForFullQueue(bridge, command.senderId);
        return;
    }
    bridge.senderIds[queueId] = command.senderId;
}

// The latest moment a message that came now may be handed over: the bridge's bound, or the
// message's own expiry (MQTT 5) when that comes first.
std::chrono::steady_clock::time_point expiryOf(const Bridge& bridge,
                                               const mosquitto_property* properties) {
    auto now = std::chrono::steady_clock::now();
    auto expiresAt = now + std::chrono::seconds(bridge.settings.expireAfterS);
    uint32_t remainingS = 0;
    // The broker gives what is left of the publisher's interval.
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &remainingS,
                                      false) != nullptr)
        expiresAt = std::min(expiresAt, now + std::chrono::seconds(remainingS));
    return expiresAt;
}

// PREFIX/ID/seconds: how long a motion from PREFIX/ID/motion lasts.
void takeSeconds(Bridge& bridge, const std::string& text) {
    json value = json::parse(text, nullptr, false);
    cs::CommandRequest request;
    request.motion = cs::Motion::forward;
    std::string line;
    std::string error;
    if (value.is_number()) request.seconds = value.get<double>();
    if (!value.is_number() || !cs::encodeCommand(request, line, error)) {
        printf("k47c1-mqtt: seconds '%s' ignored: must be 0 to %g in steps of 0.5\n",
               jsonText(json(text)).c_str(), cs::maxSeconds);
        return;
    }
    std::lock_guard<std::mutex> lock(bridge.intakeMutex);
    bridge.motionSeconds = value.get<double>();
}

void takeCommandMessage(Bridge& bridge, const Incoming& message) {
    const void* payload = message.payload.data();
    size_t length = message.payload.size();
    // The removal of a retained message, ours among them, is no command.
    if (message.retain && length == 0) return;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        if (message.qos > 0 && bridge.duplicates.isRedelivery(message.mid, payload, length)) {
            printf("k47c1-mqtt: message %d delivered again; it is not run again\n", message.mid);
            return;
        }
    }
    // Retained, it would come again at every subscription, so it is removed from the broker.
    if (message.retain) publish(bridge, message.topic, "", true);
    CommandMessage command;
    bool read = false;
    if (message.topic == bridge.topics.motion) {
        double seconds;
        {
            std::lock_guard<std::mutex> lock(bridge.intakeMutex);
            seconds = bridge.motionSeconds;
        }
        json body = {{"motion", message.payload}, {"seconds", seconds}};
        const std::string composed = body.dump(-1, ' ', false, json::error_handler_t::replace);
        read = readCommandMessage(composed.data(), composed.size(), command);
    } else {
        read = readCommandMessage(payload, length, command);
    }
    if (!read) {
        reject(bridge, command.senderId, "rejected", command.error);
        return;
    }
    if (message.retain) {
        reject(bridge, command.senderId, "rejected",
               "command: retained; publish commands without the retain flag");
        return;
    }
    if (command.cancel) {
        cancelWaiting(bridge, command.senderId);
        return;
    }
    intakeCommand(bridge, command, message.expiresAt);
}

// Our probe is back: the commands held until then are taken, in order, or, when another
// bridge is online with our id, answered and never run.
void endCheck(Bridge& bridge) {
    std::vector<Incoming> early;
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        if (bridge.checked) return;
        bridge.checked = true;
        early.swap(bridge.early);
    }
    if (bridge.takenOver) {
        for (const Incoming& message : early) {
            CommandMessage command;
            readCommandMessage(message.payload.data(), message.payload.size(), command);
            publishResult(bridge, resultJson(command.senderId, command.line, "not taken", "",
                                             "another bridge is online with this id"));
        }
        return;
    }
    goOnline(bridge);
    for (const Incoming& message : early) takeCommandMessage(bridge, message);
}

// PREFIX/ID/stop: the vehicle's Stop, for every source, taken at once (also before the
// bridge is online: a Stop is never one too many). Its answer goes to the result topic:
// {"id", "stop": true, "outcome": "stopped", "nothing under way", "low battery" or "not
// stopped", "cancelled", "note"}.
void onStopMessage(Bridge& bridge, const std::string& text, bool retained) {
    if (retained) {
        // Retained, it would stop the vehicle at every subscription.
        if (text.empty()) return;
        publish(bridge, bridge.topics.stop, "", true);
        reject(bridge, nullptr, "rejected", "stop: retained; publish it without the retain flag");
        return;
    }
    json senderId;
    if (text.size() <= maxCommandBytes) {
        json body = json::parse(text, nullptr, false);
        if (body.is_object() && body.contains("id")) senderId = body["id"];
    }
    int dirFd = open(bridge.settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    cs::StopResult stopped;
    stopped.message = "cannot open " + bridge.settings.dir;
    if (dirFd >= 0) {
        stopped = cs::stopVehicle(dirFd, "the MQTT bridge");
        close(dirFd);
    }
    // With nothing stopped (no controller running, say), what waited is not sent either.
    size_t cancelled =
        cs::leavesStopped(stopped.outcome)
            ? bridge.queue->stopAll("the MQTT bridge").cancelled
            : cancelAndAnswer(bridge, outcomeName(cs::HandOverOutcome::cancelledByStop),
                              "cancelled by a Stop from the MQTT bridge");
    const char* outcome = "not stopped";
    switch (stopped.outcome) {
        case cs::StopOutcome::signalled:
        case cs::StopOutcome::stoppedAlready:
            outcome = "stopped";
            break;
        case cs::StopOutcome::nothingUnderWay:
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
               const mosquitto_property* properties) {
    Bridge& bridge = *static_cast<Bridge*>(context);
    if (message->topic == nullptr) return;
    const std::string topic = message->topic;
    size_t length = message->payloadlen > 0 ? size_t(message->payloadlen) : 0;
    const std::string text(
        static_cast<const char*>(message->payload != nullptr ? message->payload : ""), length);
    if (topic == bridge.topics.stop) {
        onStopMessage(bridge, text, message->retain);
        return;
    }
    if (topic == bridge.topics.seconds) {
        takeSeconds(bridge, text);
        return;
    }
    if (topic == bridge.topics.status) {
        std::string otherMark;
        if (!isAnotherBridgeOnline(bridge, text, properties, otherMark)) return;
        // Two bridges started at once both go online, each taking the connection from the
        // other, and then each sees the other's mark: were both to give way, the vehicle
        // would be gone from the broker. The one with the lower mark gives way; the other
        // claims the status again.
        if (bridge.wentOnline && otherMark < bridge.mark) {
            printf(
                "k47c1-mqtt: another bridge went online as %s/%s at about the same time; it "
                "gives way\n",
                bridge.settings.prefix.c_str(), bridge.settings.vehicleId.c_str());
            publishOnline(bridge);
            return;
        }
        stopTakenOver(bridge, message->retain ? "its mark was on the status at our connect"
                                              : "its mark came on the status");
        return;
    }
    if (topic == bridge.topics.probe) {
        if (text == bridge.mark) endCheck(bridge);
        return;
    }
    if (topic != bridge.topics.command && topic != bridge.topics.motion) return;
    Incoming incoming{topic,        text,         message->retain,
                      message->qos, message->mid, expiryOf(bridge, properties)};
    {
        std::lock_guard<std::mutex> lock(bridge.intakeMutex);
        if (!bridge.checked) {
            incoming.expiresAt = std::min(incoming.expiresAt, bridge.backlogExpiresAt);
            bridge.early.push_back(incoming);
            return;
        }
    }
    takeCommandMessage(bridge, incoming);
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
            !senderId.is_null()) {
            bridge.duplicates.forgetId(senderId.dump());
            keepIds(bridge);
        }
    }
    if (entry.state == cs::CommandState::expired) {
        publishResult(bridge, resultJson(senderId, entry.line, "expired", "",
                                         "not handed over within " +
                                             std::to_string(bridge.settings.expireAfterS) +
                                             " s of its coming, or its message expiry; it never "
                                             "ran"));
        return;
    }
    publishResult(bridge,
                  resultJson(senderId, entry.line, outcomeName(entry.outcome), "", entry.note));
}

// --- Threads -------------------------------------------------------------------------------

mosquitto_property* connectProperties() {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, sessionKeptS);
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, maxPacketBytes);
    mosquitto_property_add_int16(&properties, MQTT_PROP_RECEIVE_MAXIMUM, receiveMaximum);
    return properties;
}

// Sleeps up to seconds, or until the bridge stops.
void waitBeforeRetry(Bridge& bridge, unsigned seconds) {
    std::unique_lock<std::mutex> lock(bridge.mutex);
    bridge.wake.wait_for(lock, std::chrono::seconds(seconds),
                         [&] { return bridge.stopping.load(); });
}

void onInterrupt(int) {}

// Whether the connection's TCP part is up: a connect that timed out either never reached
// the broker or got no CONNACK from it.
bool tcpConnected(mosquitto* client) {
    int fd = mosquitto_socket(client);
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    return fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Ends a connect under way once the stop comes or the connect timeout has passed: libmosquitto
// has no bound of its own on it (a host that drops the SYNs holds it for minutes).
void runConnectWatch(Bridge& bridge) {
    while (!bridge.stopping || bridge.connectingSinceNs != 0) {
        {
            std::unique_lock<std::mutex> lock(bridge.mutex);
            // Often while a connect is under way; seldom otherwise, for an idle board.
            bridge.wake.wait_for(lock, bridge.connectingSinceNs != 0
                                           ? std::chrono::milliseconds(100)
                                           : std::chrono::milliseconds(1000));
        }
        // The stop first: seen, a connect begun before it shows in what follows.
        bool stop = bridge.stopping;
        int64_t since = bridge.connectingSinceNs;
        if (since == 0) {
            if (stop) return;
            continue;
        }
        if (stop ||
            steadyNowNs() - since >=
                std::chrono::duration_cast<std::chrono::nanoseconds>(connectTimeout).count())
            pthread_kill(bridge.networkThread, interruptSignal);
    }
}

void reportConnectTimeout(Bridge& bridge) {
    const long long timeoutS =
        std::chrono::duration_cast<std::chrono::seconds>(connectTimeout).count();
    if (tcpConnected(bridge.client)) {
        printf(
            "k47c1-mqtt: the broker at %s:%d did not answer within %lld s (the connect "
            "timeout)\n",
            bridge.settings.host.c_str(), bridge.settings.port, timeoutS);
    } else {
        printf(
            "k47c1-mqtt: cannot reach the broker at %s:%d: no connection within %lld s (the "
            "connect timeout)\n",
            bridge.settings.host.c_str(), bridge.settings.port, timeoutS);
    }
}

// Connects, serves the connection, and connects again after a back-off when it is lost.
void runNetwork(Bridge& bridge) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interruptSignal);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    // Before any connect begins, for the watch to find it.
    bridge.networkThread = pthread_self();
    mosquitto_property* properties = connectProperties();
    const int64_t timeoutNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(connectTimeout).count();
    while (!bridge.stopping && !bridge.takenOver) {
        const int64_t since = steadyNowNs();
        bridge.connectingSinceNs = since;
        if (bridge.stopping) break;
        int rc = mosquitto_connect_bind_v5(bridge.client, bridge.settings.host.c_str(),
                                           bridge.settings.port, keepAliveS, nullptr, properties);
        bool timedOut = false;
        bool wasConnected = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            while (!bridge.stopping && !bridge.takenOver && rc == MOSQ_ERR_SUCCESS) {
                wasConnected = wasConnected || bridge.connected;
                if (!wasConnected && steadyNowNs() - since >= timeoutNs) {
                    timedOut = true;
                    break;
                }
                rc = mosquitto_loop(bridge.client, 200, 1);
            }
            wasConnected = wasConnected || bridge.connected;
            if (wasConnected) {
                std::lock_guard<std::mutex> lock(bridge.intakeMutex);
                bridge.lostAt = std::chrono::steady_clock::now();
            }
            if (bridge.stopping || bridge.takenOver) break;
        } else if (steadyNowNs() - since >= timeoutNs) {
            timedOut = true;
        }
        bridge.connectingSinceNs = 0;
        if (bridge.stopping || bridge.takenOver) break;
        if (timedOut) {
            reportConnectTimeout(bridge);
        } else if (rc != MOSQ_ERR_SUCCESS && !wasConnected) {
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
    bridge.connectingSinceNs = 0;
    if (bridge.connected && bridge.takenOver) {
        // Without our will: the status stays the other bridge's.
        mosquitto_disconnect_v5(bridge.client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        for (int i = 0; i < 5 && mosquitto_loop(bridge.client, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    } else if (bridge.connected) {
        // What is still on its way goes out; then the broker says "offline" for us.
        auto deadline = std::chrono::steady_clock::now() + flushLimit;
        while (bridge.unacknowledged > 0 && std::chrono::steady_clock::now() < deadline &&
               mosquitto_loop(bridge.client, 50, 1) == MOSQ_ERR_SUCCESS) {
        }
        mosquitto_disconnect_v5(bridge.client, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        for (int i = 0; i < 5 && mosquitto_loop(bridge.client, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    mosquitto_property_free_all(&properties);
}

// The state as it is now: the queue, the controller's files. Leaving, what still waits in
// the queue is never sent; a command handed over stays with the controller all the same.
VehicleState lookAtVehicle(Bridge& bridge, bool leaving = false) {
    VehicleState state;
    cs::QueueSnapshot commands = bridge.queue->snapshot();
    if (leaving) commands.queue.clear();
    // By its path each time, as the commands go: a directory replaced is followed.
    int dirFd = open(bridge.settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    bool pending = dirFd >= 0 && fstatat(dirFd, "Commands.txt", &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (commands.held) {
        state.controller = "Stopped";  // until a controller is ready again
    } else if (commands.notResponding) {
        state.controller = "Not responding";
    } else if (!commands.queue.empty() || pending) {
        state.controller = "Busy";
    }
    state.queueLength = commands.queue.size();
    vehiclefiles::BatteryReading battery;
    if (dirFd >= 0 && vehiclefiles::readBattery(dirFd, battery)) {
        state.batteryKnown = true;
        state.batteryReading = battery.reading;
        state.batteryThreshold = battery.threshold;
        state.batteryReadAt = battery.modified;
    }
    if (dirFd >= 0) close(dirFd);
    std::lock_guard<std::mutex> lock(bridge.mutex);
    state.last = bridge.last;
    return state;
}

// Publishes the retained state whenever it changes, and after every connect.
void runStateReporter(Bridge& bridge) {
    std::string published;
    while (bridge.reporting) {
        bool due = false;
        {
            std::unique_lock<std::mutex> lock(bridge.mutex);
            bridge.wake.wait_for(lock, pollInterval,
                                 [&] { return bridge.changed || !bridge.reporting.load(); });
            bridge.changed = false;
            due = bridge.stateDue;
        }
        if (!bridge.reporting) return;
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
    const std::string clientId =
        settings.prefix + "/" + settings.vehicleId + (settings.discoveryRemove ? "/retire" : "");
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
    mosquitto_int_option(bridge.client, MOSQ_OPT_RECEIVE_MAXIMUM, receiveMaximum);
    int rc = settings.discoveryRemove
                 ? MOSQ_ERR_SUCCESS
                 : mosquitto_will_set_v5(bridge.client, bridge.topics.status.c_str(), 7, "offline",
                                         1, true, nullptr);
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

// What the state is as the bridge leaves it: nothing waits in it any more, the controller
// Busy while it still holds a command, and nothing of it is followed from now on.
void publishStateAsLeft(Bridge& bridge) {
    VehicleState state = lookAtVehicle(bridge, true);
    state.note = "bridge stopped";
    publish(bridge, bridge.topics.state, jsonText(stateJson(state)), true);
}

// --discovery-remove: the vehicle's discovery configs are removed from the broker, as a
// client of its own, so that a running bridge of the vehicle is not taken over.
int removeDiscovery(Bridge& bridge, const sigset_t& stopSignals) {
    std::thread watch([&bridge] { runConnectWatch(bridge); });
    std::thread network([&bridge] { runNetwork(bridge); });
    bool removed = false;
    bool stopped = false;
    const timespec tick = {0, 100 * 1000 * 1000};
    for (int i = 0; i < 150 && !removed && !stopped; ++i) {
        if (bridge.connected && !bridge.removalSent.exchange(true)) {
            for (const DiscoveryConfig& config :
                 discoveryConfigs(bridge.settings.discoveryPrefix, bridge.settings.prefix,
                                  bridge.settings.vehicleId))
                publish(bridge, config.topic, "", true);
            publish(bridge, bridge.topics.seconds, "", true);
        }
        removed = bridge.removalSent && bridge.unacknowledged == 0;
        stopped = sigtimedwait(&stopSignals, nullptr, &tick) > 0;
    }
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.stopping = true;
    }
    bridge.wake.notify_all();
    network.join();
    watch.join();
    if (!removed) {
        fprintf(stderr, "k47c1-mqtt: the discovery configs were not removed: %s\n",
                stopped ? "stopped" : "the broker did not take them within 15 s");
        return 1;
    }
    printf("k47c1-mqtt: the discovery configs of %s/%s under %s are removed\n",
           bridge.settings.prefix.c_str(), bridge.settings.vehicleId.c_str(),
           bridge.settings.discoveryPrefix.c_str());
    return 0;
}

// The bridge's mark, made once and kept in the state directory; one of its own for this
// run where it cannot be kept.
std::string markOf(const std::string& stateDir, bool keep) {
    const std::string path = stateDir + "/mqtt-mark";
    char text[33] = {};
    int fd = keep ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0) {
        ssize_t count = read(fd, text, 32);
        close(fd);
        if (count == 32) return std::string(text, 32);
    }
    unsigned char bytes[16] = {};
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
        // Unlike any other bridge's all the same: the host and the moment.
        snprintf(text, sizeof text, "%08lx%08lx%016llx", (unsigned long)gethostid(),
                 (unsigned long)getpid(), (unsigned long long)steadyNowNs());
    } else {
        for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    }
    if (fd >= 0) close(fd);
    std::string error;
    if (keep) replaceFile(path, std::string(text, 32), error);
    return std::string(text, 32);
}

// The ids of the last window, from the run before.
bool setUpIdMemory(Bridge& bridge) {
    const BridgeSettings& settings = bridge.settings;
    if (mkdir(settings.stateDir.c_str(), 0755) != 0 && errno != EEXIST) {
        printf("k47c1-mqtt: cannot make %s: %s; the ids are not kept across a restart\n",
               settings.stateDir.c_str(), strerror(errno));
        bridge.mark = markOf(settings.stateDir, false);
        return true;
    }
    bridge.mark = markOf(settings.stateDir, true);
    // One bridge for an id on this machine: a second would share the first one's mark.
    const std::string lockPath =
        idsFilePath(settings.stateDir, settings.prefix, settings.vehicleId) + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "k47c1-mqtt: %s: %s\n", lockPath.c_str(),
                errno == EWOULDBLOCK ? "another bridge for this id runs here" : strerror(errno));
        if (lockFd >= 0) close(lockFd);
        return false;
    }
    // Held, and left open, as long as the bridge runs.
    bridge.idsPath = idsFilePath(settings.stateDir, settings.prefix, settings.vehicleId);
    std::string content;
    std::string error;
    // Read as a secret is, never through a link: another user's file cannot feed it.
    secretfile::SecretRead read =
        secretfile::readSecretFile(bridge.idsPath, 256 * 1024, content, error);
    if (read == secretfile::SecretRead::refused) {
        fprintf(stderr, "k47c1-mqtt: %s\n", error.c_str());
        return false;
    }
    bridge.duplicates.loadIds(content, DuplicateFilter::Clock::now(), time(nullptr));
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
    bridge.topics = {base + "command", base + "result",  base + "state",  base + "status",
                     base + "motion",  base + "seconds", base + "bridge", base + "stop"};

    int dirFd = open(settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 && !settings.discoveryRemove) {
        fprintf(stderr, "k47c1-mqtt: %s is not a directory we can open\n", settings.dir.c_str());
        return 1;
    }
    if (dirFd >= 0) close(dirFd);
    if (!settings.discoveryRemove && !setUpIdMemory(bridge)) return 1;

    // The termination signals are taken by the main thread alone; the connect's interrupt
    // by the network thread alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, selfStopSignal);
    sigset_t blocked = stopSignals;
    sigaddset(&blocked, interruptSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction interrupt = {};
    interrupt.sa_handler = onInterrupt;  // without SA_RESTART: the connect returns EINTR
    sigemptyset(&interrupt.sa_mask);
    sigaction(interruptSignal, &interrupt, nullptr);
    bridge.mainThread = pthread_self();

    mosquitto_lib_init();
    if (!setUpClient(bridge)) return 1;
    if (settings.discoveryRemove) {
        status = removeDiscovery(bridge, stopSignals);
        mosquitto_destroy(bridge.client);
        mosquitto_lib_cleanup();
        return status;
    }
    bridge.queue.reset(new cs::CommandQueue(
        settings.dir, [&bridge] { announce(bridge); },
        [&bridge](const cs::CommandEntry& entry) { onFinish(bridge, entry); }));
    printf("k47c1-mqtt: %s on %s:%d, topics %s{command,stop,result,state,status}\n",
           settings.dir.c_str(), settings.host.c_str(), settings.port, base.c_str());

    std::thread watch([&bridge] { runConnectWatch(bridge); });
    std::thread network([&bridge] { runNetwork(bridge); });
    std::thread reporter([&bridge] { runStateReporter(bridge); });

    int received = 0;
    sigwait(&stopSignals, &received);
    if (!bridge.takenOver) printf("k47c1-mqtt: stopping on signal %d\n", received);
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
        bridge.reporting = false;
    }
    bridge.wake.notify_all();
    reporter.join();
    // The topics are another bridge's now.
    if (bridge.connected && !bridge.takenOver) publishStateAsLeft(bridge);
    {
        std::lock_guard<std::mutex> lock(bridge.mutex);
        bridge.stopping = true;
    }
    bridge.wake.notify_all();
    network.join();
    watch.join();
    mosquitto_destroy(bridge.client);
    mosquitto_lib_cleanup();
    return bridge.takenOver ? takenOverStatus : 0;
}
