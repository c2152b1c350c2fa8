// Times a command through the MQTT bridge, or through a command source, to the
// controller: from the publish (or the source's start) to the controller's commandsLine=
// line, read through a pipe from its standard output, and to the command's result (or the
// source's end).
//
//   bench-mqtt -d DIR -b PORT -i ID [-n ROUNDS] [-w WARMUP] [-r TEXT] [-s SENDER]
//              -- PROGRAM [ARG...]
//
//   -d DIR     the working directory; PROGRAM, the controller, runs in it
//   -b PORT    the broker on 127.0.0.1, where k47c1-mqtt -d DIR -i ID is already connected
//   -n ROUNDS  rounds measured (default 100), after WARMUP rounds that are not (default 5)
//   -r TEXT    PROGRAM is ready once its standard error holds TEXT (default: at once)
//   -s SENDER  each command is sent by running SENDER -d DIR LINE instead, and is done
//              when SENDER has ended successfully
//
// Each round sets the headlight to another level than the round before, and the echo must
// be of that line. Between rounds the controller idles for 2 to 5 ms. Prints "reaction US"
// and "done US" for each round measured. Exit status 1 when something does not answer in
// time, 2 on bad usage.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"

namespace {

constexpr int64_t roundTimeoutNs = 20 * int64_t{1000000000};

struct Options {
    std::string dir;
    int port = 0;
    std::string id;
    int rounds = 100;
    int warmupRounds = 5;
    std::string readyText;
    std::string sender;
    std::vector<char*> program;
};

std::atomic<int> results{0};
std::atomic<bool> online{false};

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "bench-mqtt: %s\n", message.c_str());
    kill(0, SIGTERM);
    exit(1);
}

void onMessage(mosquitto*, void*, const mosquitto_message* message) {
    std::string topic = message->topic;
    std::string payload(static_cast<const char*>(message->payload), size_t(message->payloadlen));
    if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/result") == 0) {
        if (payload.find("\"outcome\":\"done\"") == std::string::npos) {
            fail("a command was not done: " + payload);
        }
        ++results;
    } else if (payload == "online") {
        online = true;
    }
}

