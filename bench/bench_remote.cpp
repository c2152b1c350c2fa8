// Times the web remote as its owner meets it, alone and beside strangers:
//
//   bench-remote command -p PORT -k TOKEN_FILE -l LOG [-n ROUNDS] [-s SENDER -d DIR]
//                [-i IDLE] [-v VIEWERS] [-x PATH -P PID]
//       the owner's commands from 127.0.0.1, each timed from the request to the
//       controller's echo of its line in LOG; with -s each goes through SENDER LINE in
//       DIR instead. Meanwhile IDLE stranger connections that send nothing (from 127.0.1.x,
//       reopened as the remote closes them) or VIEWERS event streams (from 127.0.2.x, read
//       as a browser does), or 992 stranger connections from 31 addresses (127.0.4.x) that
//       send GET PATH again and again and never read. Prints "command US" per round; with
//       -x also "pipeline-peak KIB", the remote's largest resident size meanwhile, and
//       "pipeline-sendq KIB", the most that the kernel held to send on its connections.
//   bench-remote download -p PORT -k TOKEN_FILE -r BYTES_PER_S
//       the owner's GET /api/replay, read at BYTES_PER_S as a phone on a weak link would;
//       prints "download-bytes N", "download-us US" and "download-whole 1" (or 0 when the
//       remote closed before the answer was whole).
//   bench-remote flood -p PORT -P PID [-f SECONDS]
//       8 strangers send header lines without end; prints "flood-peak KIB", the remote's
//       largest resident size meanwhile, and "flood-after KIB", a second after.
//   bench-remote idle -p PORT -k TOKEN_FILE -P PID [-v VIEWERS]
//       leaves the remote 10 s with VIEWERS event streams open (none by default) and
//       prints "idle-cpu-VIEWERS PERCENT": its CPU time, in percent of one core.
//   bench-remote start -k TOKEN_FILE -d DIR -t TRACE -l LOG -w WIDTH -e LAST -- REMOTE...
//       starts the remote and prints "start-right US": from its start to a state with the
//       headlight's WIDTH from TRACE and LAST as the log's last line.
//
// Exit status 1 when something does not answer in time, 2 on bad usage.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "test_support.h"

namespace {

using nlohmann::json;

struct Settings {
    int port = 0;
    std::string token;
    std::string logPath;
    int rounds = 50;
    std::string sender;
    std::string dir;
    int idle = 0;
    int viewers = 0;
    pid_t pid = -1;
    int floodSeconds = 4;
    std::string tracePath;
    int width = 0;
    std::string lastLine;
    std::vector<std::string> remote;
    std::string pipelinePath;
    long downloadRate = 0;
};

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "bench-remote: %s\n", message.c_str());
    exit(1);
}

