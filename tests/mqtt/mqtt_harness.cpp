/*
 * Runs a real mosquitto, the tests' own MQTT clients, the controller with its bridge, and two TCP
 * endpoints that imitate a failing network, all on loopback. Vehicle starts the controller first,
 * then the bridge on the controller's work directory, and uses an MqttClient to confirm that the
 * bridge is online. The client callbacks run on libmosquitto's network thread and record what
 * arrives in vectors under a mutex, which the test thread polls through waitFor. FlakyLink relays
 * on a thread of its own, steered by atomic flags and a pipe that wakes its poll. Waits have a
 * time limit, so a caller learns of a timeout from the returned bool.
 */
#include "mqtt_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

namespace {

constexpr const char* mosquittoPath = "/usr/sbin/mosquitto";

sockaddr_in loopback(int port) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return pollUntil(condition, timeout, std::chrono::milliseconds(10));
}

// The library must be initialized before any other call to it. A function-local static of this
// type in MqttClient's constructor does that once, with the first client.
struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
};

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// never listens, so closing it leaves the port for the caller to bind. The result is -1 if either
// call fails.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// The kernel completes a handshake as soon as a socket listens, so true means that the port is
// open, not that a broker would answer there.
bool acceptsConnections(int port) {
    int fd = connectTo(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// --- Broker ----------------------------------------------------------------------------

Broker::Broker(int port) : port_(port == 0 ? freeLoopbackPort() : port) {
    // The port is settled before the file is written and does not change later, so after stop()
    // and start() clients find the broker where it was. Without persistence, sessions and retained
    // messages do not survive such a restart.
    writeFile(dir_.path("mosquitto.conf"), "listener " + std::to_string(port_) +
                                               " 127.0.0.1\n"
                                               "allow_anonymous true\n"
                                               "persistence false\n");
}

bool Broker::start() {
    ProgramRun::Options options;
    options.program = mosquittoPath;
    options.arguments = {"-c", dir_.path("mosquitto.conf")};
    options.withPicture = false;
    run_ = std::make_unique<ProgramRun>(options);
    run_->start();
    // The wait also ends when mosquitto exits, for instance because it cannot bind its port, so a
    // failed start does not use up the whole timeout. The second running() then tells the two
    // endings apart, even if some other process answers on that port.
    return run_->waitFor([&] { return acceptsConnections(port_) || !run_->running(); }) &&
           run_->running();
}

void Broker::stop() {
    // Before a start, or on a second call, there is nothing to stop. Waiting for the exit matters
    // to a restart, because the old process has to give up the port first.
    if (!run_) return;
    run_->sendSignal(SIGTERM);
    run_->waitForExit();
    run_.reset();
}

// --- MqttClient --------------------------------------------------------------------------

MqttClient::MqttClient(int port, const std::string& id, int receiveMaximum) {
    static LibraryUse library;
    // A clean session: the broker keeps no subscriptions for this id after a disconnect. The
    // callbacks get this object back as their self argument, so it must stay at its address until
    // the network thread has ended.
    client_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_publish_callback_set(client_, onPublish);
    // Both options go into the CONNECT packet, so they have to be set before mosquitto_connect.
    // Receive maximum exists only in MQTT 5, hence the protocol version with it.
    if (receiveMaximum > 0) {
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(client_, MOSQ_OPT_RECEIVE_MAXIMUM, receiveMaximum);
    }
    // Success here means that the TCP connection stands and CONNECT is on its way. The broker's
    // answer is read by the loop thread, which sets connected_ through onConnect. If either step
    // fails, the object still exists and connected() stays false.
    const int rc = mosquitto_connect(client_, "127.0.0.1", port, 30);
    if (rc == MOSQ_ERR_SUCCESS) {
        mosquitto_loop_start(client_);
        waitUntil([&] { return connected_.load(); }, std::chrono::seconds(10));
    }
}

MqttClient::~MqttClient() {
    // The network thread calls back into this object, so it has to be gone before the client and
    // the members are destroyed: disconnect, stop and join the loop, then destroy.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
    // A refused connection also gets here, with a nonzero rc. No disconnect callback is set, so
    // the flag tells how the last handshake ended.
    static_cast<MqttClient*>(self)->connected_ = rc == 0;
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    MqttClient& client = *static_cast<MqttClient*>(self);
    // The library frees the message after the callback returns, so topic and payload are copied.
    // The payload carries no terminating NUL; payloadlen alone says where it ends.
    std::lock_guard<std::mutex> lock(client.mutex_);
    client.messages_.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), size_t(message->payloadlen)),
         message->retain});
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
    MqttClient& client = *static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(client.mutex_);
    // For QoS 1 this callback comes with the broker's PUBACK, so an id in the list means that the
    // broker has the message.
    client.acknowledged_.push_back(mid);
}

