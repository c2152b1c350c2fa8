// k47c1-remote tried as strangers on its network would, from other loopback addresses
// (127.0.0.2 and up) against 127.0.0.1 alone: whatever they do without the token, the
// owner's command is carried out within 5 s meanwhile, the remote's resident size and the
// kernel's send queues for its connections stay under 16 MB each, and no byte in the
// shared files brings it down.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "remote_harness.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr long residentBoundKiB = 16 * 1024;
constexpr long sendQueueBoundKiB = 16 * 1024;
// AddressSanitizer keeps what is freed for a while, and more beside: no bound holds there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentSizeMeans = false;
#else
constexpr bool residentSizeMeans = true;
#endif
// The sanitizers' build, unoptimized and checking every access, answers each stranger many
// times slower, and the owner waits its turn behind them: there the bound tells an owner held
// up only from one kept out for as long as the strangers go on.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto ownerBound = std::chrono::seconds(15);
#else
constexpr auto ownerBound = std::chrono::seconds(5);
#endif

// The n-th stranger's address: 127.0.1.2, 127.0.1.3, ... 127.0.2.2, ...
std::string strangerAddress(int n) {
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
}

// Sends request from local and reads the answer until the remote closes; its status, or
// -1 when there was none within 10 s.
int exchange(const std::string& local, int port, const std::string& request,
             std::string* answer = nullptr) {
    ExchangeOptions options;
    options.from = local;
    std::string received = exchangeHttp(port, request, options);
    if (answer) *answer = received;
    return httpStatus(received);
}