// One request from 127.0.0.1 with the bearer token; the answer's body, or "" and status -1.
std::string request(const Settings& settings, const std::string& method, const std::string& path,
                    const std::string& body, int& status) {
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + "Bearer " +
                       settings.token + "\r\nConnection: close\r\n";
    if (!body.empty()) {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    text += "\r\n" + body;
    ExchangeOptions options;
    options.from = "127.0.0.1";
    std::string answer = exchangeHttp(settings.port, text, options);
    status = httpStatus(answer);
    if (status < 0) return "";
    size_t start = answer.find("\r\n\r\n");
    return start == std::string::npos ? "" : answer.substr(start + 4);
}

json state(const Settings& settings) {
    int status = 0;
    std::string body = request(settings, "GET", "/api/state", "", status);
    return status == 200 ? json::parse(body, nullptr, false) : json();
}

bool waitUntilFree(const Settings& settings) {
    int64_t until = monotonicNowNs() + 20000000000LL;
    while (monotonicNowNs() < until) {
        json now = state(settings);
        if (now.is_object() && now["queue"].empty() && now["controller"] == "Free") return true;
        usleep(2000);
    }
    return false;
}

// Strangers that keep count connections open from addresses prefix.1 to prefix.N, each
// sending opening once, reopened when closed, everything they get read and dropped.
void keepConnections(const Settings& settings, const std::string& prefix, int count,
                     const std::string& opening, const std::atomic<bool>& stop) {
    std::vector<int> fds(size_t(count), -1);
    char buffer[65536];
    while (!stop) {
        std::vector<pollfd> ready;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) {
                fds[i] = connectFrom(prefix + std::to_string(1 + i / 25), settings.port);
                if (fds[i] >= 0) send(fds[i], opening.data(), opening.size(), MSG_NOSIGNAL);
            }
            ready.push_back({fds[i], POLLIN, 0});
        }
        poll(ready.data(), ready.size(), 50);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || !(ready[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// What the kernel holds to send on the connections of the server on port, in KiB, as ss -tm
// shows it.
long sendQueueKiB(int port) {
    std::string command = "ss -tmnH state all 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string output;
    finishPipe(pipe, output);
    long bytes = 0;
    for (size_t at = output.find(",w"); at != std::string::npos; at = output.find(",w", at + 1)) {
        bytes += atol(output.c_str() + at + 2);
    }
    return bytes / 1024;
}

// 992 strangers that send GET path again and again and never read, reopened when closed.
// flooding is set once every connection is open and has sent its requests once.
void pipelineFlood(const Settings& settings, const std::atomic<bool>& stop,
                   std::atomic<bool>& flooding) {
    std::vector<int> fds(992, -1);
    std::string requests;
    for (int i = 0; i < 64; ++i) {
        requests += "GET " + settings.pipelinePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    while (!stop) {
        for (size_t i = 0; i < fds.size() && !stop; ++i) {
            if (fds[i] < 0) {
                fds[i] = connectFrom("127.0.4." + std::to_string(1 + i % 31), settings.port);
                continue;
            }
            if (send(fds[i], requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (std::count(fds.begin(), fds.end(), -1) == 0) flooding = true;
        usleep(20000);
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

void timeCommands(const Settings& settings) {
    std::atomic<bool> stop{false};
    std::thread strangers;
    std::thread meter;
    std::atomic<long> peakKiB{0};
    std::atomic<long> peakQueuedKiB{0};
    std::atomic<bool> flooding{false};
    if (!settings.pipelinePath.empty()) {
        strangers = std::thread([&] { pipelineFlood(settings, stop, flooding); });
        // The commands are timed once the flood is under way, however long its start takes.
        for (int wait = 0; wait < 600 && !flooding; ++wait) usleep(50000);
        meter = std::thread([&] {
            for (int round = 0; !stop; ++round) {
                peakKiB = std::max(peakKiB.load(), residentKiB(settings.pid));
                if (round % 5 == 0) {
                    peakQueuedKiB = std::max(peakQueuedKiB.load(), sendQueueKiB(settings.port));
                }
                usleep(50000);
            }
        });
    } else if (settings.idle > 0) {
        strangers =
            std::thread([&] { keepConnections(settings, "127.0.1.", settings.idle, "", stop); });
    } else if (settings.viewers > 0) {
        std::string stream =
            "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
            "text/event-stream\r\nAuthorization: Bearer " +
            settings.token + "\r\n\r\n";
        strangers = std::thread(
            [&] { keepConnections(settings, "127.0.2.", settings.viewers, stream, stop); });
    }
    sleep(2);  // every connection open
    for (int round = -3; round < settings.rounds; ++round) {
        int level = 1 + (round & 1);
        std::string line = "xxxxxxxxxxxxx" + std::to_string(level);
        std::string echo = "commandsLine='" + line;
        size_t before = readFile(settings.logPath).size();
        int64_t start = monotonicNowNs();
        pid_t sender = -1;
        if (!settings.sender.empty()) {
            sender = fork();
            if (sender == 0) {
                if (chdir(settings.dir.c_str()) != 0) _exit(127);
                execl(settings.sender.c_str(), settings.sender.c_str(), line.c_str(), nullptr);
                _exit(127);
            }
        } else {
            int status = 0;
            request(settings, "POST", "/api/commands", json{{"headlight", level}}.dump(), status);
            if (status != 202) fail("the command was refused: " + std::to_string(status));
        }
        while (readFile(settings.logPath).find(echo, before) == std::string::npos) {
            if (monotonicNowNs() - start > 20000000000LL) fail("no echo of " + line);
            usleep(200);
        }
        int64_t tookUs = (monotonicNowNs() - start) / 1000;
        if (round >= 0) printf("command %lld\n", (long long)tookUs);
        if (sender > 0) {
            int status = 0;
            waitpid(sender, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the sender failed");
        } else if (!waitUntilFree(settings)) {
            fail("the command was not done");
        }
        usleep(20000);
    }
    stop = true;
    if (strangers.joinable()) strangers.join();
    if (meter.joinable()) {
        meter.join();
        printf("pipeline-peak %ld\npipeline-sendq %ld\n", peakKiB.load(), peakQueuedKiB.load());
    }
}

// Reads the replay at settings.downloadRate through a small receive buffer.
void timeDownload(const Settings& settings) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(settings.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot connect");
    }
    std::string text = "GET /api/replay HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       settings.token + "\r\nConnection: close\r\n\r\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string head;
    bool headDone = false;
    size_t body = 0;
    size_t expected = 0;
    char buffer[4096];
    const int64_t start = monotonicNowNs();
    int64_t firstByte = 0;
    while (monotonicNowNs() - start < 600000000000LL) {
        // Paced from the first byte, which comes once the replay is made.
        size_t received = head.size() + body;
        if (firstByte != 0) {
            int64_t due = firstByte + int64_t(double(received) / settings.downloadRate * 1e9);
            int64_t now = monotonicNowNs();
            if (due > now) usleep(useconds_t((due - now) / 1000));
        }
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        if (firstByte == 0) firstByte = monotonicNowNs();
        if (!headDone) {
            head.append(buffer, size_t(count));
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            headDone = true;
            body = head.size() - end - 4;
            head.resize(end + 4);
            size_t length = head.find("Content-Length: ");
            if (length != std::string::npos) expected = size_t(atoll(head.c_str() + length + 16));
            continue;
        }
        body += size_t(count);
    }
    close(fd);
    printf("download-bytes %zu\ndownload-us %lld\ndownload-whole %d\ndownload-first-us %lld\n",
           body, (long long)((monotonicNowNs() - firstByte) / 1000),
           expected > 0 && body == expected, (long long)((firstByte - start) / 1000));
}

void flood(const Settings& settings) {
    std::vector<int> fds(8, -1);
    std::string lines;
    for (int i = 0; i < 256; ++i) lines += "X-H" + std::to_string(1000000 + i) + ": a\r\n";
    long peak = 0;
    int64_t until = monotonicNowNs() + int64_t(settings.floodSeconds) * 1000000000;
    char buffer[4096];
    while (monotonicNowNs() < until) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0) {
                fds[i] = connectFrom("127.0.3." + std::to_string(1 + i), settings.port);
                std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                if (fds[i] >= 0) send(fds[i], head.data(), head.size(), MSG_NOSIGNAL);
                continue;
            }
            ssize_t got = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            bool gone = got == 0;
            if (!gone &&
                send(fds[i], lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                gone = errno != EAGAIN;
            }
            if (gone) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        peak = std::max(peak, residentKiB(settings.pid));
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    printf("flood-peak %ld\n", peak);
    sleep(1);
    printf("flood-after %ld\n", residentKiB(settings.pid));
}

// The CPU time that pid has taken, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t field = stat.rfind(')');
    std::istringstream rest(field == std::string::npos ? "" : stat.substr(field + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) rest >> skipped;  // state ... cmajflt
    long user = 0, system = 0;
    rest >> user >> system;
    return user + system;
}

void measureIdle(const Settings& settings) {
    std::atomic<bool> stop{false};
    std::string stream =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: "
        "text/event-stream\r\nAuthorization: Bearer " +
        settings.token + "\r\n\r\n";
    std::thread viewers([&] {
        if (settings.viewers > 0) {
            keepConnections(settings, "127.0.2.", settings.viewers, stream, stop);
        }
    });
    sleep(1);
    long before = cpuTicks(settings.pid);
    sleep(10);
    long after = cpuTicks(settings.pid);
    stop = true;
    viewers.join();
    printf("idle-cpu-%d %.2f\n", settings.viewers,
           100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / 10.0);
}

void timeStart(const Settings& settings) {
    int64_t start = monotonicNowNs();
    pid_t remote = fork();
    if (remote == 0) {
        std::vector<char*> arguments;
        for (const std::string& argument : settings.remote) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    bool right = false;
    while (!right && monotonicNowNs() - start < 120000000000LL) {
        json now = state(settings);
        right = now.is_object() && now["board"].is_object() &&
                now["board"]["channels"][3]["pulseWidthUs"] == settings.width &&
                now["log"].is_array() && !now["log"].empty() &&
                now["log"].back() == settings.lastLine;
        if (!right) usleep(5000);
    }
    int64_t tookUs = (monotonicNowNs() - start) / 1000;
    kill(remote, SIGTERM);
    waitpid(remote, nullptr, 0);
    if (!right) fail("the remote did not show the files' state");
    printf("start-right %lld\n", (long long)tookUs);
}

int usage() {
    fputs("usage: bench-remote command|download|flood|idle|start OPTIONS (see the source)\n",
          stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    Settings settings;
    std::string tokenFile;
    int choice;
    optind = 2;
    while ((choice = getopt(argc, argv, "p:k:l:n:s:d:i:v:P:f:t:w:e:x:r:")) != -1) {
        switch (choice) {
            case 'p':
                settings.port = atoi(optarg);
                break;
            case 'k':
                tokenFile = optarg;
                break;
            case 'l':
                settings.logPath = optarg;
                break;
            case 'n':
                settings.rounds = atoi(optarg);
                break;
            case 's':
                settings.sender = optarg;
                break;
            case 'd':
                settings.dir = optarg;
                break;
            case 'i':
                settings.idle = atoi(optarg);
                break;
            case 'v':
                settings.viewers = atoi(optarg);
                break;
            case 'P':
                settings.pid = atoi(optarg);
                break;
            case 'f':
                settings.floodSeconds = atoi(optarg);
                break;
            case 't':
                settings.tracePath = optarg;
                break;
            case 'w':
                settings.width = atoi(optarg);
                break;
            case 'e':
                settings.lastLine = optarg;
                break;
            case 'x':
                settings.pipelinePath = optarg;
                break;
            case 'r':
                settings.downloadRate = atol(optarg);
                break;
            default:
                return usage();
        }
    }
    for (int i = optind; i < argc; ++i) settings.remote.push_back(argv[i]);
    if (!tokenFile.empty()) {
        std::string token = readFile(tokenFile);
        settings.token = token.substr(0, token.find('\n'));
    }
    signal(SIGPIPE, SIG_IGN);
    if (mode == "command" && settings.port > 0 && !settings.logPath.empty()) {
        timeCommands(settings);
    } else if (mode == "download" && settings.port > 0 && settings.downloadRate > 0) {
        timeDownload(settings);
    } else if (mode == "flood" && settings.port > 0 && settings.pid > 0) {
        flood(settings);
    } else if (mode == "idle" && settings.port > 0 && settings.pid > 0) {
        measureIdle(settings);
    } else if (mode == "start" && !settings.remote.empty()) {
        for (size_t i = 0; i + 1 < settings.remote.size(); ++i) {
            if (settings.remote[i] == "-l") {
                settings.port =
                    atoi(settings.remote[i + 1].c_str() + settings.remote[i + 1].rfind(':') + 1);
            }
        }
        timeStart(settings);
    } else {
        return usage();
    }
    return 0;
}