bool MqttClient::subscribe(const std::string& pattern) {
    // A subscription is in place once a message published after it comes back.
    const std::string probe = "k47c1-test/probe/" + std::to_string(uintptr_t(this));
    // The pattern goes first: the broker has then handled it by the time the probe returns. The
    // object's address in the topic keeps clients of one process from seeing each other's probes.
    // The probe stays in messages_, so messages() without a topic returns it too.
    if (mosquitto_subscribe(client_, nullptr, pattern.c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client_, nullptr, probe.c_str(), 1) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return publish(probe, "probe") &&
           waitFor([&] { return !messages(probe).empty(); }, std::chrono::seconds(10));
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), int(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The acknowledgement may arrive before this wait begins. It is not missed, because onPublish
    // keeps each id in acknowledged_ instead of signalling once.
    return waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
    });
}

bool MqttClient::publishAll(const std::string& topic, const std::vector<std::string>& payloads) {
    std::vector<int> mids;
    for (const std::string& payload : payloads) {
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.c_str(), int(payload.size()), payload.data(), 1,
                              false) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        mids.push_back(mid);
    }
    // One limit of 60 seconds covers the whole burst. The ids are copied into a set on each look,
    // so that a long burst does not search the vector once per message. With no payloads, all_of
    // holds at once and the result is true.
    return waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            std::set<int> acknowledged(acknowledged_.begin(), acknowledged_.end());
            return std::all_of(mids.begin(), mids.end(),
                               [&](int mid) { return acknowledged.count(mid) == 1; });
        },
        std::chrono::seconds(60));
}

// Returns copies made under the lock, so the caller can go through them while the network thread
// appends more. The topic is compared as plain text, not as a wildcard pattern; an empty one
// selects everything received.
std::vector<MqttMessage> MqttClient::messages(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MqttMessage> found;
    for (const auto& message : messages_) {
        if (topic.empty() || message.topic == topic) found.push_back(message);
    }
    return found;
}

std::vector<nlohmann::json> MqttClient::json(const std::string& topic) const {
    std::vector<nlohmann::json> parsed;
    for (const auto& message : messages(topic)) {
        // With exceptions off, a bad payload parses to a discarded value. Storing null for it
        // keeps result i in step with message i of messages(topic).
        parsed.push_back(nlohmann::json::parse(message.payload, nullptr, false));
        if (parsed.back().is_discarded()) parsed.back() = nullptr;
    }
    return parsed;
}

// mutex_ is not held here: the conditions lock it themselves, and std::mutex cannot be locked
// twice by one thread.
bool MqttClient::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) const {
    return waitUntil(condition, timeout);
}

// --- Vehicle -----------------------------------------------------------------------------

Vehicle::Vehicle(const std::string& id, int brokerPort, std::map<std::string, std::string> simEnv)
    : id_(id), brokerPort_(brokerPort) {
    controller_ = std::make_unique<ProgramRun>(simProgram(simEnv));
}

bool Vehicle::start(const std::vector<std::string>& bridgeOptions) {
    controller_->start();
    // The bridge is pointed at the controller's work directory, so it is not started unless the
    // controller became ready.
    return controller_->waitUntilReady() && startBridge(bridgeOptions);
}

std::vector<std::string> bridgeArguments(const std::string& dir, int port, const std::string& id,
                                         const std::string& stateDir) {
    return {"-d", dir, "-b", "127.0.0.1:" + std::to_string(port), "-i", id, "-s", stateDir};
}

