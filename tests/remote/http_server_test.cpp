// The remote's HTTP server on its own, with handlers that answer every request: how strictly
// it reads requests, beside a plain Node.js server; its bounds for connections that are
// signed in, that come through a proxy or that read slowly; and events of a connection that
// has gone, which must not reach the one that took its descriptor.
#include "http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A server on a port of its own, serving on a thread of its own until the end of the test.
class ServerUnderTest {
  public:
    ServerUnderTest(remote::ServerLimits limits, remote::ServerHooks hooks)
        : server_(limits, hooks) {
        port_ = server_.listen("127.0.0.1", 0);
        if (port_ > 0) serving_ = std::thread([this] { server_.run(); });
    }
    ~ServerUnderTest() {
        server_.stop();
        if (serving_.joinable()) serving_.join();
    }
    int port() const { return port_; }
    remote::HttpServer& server() { return server_; }

  private:
    remote::HttpServer server_;
    int port_ = -1;
    std::thread serving_;
};

// Handlers that let every request in and answer it 200 "seen".
remote::ServerHooks answeringHooks() {
    remote::ServerHooks hooks;
    hooks.check = [](const remote::Request&, remote::Response&) { return false; };
    hooks.handle = [](const remote::Request&, remote::Response& res) {
        res.set_content("seen", "text/plain");
    };
    return hooks;
}

// What a server made of raw bytes sent on one connection, which then says it has no more.
struct Reading {
    int seen = 0;          // requests answered 200
    bool refused = false;  // an answer other than 200 (or 100 Continue)
    std::string answer;
};

Reading readingOf(int port, const std::string& raw) {
    Reading reading;
    int fd = connectFrom("", port);
    if (fd < 0) return reading;
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && hasInput(fd, 1000)) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        reading.answer.append(buffer, size_t(count));
    }
    close(fd);
    for (size_t at = reading.answer.find("HTTP/1.1 "); at != std::string::npos;
         at = reading.answer.find("HTTP/1.1 ", at + 1)) {
        int status = atoi(reading.answer.c_str() + at + 9);
        if (status == 200) {
            ++reading.seen;
        } else if (status != 100) {
            reading.refused = true;
        }
    }
    return reading;
}