// The controller in DIR, its standard output and error pipes to us; returns our end of
// its output once its error holds readyText.
int startController(const Options& options) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        if (chdir(options.dir.c_str()) != 0) _exit(127);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        execvp(options.program[0], options.program.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string errText;
    int64_t startNs = monotonicNowNs();
    while (errText.find(options.readyText) == std::string::npos) {
        if (monotonicNowNs() - startNs > roundTimeoutNs) fail("the controller did not start");
        pollfd fd = {err[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t length = read(err[0], chunk, sizeof chunk);
        if (length <= 0) fail("the controller ended");
        errText.append(chunk, size_t(length));
    }
    // What else it says is not ours to read, nor to block it.
    if (fork() == 0) {
        char chunk[4096];
        while (read(err[0], chunk, sizeof chunk) > 0) {
        }
        _exit(0);
    }
    close(err[0]);
    return out[0];
}

// Reads the controller's output until it has echoed line; returns the time of the echo.
int64_t waitForEcho(int outFd, std::string& pending, const std::string& line, int64_t startNs) {
    const std::string echo = "commandsLine='" + line + "\n'";
    for (;;) {
        size_t at = pending.find(echo);
        if (at != std::string::npos) {
            pending.erase(0, at + echo.size());
            return monotonicNowNs();
        }
        int64_t remainingNs = startNs + roundTimeoutNs - monotonicNowNs();
        if (remainingNs <= 0) fail("no echo of " + line);
        pollfd fd = {outFd, POLLIN, 0};
        if (poll(&fd, 1, int(remainingNs / 1000000) + 1) <= 0) continue;
        int64_t nowNs = monotonicNowNs();
        char chunk[4096];
        ssize_t length = read(outFd, chunk, sizeof chunk);
        if (length <= 0) fail("the controller ended");
        pending.append(chunk, size_t(length));
        // Stamped as it was read, before the search.
        if (pending.find(echo) != std::string::npos) {
            pending.erase(0, pending.find(echo) + echo.size());
            return nowNs;
        }
    }
}

bool parseOptions(int argc, char** argv, Options& options) {
    int option;
    while ((option = getopt(argc, argv, "+d:b:i:n:w:r:s:")) != -1) {
        switch (option) {
            case 'd':
                options.dir = optarg;
                break;
            case 'b':
                options.port = atoi(optarg);
                break;
            case 'i':
                options.id = optarg;
                break;
            case 'n':
                options.rounds = atoi(optarg);
                break;
            case 'w':
                options.warmupRounds = atoi(optarg);
                break;
            case 'r':
                options.readyText = optarg;
                break;
            case 's':
                options.sender = optarg;
                break;
            default:
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) options.program.push_back(argv[i]);
    options.program.push_back(nullptr);
    return !options.dir.empty() && options.port > 0 && !options.id.empty() && options.rounds > 0 &&
           options.warmupRounds >= 0 && options.program.size() > 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        fprintf(stderr,
                "usage: bench-mqtt -d DIR -b PORT -i ID [-n ROUNDS] [-w WARMUP] [-r TEXT] "
                "[-s SENDER] -- PROGRAM [ARG...]\n");
        return 2;
    }
    setpgid(0, 0);
    signal(SIGTERM, SIG_IGN);
    int outFd = startController(options);

    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    const std::string base = "k47c1/" + options.id + "/";
    mosquitto_message_callback_set(client, onMessage);
    // As a client that cares for its latency does (k47c1-mqtt among them).
    if (client != nullptr) mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (client == nullptr || mosquitto_connect(client, "127.0.0.1", options.port, 30) != 0 ||
        mosquitto_subscribe(client, nullptr, (base + "result").c_str(), 1) != 0 ||
        mosquitto_subscribe(client, nullptr, (base + "status").c_str(), 1) != 0 ||
        mosquitto_loop_start(client) != 0) {
        fail("cannot reach the broker");
    }
    int64_t startNs = monotonicNowNs();
    while (!online) {
        if (monotonicNowNs() - startNs > roundTimeoutNs) fail("the bridge is not online");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string pending;
    for (int round = 0; round < options.warmupRounds + options.rounds; ++round) {
        const int level = round % 5;
        const std::string line = std::string(13, 'x') + char('0' + level);
        int64_t sentNs = monotonicNowNs();
        int64_t doneNs = 0;
        int64_t echoNs = 0;
        if (options.sender.empty()) {
            const int before = results;
            const std::string payload = "{\"headlight\":" + std::to_string(level) + "}";
            sentNs = monotonicNowNs();
            if (mosquitto_publish(client, nullptr, (base + "command").c_str(), int(payload.size()),
                                  payload.data(), 1, false) != 0) {
                fail("cannot publish");
            }
            echoNs = waitForEcho(outFd, pending, line, sentNs);
            while (results == before) {
                if (monotonicNowNs() - sentNs > roundTimeoutNs) fail("no result for " + line);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            doneNs = monotonicNowNs();
        } else {
            sentNs = monotonicNowNs();
            pid_t pid = fork();
            if (pid == 0) {
                signal(SIGTERM, SIG_DFL);
                dup2(2, 1);
                execl(options.sender.c_str(), options.sender.c_str(), "-d", options.dir.c_str(),
                      line.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            echoNs = waitForEcho(outFd, pending, line, sentNs);
            int status = 0;
            waitpid(pid, &status, 0);
            doneNs = monotonicNowNs();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the sender failed");
        }
        if (round >= options.warmupRounds) {
            printf("reaction %lld\ndone %lld\n", (long long)((echoNs - sentNs) / 1000),
                   (long long)((doneNs - sentNs) / 1000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rand() % 3000));
    }
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    kill(0, SIGTERM);
    return 0;
}