void BrokerTest::SetUp() {
    // Checked first, so that a missing program gives a plain message instead of a failed start. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(access("/usr/sbin/mosquitto", X_OK), 0)
        << "mosquitto is missing (scripts/test.sh installs it)";
    ASSERT_TRUE(broker.start());
}

ProgramRun::Options bridgeOptions(std::vector<std::string> arguments) {
    ProgramRun::Options options;
    options.program = K47C1_MQTT_PATH;
    options.withPicture = false;
    options.arguments = std::move(arguments);
    return options;
}

std::vector<nlohmann::json> waitForResults(MqttClient& client, const std::string& topic,
                                           size_t count, std::chrono::milliseconds timeout) {
    // The outcome of the wait is dropped on purpose: after a timeout the caller gets the results
    // that did arrive, so it should check the size before indexing. There can also be more than
    // count.
    client.waitFor([&] { return client.messages(topic).size() >= count; }, timeout);
    return client.json(topic);
}

bool Vehicle::startBridge(const std::vector<std::string>& extra) {
    ProgramRun::Options options =
        bridgeOptions(bridgeArguments(controller_->workDir(), brokerPort_, id_, stateDir()));
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    // connections() reads the output of the current bridge_, so replacing the object makes the
    // count below refer to the new process.
    bridge_ = std::make_unique<ProgramRun>(options);
    bridge_->start();
    if (!bridge_->waitFor([&] { return connections() > 0 || !bridge_->running(); }) ||
        !bridge_->running()) {
        return false;
    }
    // Its "online" comes after its subscription on the same connection: once another client
    // sees it, a command published from now on reaches the bridge.
    static int watchers = 0;
    // A broker disconnects a client when another connects with the same id. The process id and the
    // counter keep watchers of parallel test runs and of repeated starts apart.
    MqttClient watcher(brokerPort_, "k47c1-test-watch-" + std::to_string(getpid()) + "-" +
                                        std::to_string(++watchers));
    return watcher.subscribe(topic("status")) && watcher.waitFor([&] {
        std::vector<MqttMessage> status = watcher.messages(topic("status"));
        // The newest status decides, so an older one with another payload neither ends nor spoils
        // the wait.
        return !status.empty() && status.back().payload == "online";
    });
}

std::vector<std::string> Vehicle::commandLines() const {
    // The echoed line ends in a line break before its closing quote; the group leaves that out, so
    // "commandsLine='xxxxxx002xx053", a line break and "'" yield xxxxxx002xx053.
    static const std::regex echo("commandsLine='([^']*)\n'");
    // A named copy is needed: the regex iterators point into this string while the loop runs.
    std::string out = controller_->stdoutText();
    std::vector<std::string> lines;
    for (auto match = std::sregex_iterator(out.begin(), out.end(), echo);
         match != std::sregex_iterator(); ++match) {
        lines.push_back((*match)[1]);
    }
    return lines;
}

int Vehicle::connections() const {
    return bridge_ ? countOf(bridge_->stdoutText(), "k47c1-mqtt: connected to ") : 0;
}

// --- UnansweredListener ----------------------------------------------------------------

UnansweredListener::UnansweredListener(bool dropConnects) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Without dropConnects, the kernel completes up to the backlog's worth of handshakes by
    // itself, and the peer then waits for an answer that does not come. Linux queues a connection
    // even with a backlog of 0, so that case still has to be filled.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, dropConnects ? 0 : 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot set up the listener";
        return;
    }
    port_ = ntohs(address.sin_port);
    if (!dropConnects) return;
    // Connections that are never accepted fill the backlog; the kernel then drops the SYNs
    // of the next ones. Until a connect of ours no longer completes at once.
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to = loopback(port_);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers_.push_back(fd);
        pollfd wait = {fd, POLLOUT, 0};
        // The sockets are non-blocking, so connect returns at once and poll tells how it went. No
        // event within 500 ms means that the handshake got no answer: the backlog is full.
        if (poll(&wait, 1, 500) == 0) return;
    }
    ADD_FAILURE() << "the listener's backlog does not fill";
}

