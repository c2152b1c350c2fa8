// The remote's HTTP/1.1 server: one thread that waits on every connection at once (epoll),
// so that an idle or slow client costs a few kilobytes and no thread. It reads each request
// head and body under bounds of its own (connections in all and per address, bytes and
// fields of a head, a deadline for a whole head, a body's length) and hands complete
// requests to the handlers. Event streams are connections it keeps and writes to on every
// change. A handler may leave its answer for later, to be made on another thread: its
// connection then waits, reading nothing more, until complete() hands the answer over.
// Requests and responses carry the member names that cpp-httplib gives them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace remote {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCaseLess>;

struct Request {
    std::string method;
    std::string target;  // as sent, with any query
    std::string path;    // the target without its query
    std::string version;
    Headers headers;
    std::string body;
    std::string remote_addr;  // the client's address, as text (from a trusted proxy: the
                              // address that proxy forwarded for)
    uint64_t contentLength = 0;
    uint64_t connection = 0;  // which connection asked, never the same twice, for complete()

    bool has_header(const std::string& key) const;
    std::string get_header_value(const std::string& key) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    bool eventStream = false;  // keep the connection open as a stream of events
    bool deferred = false;     // the answer comes later, through HttpServer::complete()
    bool frameStream = false;  // keep the connection open as a stream of the newest frames

    void set_header(const std::string& key, const std::string& value);
    void set_content(const std::string& content, const std::string& contentType);
    void set_content(const char* data, size_t size, const std::string& contentType);
    // Sends data, which must outlive the server, without a copy of its own.
    void set_static_content(const char* data, size_t size, const std::string& contentType);

    const char* staticBody = nullptr;  // in place of body, when set
    size_t staticSize = 0;
};

struct ServerLimits {
    size_t maxConnections = 1000;          // in all; fewer when the process may open fewer files
    size_t maxPerAddress = 32;             // from one IPv4 address or one IPv6 /64 that has
                                           // not shown valid credentials
    size_t maxRefusing = 32;               // refused at once, their status line on its way
    size_t maxHeadBytes = 16 * 1024;       // request line and header fields: 431 beyond
    size_t maxHeaderFields = 64;           // 431 beyond
    size_t maxBodyBytes = 4096;            // 413 beyond
    size_t maxEventStreams = 64;           // 503 beyond
    size_t maxStreamBacklog = 256 * 1024;  // unsent bytes of a stream before it is dropped
    std::chrono::milliseconds headDeadline{10000};   // a whole head, from the connection or
                                                     // the previous answer
    std::chrono::milliseconds trustedIdle{60000};    // between requests, once signed in
    std::chrono::milliseconds bodyDeadline{10000};   // the body, after its head
    std::chrono::milliseconds writeDeadline{10000};  // without a byte of an answer taken
    int sendBufferBytes = 4096;                      // a stranger's socket (the kernel doubles it)
    int trustedSendBufferBytes = 128 * 1024;         // once signed in, for downloads
    std::chrono::milliseconds streamKeepAlive{15000};
    size_t maxFrameStreams = 4;  // 503 beyond, saying why
    // The kernel's send buffer of a frame stream (it doubles it): a slow viewer is a frame
    // behind at most, never seconds.
    int frameSendBufferBytes = 16 * 1024;
};

// A frame for the frame streams: the newest replaces any that a viewer has not begun.
struct StreamFrame {
    std::shared_ptr<const std::string> data;
    uint64_t number = 0;  // a new number is a new frame
    std::chrono::steady_clock::time_point taken;
};

struct ServerHooks {
    // Looks at a request before its body is read; true when it answered (refused) itself.
    std::function<bool(const Request&, Response&)> check;
    // Answers a request that passed the check, body and all.
    std::function<void(const Request&, Response&)> handle;
    // True when the request carries valid credentials: its connection is then never
    // dropped to make room for others.
    std::function<bool(const Request&)> trusted;
    // The message a stream gets on a change (the text after "data: "), as its request may
    // see it, and whether that request may still see anything.
    std::function<std::string(const Request&)> streamMessage;
    std::function<bool(const Request&)> streamAllowed;
    Headers defaultHeaders;  // on every answer
    // Proxies whose X-Forwarded-For names the client, as addresses in text.
    std::vector<std::string> trustedProxies;
};

class HttpServer {
  public:
    HttpServer(ServerLimits limits, ServerHooks hooks);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on host:port (0: any free port); the port, or -1.
    int listen(const std::string& host, int port);
    // Serves until stop(); false when it could not.
    bool run();
    // May be called from any thread.
    void stop();
    // Sends every stream the new state; may be called from any thread.
    void announce();
    // Serves fd, a connected stream socket, as a connection from peer (an address in text).
    void adopt(int fd, const std::string& peer);
    // Serves what is ready within timeout, once; false once stopped or on failure.
    bool serveOnce(std::chrono::milliseconds timeout);
    // The answer that a handler deferred, for the request's connection; may be called from
    // any thread. Dropped when that connection has gone meanwhile.
    void complete(uint64_t connection, Response response);
    // The newest frame, for every frame stream that is not busy with the one before; may be
    // called from any thread.
    void publishFrame(StreamFrame frame);

  private:
    struct Connection;
    using Clock = std::chrono::steady_clock;

    void acceptAll();
    void addConnection(int fd, const std::string& peer, Clock::time_point now);
    Connection& keepConnection(int fd, const std::string& peer, Clock::time_point now);
    void refuseAtOnce(int fd, const std::string& peer, Clock::time_point now);
    void regroup(Connection& connection, const std::string& address);
    void onReadable(Connection& connection);
    void onWritable(Connection& connection);
    void processInput(Connection& connection);
    bool parseHead(Connection& connection, size_t headEnd);
    void finishRequest(Connection& connection);
    void answerHandled(Connection& connection, Response& response);
    void deliverCompleted();
    // Takes a large body from response.
    void answer(Connection& connection, Response& response, bool close);
    void refuse(Connection& connection, int status, const std::string& message);
    void flush(Connection& connection);
    void watch(Connection& connection);
    void closeConnection(uint64_t id);
    bool makeRoomFor(const std::string& group, uint64_t except);
    void uncount(Connection& connection);
    void broadcast(bool keepAliveOnly);
    void sendFrames();
    bool takeNewestFrame(Connection& connection);
    void sweep();
    void logFailure(const std::string& what);
    std::string serialize(const Response& response, bool headOnly, bool close, bool stream);
    bool isTrustedProxy(const std::string& address) const;

    ServerLimits limits_;
    ServerHooks hooks_;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> changed_{false};
    // By the connection's number, which epoll's events carry: a descriptor closed within a
    // batch of events may be a new connection's by the time the rest of the batch is seen.
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, size_t> perGroup_;
    size_t streams_ = 0;
    size_t refusing_ = 0;  // connections that are only given their refusal
    size_t frameStreams_ = 0;
    std::atomic<bool> framesChanged_{false};
    std::mutex frameLock_;
    StreamFrame frame_;         // the newest
    size_t releasedBytes_ = 0;  // buffers freed since memory was last given back
    Clock::time_point acceptPausedUntil_;
    Clock::time_point nextKeepAlive_;
    std::vector<std::string> loggedFailures_;
    std::vector<uint64_t> readyInput_;  // connections with a request waiting in what was read
    uint64_t lastConnectionId_ = 0;
    std::mutex completedLock_;
    std::vector<std::pair<uint64_t, Response>> completed_;  // deferred answers, to be sent
    Clock::time_point nextSweep_;
};

}  // namespace remote