std::string loginRequest(const std::string& token) {
    std::string body = json{{"token", token}}.dump();
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Strangers that each keep a connection open and talk on it as the flood says, opening a
// new one whenever the remote closes theirs; what the remote answered is counted.
struct Flood {
    const char* name;
    int connections;
    int addresses;           // spread over this many stranger addresses
    std::string opening;     // sent once a connection is open
    std::string repeated;    // then again and again ("%" becomes a running number)
    int repeatEveryMs;       // 0: as fast as the remote takes it; -1: never
    const char* mustAnswer;  // each connection is answered with this status line part
                             // and closed within closeWithinMs ("": not looked at)
    int closeWithinMs;
    bool reads = true;  // false: never reads what the remote sends
};

// What the kernel holds to send on the connections of the server on port, in KiB, as
// ss -tm shows it; -1 when ss cannot tell.
long sendQueueKiB(int port) {
    std::string command = "ss -tmnH state all 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string output;
    if (finishPipe(pipe, output) != 0) return -1;
    long bytes = 0;
    for (size_t at = output.find("skmem:("); at != std::string::npos;
         at = output.find("skmem:(", at + 1)) {
        size_t queued = output.find(",w", at);
        if (queued != std::string::npos) bytes += atol(output.c_str() + queued + 2);
    }
    return bytes / 1024;
}

struct FloodResult {
    int opened = 0;
    int answeredAndClosed = 0;  // with mustAnswer, within closeWithinMs of its opening
    int closed = 0;
};

void runFlood(const Flood& flood, int port, const std::atomic<bool>& stop, FloodResult& result) {
    struct Stranger {
        int fd = -1;
        std::string address;
        Clock::time_point opened;
        Clock::time_point nextSend;
        std::string received;
        int sent = 0;
    };
    std::vector<Stranger> strangers(size_t(flood.connections));
    auto open = [&](Stranger& stranger) {
        stranger.fd = connectFrom(stranger.address, port);
        stranger.opened = Clock::now();
        stranger.nextSend = stranger.opened;
        stranger.received.clear();
        if (stranger.fd < 0) return;
        ++result.opened;
        send(stranger.fd, flood.opening.data(), flood.opening.size(), MSG_NOSIGNAL);
    };
    for (size_t i = 0; i < strangers.size(); ++i) {
        strangers[i].address = strangerAddress(int(i) % flood.addresses);
        open(strangers[i]);
    }
    char buffer[4096];
    while (!stop) {
        std::vector<pollfd> ready;
        for (const Stranger& stranger : strangers) {
            short events = flood.reads ? POLLIN : 0;
            if (flood.repeatEveryMs == 0) events |= POLLOUT;
            ready.push_back({stranger.fd, events, 0});
        }
        poll(ready.data(), ready.size(), 20);
        Clock::time_point now = Clock::now();
        for (size_t i = 0; i < strangers.size(); ++i) {
            Stranger& stranger = strangers[i];
            if (stranger.fd < 0) {
                open(stranger);
                continue;
            }
            bool gone = false;
            if (flood.reads && (ready[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t count = recv(stranger.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count > 0) stranger.received.append(buffer, size_t(count));
                gone = count == 0 || (count < 0 && errno != EAGAIN);
            }
            bool due = flood.repeatEveryMs == 0
                           ? (ready[i].revents & POLLOUT) != 0
                           : flood.repeatEveryMs > 0 && now >= stranger.nextSend;
            if (!gone && due && !flood.repeated.empty()) {
                // As fast as it goes: many at a time.
                std::string text;
                for (int k = 0; k < (flood.repeatEveryMs == 0 ? 256 : 1); ++k) {
                    std::string one = flood.repeated;
                    size_t mark = one.find('%');
                    if (mark != std::string::npos) {
                        char number[16];
                        snprintf(number, sizeof number, "%07d", stranger.sent++ % 10000000);
                        one.replace(mark, 1, number);
                    }
                    text += one;
                }
                if (send(stranger.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    gone = true;
                }
                stranger.nextSend = now + std::chrono::milliseconds(flood.repeatEveryMs);
            }
            if (!gone) continue;
            ++result.closed;
            bool inTime = now - stranger.opened <= std::chrono::milliseconds(flood.closeWithinMs);
            if (*flood.mustAnswer != '\0' && inTime &&
                stranger.received.find(flood.mustAnswer) != std::string::npos) {
                ++result.answeredAndClosed;
            }
            close(stranger.fd);
            stranger.fd = -1;
        }
    }
    for (Stranger& stranger : strangers) {
        if (stranger.fd >= 0) close(stranger.fd);
    }
}

class RemoteAttackTest : public testing::Test {
  protected:
    void SetUp() override {
        system_ = std::make_unique<RemoteSystem>();
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }
    RemoteSystem& sys() { return *system_; }

    // Sends the owner's command from 127.0.0.1 and waits until it is done; how long it took
    // from the request to the controller's end of it, when the controller wrote
    // K47_CommandFree.bmp anew: not how long the state then took to come through the strangers.
    std::chrono::nanoseconds carryOutOwnersCommand(int headlight) {
        const auto start = std::chrono::system_clock::now();
        auto client = sys().client();
        client->set_connection_timeout(10, 0);
        auto result = client->Post("/api/commands", sys().bearer(),
                                   json{{"headlight", headlight}}.dump(), "application/json");
        if (!result || result->status != 202) {
            ADD_FAILURE() << "the owner's command was not taken: "
                          << (result ? result->status : -1);
            return std::chrono::nanoseconds::max();
        }
        uint64_t id = json::parse(result->body)["id"];
        bool done = sys().waitForState(
            [&](const json& state) {
                for (const json& entry : state["history"]) {
                    if (entry["id"] == id) return entry["state"] == "done";
                }
                return false;
            },
            std::chrono::seconds(20));
        struct stat picture;
        if (!done ||
            stat((sys().controller().workDir() + "/K47_CommandFree.bmp").c_str(), &picture) != 0) {
            return std::chrono::nanoseconds::max();
        }
        const std::chrono::system_clock::time_point written(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(picture.st_mtim.tv_sec) +
                std::chrono::nanoseconds(picture.st_mtim.tv_nsec)));
        return written - start;
    }

  private:
    std::unique_ptr<RemoteSystem> system_;
};

const std::string headOf(const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
}

TEST_F(RemoteAttackTest, StrangersNeitherHoldTheOwnerUpNorRunItOutOfMemory) {
    const Flood floods[] = {
        {"a header line every 2 s", 64, 4, headOf("/api/state"), "X-Slow: %\r\n", 2000, "", 0},
        {"300 connections that send nothing", 300, 10, "", "", -1, "", 0},
        {"header lines without end", 8, 8, headOf("/"), "X-H%: a\r\n", 0, " 431 ", 2000},
        {"event streams without credentials", 16, 1,
         headOf("/api/events") + "Accept: text/event-stream\r\n\r\n", "", -1, " 401 ", 1000},
        // Answers pile up for clients that never read them, as many as the bound in all.
        {"pipelined sign-in help, never read", 992, 31, "", headOf("/api/sign-in") + "\r\n", 0, "",
         0, false},
        {"pipelined page script, never read", 992, 31, "", headOf("/remote.js") + "\r\n", 0, "", 0,
         false},
    };
    // Meanwhile a head that comes a byte at a time is cut once 10 s are over. Its own thread
    // sees the cut when it comes, whatever the owner waits for meanwhile.
    int slow = connectFrom(strangerAddress(100), sys().port());
    ASSERT_GE(slow, 0);
    const std::string slowHead = headOf("/") + "X-Drip: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const Clock::time_point slowOpened = Clock::now();
    Clock::duration slowClosedAfter = Clock::duration::zero();
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        for (size_t sent = 0; dripping && Clock::now() - slowOpened < std::chrono::seconds(20);) {
            pollfd ready{slow, POLLIN, 0};
            char buffer[512];
            bool cut =
                poll(&ready, 1, 100) == 1 && ((ready.revents & (POLLHUP | POLLERR)) != 0 ||
                                              recv(slow, buffer, sizeof buffer, MSG_DONTWAIT) == 0);
            if (!cut && sent < slowHead.size()) {
                cut = send(slow, &slowHead[sent++], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
            }
            if (cut) {
                slowClosedAfter = Clock::now() - slowOpened;
                return;
            }
        }
    });
    struct Joined {
        std::atomic<bool>& running;
        std::thread& thread;
        ~Joined() {
            running = false;
            if (thread.joinable()) thread.join();
        }
    } dripJoined{dripping, drip};

    int headlight = 0;
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        std::atomic<bool> stop{false};
        FloodResult result;
        std::thread strangers([&] { runFlood(flood, sys().port(), stop, result); });
        std::atomic<long> peakKiB{0};
        std::atomic<long> peakQueuedKiB{0};
        std::atomic<bool> flooding{true};
        std::thread meter([&] {
            for (int round = 0; flooding; ++round) {
                peakKiB = std::max(peakKiB.load(), residentKiB(sys().remote().pid()));
                if (round % 4 == 0) {
                    peakQueuedKiB = std::max(peakQueuedKiB.load(), sendQueueKiB(sys().port()));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::chrono::nanoseconds took = carryOutOwnersCommand(++headlight % 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop = true;
        strangers.join();
        flooding = false;
        meter.join();

        EXPECT_LT(took, ownerBound)
            << "the owner's command took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, or was not carried out";
        if (residentSizeMeans) {
            EXPECT_LT(peakKiB.load(), residentBoundKiB);
        }
        EXPECT_LT(peakQueuedKiB.load(), sendQueueBoundKiB);
        EXPECT_GE(result.opened, flood.connections);
        if (*flood.mustAnswer != '\0') {
            // Every connection that ended was answered and closed in time.
            EXPECT_GT(result.closed, 0);
            EXPECT_EQ(result.answeredAndClosed, result.closed);
        }
        ASSERT_TRUE(sys().remote().running()) << sys().remoteOutput();
    }
    // What the floods took is given back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (residentSizeMeans) {
        EXPECT_LT(residentKiB(sys().remote().pid()), residentBoundKiB);
    }

    drip.join();
    close(slow);
    EXPECT_GT(slowClosedAfter, std::chrono::seconds(9));
    EXPECT_LT(slowClosedAfter, std::chrono::seconds(13));
}

TEST_F(RemoteAttackTest, WrongTokensFrom1024AddressesLockNobodyElseOut) {
    int wrong = 0;
    for (int n = 0; n < 1024; ++n) {
        wrong +=
            exchange(strangerAddress(n), sys().port(), loginRequest("guess-guess-guess-1")) == 401;
    }
    EXPECT_EQ(wrong, 1024);
    // The owner, who never failed, signs in and drives at once; so would any other host.
    EXPECT_EQ(exchange("127.0.0.1", sys().port(), loginRequest(sys().token())), 204);
    EXPECT_EQ(exchange(strangerAddress(2000), sys().port(), loginRequest(sys().token())), 204);
    auto state = sys().client()->Get("/api/state", sys().bearer());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_LT(carryOutOwnersCommand(3), ownerBound);
    // Whoever guessed is remembered, the first and the last: once its first wait is over,
    // its next wrong guess makes it wait 2 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int n : {0, 1023}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(exchange(strangerAddress(n), sys().port(), loginRequest("guess-guess-guess-2")),
                  401);
        std::string answer;
        EXPECT_EQ(exchange(strangerAddress(n), sys().port(), loginRequest(sys().token()), &answer),
                  429);
        EXPECT_NE(answer.find("Retry-After: 2\r\n"), std::string::npos) << answer;
    }
    // The guesses are told of once, and counted from then on: the output stays small.
    EXPECT_EQ(countOf(sys().remoteOutput(), "wrong token"), 1) << sys().remoteOutput();
}

// Opens an event stream from local with the owner's bearer token; the connection, with
// the answer's head read, or -1.
int openStream(const std::string& local, int port, const std::string& token, std::string& head) {
    int fd = connectFrom(local, port);
    if (fd < 0) return -1;
    std::string request = headOf("/api/events") + "Accept: text/event-stream\r\n" +
                          "Authorization: Bearer " + token + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    head.clear();
    char buffer[4096];
    pollfd ready = {fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && poll(&ready, 1, 5000) == 1) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        head.append(buffer, size_t(count));
    }
    return fd;
}

TEST_F(RemoteAttackTest, ServesAClassroomOfViewersAndReleasesAStreamWhoseClientHasGone) {
    const int viewers = 50;
    std::vector<int> streams;
    std::string head;
    for (int n = 0; n < viewers; ++n) {
        int fd = openStream(strangerAddress(n), sys().port(), sys().token(), head);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << n << ": " << head;
        streams.push_back(fd);
    }
    // Each viewer sees the owner's command, and the owner is not held up by them.
    EXPECT_LT(carryOutOwnersCommand(4), ownerBound);
    for (int fd : streams) {
        std::string seen;
        char buffer[16384];
        pollfd ready = {fd, POLLIN, 0};
        Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        while (seen.find("Set headlight to 4") == std::string::npos && Clock::now() < until &&
               poll(&ready, 1, 1000) == 1) {
            ssize_t count = recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            seen.append(buffer, size_t(count));
            // Only the newest message matters.
            if (seen.size() > 65536) seen.erase(0, seen.size() - 16384);
        }
        ASSERT_NE(seen.find("Set headlight to 4"), std::string::npos) << seen.substr(0, 3000);
    }
    // Beyond the limit a stream is refused and closed at once.
    for (int n = viewers; n < 64; ++n) {
        streams.push_back(openStream(strangerAddress(n), sys().port(), sys().token(), head));
    }
    std::string refused;
    EXPECT_EQ(
        exchange(strangerAddress(64), sys().port(),
                 headOf("/api/events") + "Authorization: Bearer " + sys().token() + "\r\n\r\n",
                 &refused),
        503)
        << refused;
    // A reload: the viewer that has gone makes room at once.
    close(streams.back());
    streams.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int again = openStream(strangerAddress(63), sys().port(), sys().token(), head);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    close(again);
    for (int fd : streams) close(fd);
}

// The owner's own viewers, all from one address (a proxy, a tunnel, a NAT), never lock the
// owner out: the bound per address is for strangers. Beyond the bound of live views a
// stream is told why, with a status line.
TEST_F(RemoteAttackTest, TheOwnersViewersFromOneAddressNeverLockTheOwnerOut) {
    std::vector<int> streams;
    std::string head;
    for (int n = 0; n < 64; ++n) {
        int fd = openStream("127.0.0.1", sys().port(), sys().token(), head);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << n << ": " << head;
        streams.push_back(fd);
    }
    EXPECT_LT(carryOutOwnersCommand(2), ownerBound);
    int refused = openStream("127.0.0.1", sys().port(), sys().token(), head);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 503"), 0) << head;
    EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
    close(refused);
    for (int fd : streams) close(fd);
}

// Behind a proxy that the remote is told to trust, each client counts by the address that
// the proxy names: a stranger guessing through it makes only itself wait, and a name that
// a stranger gives itself without the proxy means nothing.
TEST(RemoteProxyTest, AStrangerGuessingThroughTheProxyMakesOnlyItselfWait) {
    RemoteSystemOptions options;
    options.withController = false;
    options.remoteArguments = {"--trusted-proxy", "127.0.0.3"};
    RemoteSystem sys(options);
    ASSERT_TRUE(sys.start()) << sys.remoteOutput();
    auto through = [&](const char* client, const std::string& token) {
        std::string request = loginRequest(token);
        request.insert(request.find("\r\n") + 2,
                       std::string("X-Forwarded-For: ") + client + "\r\n");
        return exchange("127.0.0.3", sys.port(), request);
    };
    EXPECT_EQ(through("10.0.0.66", "guess-guess-guess-1"), 401);
    EXPECT_EQ(through("10.0.0.66", "guess-guess-guess-2"), 429);
    EXPECT_EQ(through("10.0.0.66", sys.token()), 429) << "the guesser's wait was not kept";
    EXPECT_EQ(through("10.0.0.1", sys.token()), 204) << "the owner waits for the stranger";
    // Not through the proxy: its own address counts, whatever it claims.
    std::string claim = loginRequest("guess-guess-guess-3");
    claim.insert(claim.find("\r\n") + 2, "X-Forwarded-For: 10.0.0.1\r\n");
    EXPECT_EQ(exchange("127.0.0.4", sys.port(), claim), 401);
    EXPECT_EQ(through("10.0.0.1", sys.token()), 204);
    EXPECT_EQ(exchange("127.0.0.4", sys.port(), loginRequest(sys.token())), 429);
}

// Bytes that are not UTF-8 in a command line (which the controller echoes into its log)
// and in Battery.txt are shown replaced, or not at all; the remote answers and streams on.
TEST(RemoteForeignBytesTest, ShowsWhatIsNotUtf8ReplacedAndServesOn) {
    struct Case {
        const char* name;
        bool withController;  // without, Battery.txt stays as the test wrote it
        std::function<void(RemoteSystem&)> write;
        std::function<bool(const json&)> shown;
        const char* streamed;  // in the event stream, as it is shown
    };
    const Case cases[] = {
        {"a command line in the log", true,
         [](RemoteSystem& system) { system.controller().dropCommand("Vorw\xe4rts"); },
         [](const json& state) {
             return state["log"].dump().find("Vorw\xef\xbf\xbdrts") != std::string::npos;
         },
         "Vorw\xef\xbf\xbdrts"},
        {"Battery.txt", false,
         [](RemoteSystem& system) {
             writeFile(system.controller().path("Battery.txt"), "Battery = 61\xff/435\n");
         },
         [](const json& state) { return state["battery"].is_null(); }, "\"battery\":null"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RemoteSystemOptions options;
        options.withController = testCase.withController;
        RemoteSystem system(options);
        ASSERT_TRUE(system.start()) << system.remoteOutput();
        writeFile(system.controller().path("Battery.txt"), "Battery = 612/435\n");
        ASSERT_TRUE(
            system.waitForState([](const json& state) { return !state["battery"].is_null(); }));
        testCase.write(system);
        ASSERT_TRUE(system.waitForState(testCase.shown)) << system.state().dump();

        std::string head;
        int stream = openStream("127.0.0.1", system.port(), system.token(), head);
        ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
        std::string seen = head;
        char buffer[16384];
        pollfd ready = {stream, POLLIN, 0};
        while (seen.find(testCase.streamed) == std::string::npos && poll(&ready, 1, 5000) == 1) {
            ssize_t count = recv(stream, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            seen.append(buffer, size_t(count));
        }
        close(stream);
        EXPECT_NE(seen.find(testCase.streamed), std::string::npos) << seen;
        auto page = system.client()->Get("/");
        EXPECT_TRUE(page && page->status == 200);
        EXPECT_TRUE(system.remote().running()) << system.remoteOutput();
    }
}

}  // namespace