// Node.js's own server, started for the test, with its parser as Node.js has it by default.
class NodeServer {
  public:
    NodeServer() {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = std::string(K47_REMOTE_TEST_DIR) + "/reference_http_server.js";
        const char* argv[] = {"node", script.c_str(), nullptr};
        if (posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (pid_ > 0 && hasInput(out[0], 10000) && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        port_ = atoi(line.c_str());
    }
    ~NodeServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            if (!pollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                           std::chrono::seconds(5), std::chrono::milliseconds(20))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

const std::string host = "Host: 127.0.0.1\r\n";
const std::string get = "GET / HTTP/1.1\r\n" + host;
const std::string post = "POST / HTTP/1.1\r\n" + host;

struct ParserRow {
    const char* name;
    std::string raw;
    const char* stricterBecause;  // nullptr: both must read it alike
};

const ParserRow parserRows[] = {
    {"a plain request", get + "\r\n", nullptr},
    {"two in a row", get + "\r\n" + get + "\r\n", nullptr},
    {"a body by its length, then another", post + "Content-Length: 2\r\n\r\n{}" + get + "\r\n",
     nullptr},
    {"an empty line before the request", "\r\n" + get + "\r\n", nullptr},
    {"a good request, then a bad one", get + "\r\n" + get + "no colon here\r\n\r\n", nullptr},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", nullptr},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", nullptr},
    {"HTTP/1.0, then another", "GET / HTTP/1.0\r\n" + host + "\r\n" + get + "\r\n", nullptr},
    {"a target with a query", "GET /a?b=c&d HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with a fragment", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with quotes and braces", "GET /\"{a}|^` HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with a high byte", "GET /\xe9 HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with a tab", "GET /\ta HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with a control byte", "GET /\x01 HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with DEL", "GET /\x7f HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a target with a NUL", std::string("GET /\0 HTTP/1.1\r\n", 17) + host + "\r\n", nullptr},
    {"a target with an LF", "GET /\na HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"an unknown method", "FETCH / HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"an 8000-byte method", std::string(8000, 'G') + " / HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a known method beyond GET", "PATCH / HTTP/1.1\r\n" + host + "\r\n", nullptr},
    {"a blank after the version", "GET / HTTP/1.1 \r\n" + host + "\r\n", nullptr},
    {"a lower-case version", "GET / http/1.1\r\n" + host + "\r\n", nullptr},
    {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + "\r\n", nullptr},
    {"a field without a value", get + "X-A:\r\n\r\n", nullptr},
    {"a value with a tab and a high byte", get + "X-A: a\tb\xe9\r\n\r\n", nullptr},
    {"a value with blanks at its end", get + "X-A: a  \r\n\r\n", nullptr},
    {"a value with a NUL", get + std::string("X-A: a\0b\r\n", 10) + "\r\n", nullptr},
    {"a value with 0x01", get + "X-A: a\x01\r\n\r\n", nullptr},
    {"a value with DEL", get + "X-A: a\x7f\r\n\r\n", nullptr},
    {"a value with ESC", get + "X-A: a\x1b[1m\r\n\r\n", nullptr},
    {"a value with a bare CR", get + "X-A: a\rb\r\n\r\n", nullptr},
    {"a value with a bare LF", get + "X-A: a\nb\r\n\r\n", nullptr},
    {"a Host with a NUL",
     "GET / HTTP/1.1\r\n" + std::string("Host: 127.0.0.1\0.evil\r\n", 23) + "\r\n", nullptr},
    {"a folded value", get + "X-A: a\r\n b\r\n\r\n", nullptr},
    {"a blank before the colon", get + "X-A : a\r\n\r\n", nullptr},
    {"an empty name", get + ": a\r\n\r\n", nullptr},
    {"a name with a high byte", get + "X-\xe9: a\r\n\r\n", nullptr},
    {"a bare LF ends a field, then a length", get + "X-A: a\nContent-Length: 2\r\n\r\n{}", nullptr},
    {"a bare CR ends a field, then a length", get + "X-A: a\rContent-Length: 2\r\n\r\n{}", nullptr},
    {"a CR before the line's CR LF", get + "X-A:\r\r\nContent-Length: 2\r\n\r\n{}", nullptr},
    {"a request in bare LFs", "GET / HTTP/1.1\n" + std::string("Host: 127.0.0.1\n\n"), nullptr},
    {"a head that ends in CRs alone", get + "\r\r", nullptr},
    {"two equal Content-Lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
     nullptr},
    {"two Content-Lengths in one", post + "Content-Length: 2, 2\r\n\r\n{}", nullptr},
    {"an empty Content-Length", post + "Content-Length: \r\n\r\n", nullptr},
    {"a Content-Length with a sign", post + "Content-Length: +2\r\n\r\n{}", nullptr},
    {"a Content-Length with a trailing tab", post + "Content-Length: 2\t\r\n\r\n{}", nullptr},
    {"a Content-Length with a trailing blank", post + "Content-Length: 2 \r\n\r\n{}", nullptr},
    {"a Content-Length after a tab", post + "Content-Length:\t2\r\n\r\n{}", nullptr},
    {"a Content-Length with a leading zero", post + "Content-Length: 02\r\n\r\n{}", nullptr},
    {"a Content-Length beyond any number",
     post + "Content-Length: 99999999999999999999999\r\n\r\n{}", nullptr},
    {"Connection: close, then another", get + "Connection: close\r\n\r\n" + get + "\r\n", nullptr},
    {"Connection: keep-alive, close, then another",
     get + "Connection: keep-alive, close\r\n\r\n" + get + "\r\n", nullptr},
    {"Connection: close with an empty element after it, then another",
     get + "Connection: close,\r\n\r\n" + get + "\r\n", nullptr},
    {"Connection with empty elements among its options, then another",
     get + "Connection: keep-alive, , TE\r\n\r\n" + get + "\r\n", nullptr},
    {"an empty Connection, then another", get + "Connection:\r\n\r\n" + get + "\r\n", nullptr},
    {"an Upgrade, then a request",
     get + "Upgrade: websocket\r\nConnection: upgrade\r\n\r\n" + get + "\r\n", nullptr},
    {"Upgrade without Connection: upgrade, then a request",
     get + "Upgrade: websocket\r\n\r\n" + get + "\r\n", nullptr},
    {"Connection: upgrade without Upgrade, then a request",
     get + "Connection: upgrade\r\n\r\n" + get + "\r\n", nullptr},
    {"100-continue from HTTP/1.0",
     "POST / HTTP/1.0\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", nullptr},
    {"two Hosts", get + "Host: 127.0.0.2\r\n\r\n", "a request names one host, or two are refused"},
    {"an absolute-form target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n",
     "no proxy here: targets are paths"},
    {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", "no proxy here: targets are paths"},
    {"two blanks after the method", "GET  / HTTP/1.1\r\n" + host + "\r\n",
     "a request line is three parts one blank apart"},
    {"HTTP/2.0 in a request line", "GET / HTTP/2.0\r\n" + host + "\r\n",
     "HTTP/1.0 and HTTP/1.1 only (505)"},
    {"HTTP/0.9 in a request line", "GET / HTTP/0.9\r\n" + host + "\r\n",
     "HTTP/1.0 and HTTP/1.1 only (505)"},
    {"Connection: a list with a stray character", get + "Connection: keep-alive, @\r\n\r\n",
     "Connection is read as a list of options, and what is none could be read two ways"},
    {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     "a body comes with its length, so that its bound is checked first (411)"},
};

// Every row as Node.js reads it, or, where listed, refused for the reason given.
TEST(HttpServerParserTest, ReadsRequestsAsAStrictParserDoes) {
    NodeServer node;
    if (node.port() <= 0) GTEST_SKIP() << "node did not start";
    ServerUnderTest ours(remote::ServerLimits(), answeringHooks());
    ASSERT_GT(ours.port(), 0);
    for (const ParserRow& row : parserRows) {
        SCOPED_TRACE(row.name);
        Reading theirs = readingOf(node.port(), row.raw);
        Reading mine = readingOf(ours.port(), row.raw);
        if (row.stricterBecause == nullptr) {
            EXPECT_EQ(mine.seen, theirs.seen) << mine.answer << "\n--- Node.js:\n" << theirs.answer;
            EXPECT_EQ(mine.refused, theirs.refused) << mine.answer << "\n--- Node.js:\n"
                                                    << theirs.answer;
        } else {
            EXPECT_TRUE(mine.refused) << row.stricterBecause << "\n" << mine.answer;
            EXPECT_EQ(mine.seen, 0) << row.stricterBecause << "\n" << mine.answer;
        }
    }
}

// Sends text on fd.
void sendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

std::string bodyOf(const std::string& answer) {
    size_t headEnd = answer.find("\r\n\r\n");
    return headEnd == std::string::npos ? "(" + answer + ")" : answer.substr(headEnd + 4);
}

// Each request is answered by its own head: a refusal after HEAD has its body, and only an
// HTTP/1.1 client is told to go on with its body.
TEST(HttpServerTest, AnswersEachRequestAsItsOwnHeadAsks) {
    ServerUnderTest ours(remote::ServerLimits(), answeringHooks());
    ASSERT_GT(ours.port(), 0);
    {
        SCOPED_TRACE("a refusal after HEAD");
        int fd = connectFrom("", ours.port());
        ASSERT_GE(fd, 0);
        sendText(fd, "HEAD / HTTP/1.1\r\n" + host + "\r\n" + get + "no colon here\r\n\r\n");
        std::string both;
        char buffer[4096];
        ssize_t count;
        while (hasInput(fd, 5000) && (count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            both.append(buffer, size_t(count));
        }
        close(fd);
        // The head alone, then the refusal whole.
        size_t refusal = both.find("HTTP/1.1 400 ");
        ASSERT_NE(refusal, std::string::npos) << both;
        EXPECT_EQ(httpStatus(both), 200) << both;
        EXPECT_EQ(both.find("\r\n\r\n") + 4, refusal) << both;
        EXPECT_EQ(bodyOf(both.substr(refusal)), "{\"error\":\"malformed header field\"}") << both;
    }
    const struct {
        const char* version;
        bool toldToGoOn;
    } waiters[] = {{"HTTP/1.1", true}, {"HTTP/1.0", false}};
    for (const auto& waiter : waiters) {
        SCOPED_TRACE(waiter.version);
        int fd = connectFrom("", ours.port());
        ASSERT_GE(fd, 0);
        sendText(fd, std::string("POST / ") + waiter.version + "\r\n" + host +
                         "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        std::string first;
        if (hasInput(fd, waiter.toldToGoOn ? 5000 : 500)) {
            char buffer[256];
            ssize_t count = recv(fd, buffer, sizeof buffer, 0);
            if (count > 0) first.assign(buffer, size_t(count));
        }
        sendText(fd, "{}");
        std::string answer = readHttpAnswer(fd, 5000);
        close(fd);
        EXPECT_EQ(first == "HTTP/1.1 100 Continue\r\n\r\n", waiter.toldToGoOn) << first;
        EXPECT_EQ(bodyOf(answer), "seen") << answer;
    }
}

// Handlers that answer every request, and hold the server on /hold until released: what
// clients do meanwhile lines up as events for the server's next look.
class HeldServer {
  public:
    explicit HeldServer(remote::ServerLimits limits) : ours_(limits, hooks()) {}
    ~HeldServer() { release(); }
    int port() const { return ours_.port(); }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    remote::ServerHooks hooks() {
        remote::ServerHooks hooks = answeringHooks();
        hooks.handle = [this](const remote::Request& req, remote::Response& res) {
            if (req.path == "/hold") {
                std::unique_lock<std::mutex> hold(lock_);
                held_ = true;
                changed_.notify_all();
                changed_.wait_for(hold, std::chrono::seconds(10), [this] { return released_; });
            }
            res.set_content("seen " + req.path, "text/plain");
        };
        return hooks;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    ServerUnderTest ours_;
};

// A connection that has answered a request and is kept open.
int keptConnection(const std::string& from, int port, const std::string& extra = "") {
    int fd = connectFrom(from, port);
    if (fd < 0) return -1;
    std::string request = get + extra + "\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = readHttpAnswer(fd, 5000);
    if (httpStatus(answer) != 200) {
        close(fd);
        return -1;
    }
    return fd;
}

// A stranger at its bound opens one more connection and resets its oldest while the owner
// opens one: the oldest gives way to the new one, the owner's may get its descriptor, and
// the reset, already fetched for the old connection, must not end the owner's.
TEST(HttpServerTest, AnEventOfAConnectionThatHasGoneNeverEndsTheNextOne) {
    remote::ServerLimits limits;
    limits.maxPerAddress = 3;
    HeldServer held(limits);
    ASSERT_GT(held.port(), 0);
    std::vector<int> strangers;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(keptConnection("127.0.0.2", held.port()));
        ASSERT_GE(strangers.back(), 0);
    }
    int holding = connectFrom("", held.port());
    ASSERT_GE(holding, 0);
    sendText(holding, "GET /hold HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(held.waitUntilHeld());
    int another = connectFrom("127.0.0.2", held.port());
    ASSERT_GE(another, 0);
    linger reset = {1, 0};
    setsockopt(strangers[0], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(strangers[0]);
    int owner = connectFrom("127.0.0.1", held.port());
    ASSERT_GE(owner, 0);
    sendText(owner, "GET /fresh HTTP/1.1\r\n" + host + "\r\n");
    held.release();
    std::string answer = readHttpAnswer(owner, 5000);
    EXPECT_EQ(bodyOf(answer), "seen /fresh") << answer;
    EXPECT_EQ(bodyOf(readHttpAnswer(holding, 5000)), "seen /hold");
    for (int fd : {holding, another, owner, strangers[1], strangers[2]}) close(fd);
}

// A large answer that a handler made (a replay's page) goes out from where it is, after its
// head: whole, with its length, on a connection that then serves its next requests, and
// HEAD gets its head alone.
TEST(HttpServerTest, SendsAMadeLargeAnswerWholeAndServesOn) {
    std::string made;
    for (size_t i = 0; made.size() < 3 * 1024 * 1024 + 7; ++i) made += std::to_string(i) + ",";
    remote::ServerHooks hooks = answeringHooks();
    hooks.handle = [&made](const remote::Request& req, remote::Response& res) {
        res.set_content(req.path == "/large" ? made : "seen", "text/plain");
    };
    ServerUnderTest ours(remote::ServerLimits(), hooks);
    ASSERT_GT(ours.port(), 0);
    int fd = connectFrom("", ours.port());
    ASSERT_GE(fd, 0);
    const struct {
        const char* request;
        size_t bodySize;
    } exchanges[] = {
        {"GET /large", made.size()}, {"HEAD /large", 0}, {"GET /large", made.size()}, {"GET /", 4}};
    for (const auto& exchange : exchanges) {
        SCOPED_TRACE(exchange.request);
        sendText(fd, std::string(exchange.request) + " HTTP/1.1\r\n" + host + "\r\n");
        std::string answer;
        char buffer[64 * 1024];
        size_t headEnd = std::string::npos;
        while ((headEnd == std::string::npos || answer.size() < headEnd + 4 + exchange.bodySize) &&
               hasInput(fd, 10000)) {
            ssize_t count = recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            answer.append(buffer, size_t(count));
            headEnd = answer.find("\r\n\r\n");
        }
        ASSERT_NE(headEnd, std::string::npos) << answer.substr(0, 200);
        EXPECT_EQ(httpStatus(answer), 200);
        const std::string length =
            std::to_string(std::string(exchange.request) == "GET /" ? 4 : made.size());
        EXPECT_NE(answer.find("Content-Length: " + length + "\r\n"), std::string::npos)
            << answer.substr(0, headEnd);
        const std::string body = answer.substr(headEnd + 4);
        EXPECT_EQ(body.size(), exchange.bodySize);
        if (exchange.bodySize == made.size()) {
            EXPECT_TRUE(body == made);
        }
    }
    EXPECT_FALSE(hasInput(fd, 200)) << "nothing more than was asked for";
    close(fd);
}

// A large answer taken slowly, a little at a time, is sent whole however long it takes; a
// client that stops taking it is let go once the write deadline has passed since its last
// byte.
TEST(HttpServerTest, SendsALargeAnswerToASlowReaderAndLetsGoOfOneThatStops) {
    static const std::string large(512 * 1024, 'x');
    remote::ServerLimits limits;
    limits.writeDeadline = std::chrono::milliseconds(1000);
    remote::ServerHooks hooks = answeringHooks();
    hooks.handle = [](const remote::Request&, remote::Response& res) {
        res.set_static_content(large.data(), large.size(), "text/plain");
    };
    ServerUnderTest ours(limits, hooks);
    ASSERT_GT(ours.port(), 0);
    for (bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "a reader that stops" : "a slow reader");
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 32 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(ours.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sendText(fd, get + "\r\n");
        size_t received = 0;
        bool ended = false;
        char buffer[8 * 1024];
        Clock::time_point start = Clock::now();
        // 8 KiB each 50 ms: well over the deadline in all, never near it between bytes.
        while (!ended && received <= large.size() &&
               Clock::now() - start < std::chrono::seconds(60)) {
            if (stops && received > 64 * 1024) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN)) ended = true;
            if (count > 0) received += size_t(count);
        }
        if (!stops) {
            EXPECT_GT(Clock::now() - start, limits.writeDeadline * 2);
            EXPECT_GT(received, large.size()) << "cut after " << received << " bytes";
        } else {
            // Left unread past the deadline: what the kernel holds still comes, then the end.
            std::this_thread::sleep_for(limits.writeDeadline * 4);
            ssize_t count = 0;
            while (hasInput(fd, 5000) && (count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                received += size_t(count);
            }
            EXPECT_EQ(count, 0) << "not ended";
            EXPECT_LT(received, large.size());
        }
        close(fd);
    }
}

// A client that sends requests ahead and then says it has no more is sent its answer whole:
// closing with what it sent still unread would reset the connection and lose the part of
// the answer that the kernel has yet to send.
TEST(HttpServerTest, SendsTheWholeAnswerToAClientThatHasSaidItsLast) {
    static const std::string large(64 * 1024, 'x');
    remote::ServerHooks hooks = answeringHooks();
    hooks.handle = [](const remote::Request&, remote::Response& res) {
        res.set_static_content(large.data(), large.size(), "text/plain");
    };
    ServerUnderTest ours(remote::ServerLimits(), hooks);
    ASSERT_GT(ours.port(), 0);
    for (size_t ahead : {1, 100}) {
        SCOPED_TRACE(std::to_string(ahead) + " requests sent ahead");
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(ours.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string requests;
        for (size_t i = 0; i < ahead; ++i) requests += get + "\r\n";
        sendText(fd, requests);
        shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4 * 1024];
        ssize_t count = 0;
        // Slowly, so that the server has sent its last bytes before the client has them.
        Clock::time_point start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(60) && hasInput(fd, 10000) &&
               (count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, size_t(count));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(count, 0) << "ended by " << strerror(errno);
        size_t headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_GE(answer.size() - headEnd - 4, large.size());
        close(fd);
    }
}

// Handlers that take "Authorization: Bearer good" as credentials, and answer with the
// address that each request is counted by.
remote::ServerHooks signInHooks() {
    remote::ServerHooks hooks = answeringHooks();
    hooks.trusted = [](const remote::Request& req) {
        return req.get_header_value("Authorization") == "Bearer good";
    };
    hooks.handle = [](const remote::Request& req, remote::Response& res) {
        res.set_content(req.remote_addr, "text/plain");
    };
    return hooks;
}

// Signed-in connections from one address never count against its bound, and one that finds
// no room at all is told so, with a status line, rather than cut off.
TEST(HttpServerTest, LetsTheSignedInPastTheBoundPerAddressAndTellsTheRefusedWhy) {
    remote::ServerLimits limits;
    limits.maxPerAddress = 2;
    limits.maxConnections = 4;
    ServerUnderTest ours(limits, signInHooks());
    ASSERT_GT(ours.port(), 0);
    std::vector<int> signedIn;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        signedIn.push_back(
            keptConnection("127.0.0.1", ours.port(), "Authorization: Bearer good\r\n"));
        ASSERT_GE(signedIn.back(), 0);
    }
    // Every one is still served.
    for (int fd : signedIn) {
        sendText(fd, get + "\r\n");
        EXPECT_EQ(httpStatus(readHttpAnswer(fd, 5000)), 200);
    }
    ExchangeOptions options;
    options.waitMs = 5000;
    std::string refused = exchangeHttp(ours.port(), get + "\r\n", options);
    EXPECT_EQ(httpStatus(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    for (int fd : signedIn) close(fd);
}

// Through a trusted proxy, each request counts as the client that the proxy names last; a
// name that no proxy of ours gave means nothing.
TEST(HttpServerTest, TakesTheClientFromATrustedProxyAlone) {
    remote::ServerLimits limits;
    limits.maxPerAddress = 2;
    remote::ServerHooks hooks = signInHooks();
    hooks.trustedProxies = {"127.0.0.3"};
    ServerUnderTest ours(limits, hooks);
    ASSERT_GT(ours.port(), 0);
    const struct {
        const char* from;
        const char* forwardedFor;  // nullptr: none
        const char* countedAs;
    } rows[] = {
        {"127.0.0.3", "10.1.2.3", "10.1.2.3"},
        {"127.0.0.3", "10.9.9.9, 10.1.2.3", "10.1.2.3"},
        {"127.0.0.3", "10.1.2.3, 127.0.0.3", "10.1.2.3"},
        {"127.0.0.3", "::ffff:10.1.2.3", "10.1.2.3"},
        {"127.0.0.3", nullptr, "127.0.0.3"},
        {"127.0.0.3", "not an address, 10.1.2.3, junk", "127.0.0.3"},
        {"127.0.0.2", "10.1.2.3", "127.0.0.2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " for " + (row.forwardedFor ? row.forwardedFor : "-"));
        std::string extra =
            row.forwardedFor ? std::string("X-Forwarded-For: ") + row.forwardedFor + "\r\n" : "";
        ExchangeOptions options;
        options.from = row.from;
        options.waitMs = 5000;
        std::string answer =
            exchangeHttp(ours.port(), get + extra + "Connection: close\r\n\r\n", options);
        EXPECT_EQ(bodyOf(answer), row.countedAs) << answer;
    }
    // Three clients through the proxy, one connection each: none is over its bound.
    std::vector<int> proxied;
    for (const char* client : {"10.0.0.7", "10.0.0.8", "10.0.0.9"}) {
        proxied.push_back(keptConnection("127.0.0.3", ours.port(),
                                         std::string("X-Forwarded-For: ") + client + "\r\n"));
        ASSERT_GE(proxied.back(), 0);
    }
    for (int fd : proxied) {
        sendText(fd, get + "X-Forwarded-For: 10.0.0.7\r\n\r\n");
        EXPECT_EQ(bodyOf(readHttpAnswer(fd, 5000)), "10.0.0.7");
    }
    for (int fd : proxied) close(fd);
}

}  // namespace