UnansweredListener::~UnansweredListener() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

// --- FlakyLink ---------------------------------------------------------------------------

FlakyLink::FlakyLink(int brokerPort) : brokerPort_(brokerPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(wakeUp_) != 0) {
        ADD_FAILURE() << "cannot set up the relay";
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and the pipe that run() uses exist. If the setup failed,
    // thread_ is not joinable and the destructor skips the join.
    thread_ = std::thread([this] { run(); });
}

FlakyLink::~FlakyLink() {
    // The flag is set before the byte is written, so the woken loop finds it set. The descriptors
    // are closed after the join, because run() uses them until it ends.
    stopping_ = true;
    if (wakeUp_[1] >= 0 && write(wakeUp_[1], "x", 1) != 1) perror("write");
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, wakeUp_[0], wakeUp_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void FlakyLink::cut() {
    cutting_ = true;
    if (write(wakeUp_[1], "x", 1) != 1) perror("write");
    // run() clears cutting_ after closing the connections, so on return within the limit they are
    // gone and holding is off.
    waitUntil([&] { return !cutting_; }, std::chrono::seconds(5));
}

void FlakyLink::run() {
    struct Pair {
        int client;
        int broker;
    };
    // Only the relay thread touches the pairs, so they need no lock; other threads reach it
    // through the atomics and the pipe.
    std::vector<Pair> pairs;
    auto closeAll = [&] {
        for (const Pair& pair : pairs) {
            close(pair.client);
            close(pair.broker);
        }
        pairs.clear();
    };
    while (!stopping_) {
        // Rebuilt for each round: the listener is entry 0, the pipe entry 1, and pair i has its
        // client at 2 + 2i and its broker at 3 + 2i. The broker of pair 1 is thus entry 5.
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wakeUp_[0], POLLIN, 0}};
        for (const Pair& pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.broker, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        // The pipe comes before the data, and the round ends here because closeAll makes the
        // polled descriptors stale. Bytes still waiting on surviving sockets are reported again by
        // the next poll.
        if (fds[1].revents != 0) {
            char byte;
            if (read(wakeUp_[0], &byte, 1) != 1) perror("read");
            if (cutting_) {
                closeAll();
                // Must precede clearing cutting_: that releases cut(), and a holdClientBytes()
                // called right after it would otherwise be undone here.
                holding_ = false;
                cutting_ = false;
            }
            continue;
        }
        // Survivors are gathered separately, so that pairs keeps its indexes in step with fds
        // during the loop.
        std::vector<Pair> open;
        for (size_t i = 0; i < pairs.size(); ++i) {
            bool ended = false;
            for (int side = 0; side < 2; ++side) {
                const pollfd& fd = fds[2 + 2 * i + size_t(side)];
                if (fd.revents == 0) continue;
                char buffer[65536];
                ssize_t count = read(fd.fd, buffer, sizeof buffer);
                if (count <= 0) {
                    ended = true;
                    break;
                }
                bool fromClient = side == 0;
                // Held bytes are read and thrown away while the broker's side still flows. The
                // client's stream then has a gap, which is why holding ends together with the
                // connections, in cut().
                if (fromClient && holding_) continue;
                int to = fromClient ? pairs[i].broker : pairs[i].client;
                // A short write would leave a gap in the stream, so it ends the pair just as an
                // error does.
                if (write(to, buffer, size_t(count)) != count) ended = true;
            }
            if (ended) {
                close(pairs[i].client);
                close(pairs[i].broker);
            } else {
                open.push_back(pairs[i]);
            }
        }
        pairs = open;
        // New pairs are added after the loop above, because they have no entries in this round's
        // fds.
        if (fds[0].revents & POLLIN) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // While down, or when the broker refuses, broker is -1 and the client is closed at
            // once. Pairs already open go on relaying.
            int broker = client >= 0 && !down_ ? connectTo(brokerPort_) : -1;
            if (broker >= 0) {
                pairs.push_back({client, broker});
            } else if (client >= 0) {
                close(client);
            }
        }
    }
    closeAll();
}
