#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "request_checks.h"

namespace remote {
namespace {

constexpr size_t readChunk = 16 * 1024;
constexpr auto sweepInterval = std::chrono::milliseconds(250);
constexpr auto acceptPause = std::chrono::milliseconds(100);
constexpr size_t spareFiles = 64;  // for the files the rest of the program opens
constexpr size_t releaseThreshold = 1 << 20;
constexpr size_t maxLoggedFailures = 32;
constexpr auto drainTime = std::chrono::seconds(2);

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 127 || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !NoCaseLess()(a, b) && !NoCaseLess()(b, a);
}

std::string errorBody(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"error\":\"" + escaped + "\"}";
}

std::string peerText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &address, text, sizeof text);
        }
    }
    return text;
}

}  // namespace

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return tolower(x) < tolower(y); });
}

bool Request::has_header(const std::string& key) const {
    return headers.count(key) > 0;
}

std::string Request::get_header_value(const std::string& key) const {
    auto found = headers.find(key);
    return found == headers.end() ? "" : found->second;
}

void Response::set_header(const std::string& key, const std::string& value) {
    // A line break in a value would start a header of its own.
    if (value.find_first_of("\r\n") != std::string::npos) return;
    headers.emplace(key, value);
}

void Response::set_content(const std::string& content, const std::string& contentType) {
    body = content;
    headers.erase("Content-Type");
    headers.emplace("Content-Type", contentType);
}

void Response::set_content(const char* data, size_t size, const std::string& contentType) {
    set_content(std::string(data, size), contentType);
}

struct HttpServer::Connection {
    // waiting: for an answer that its handler deferred.
    enum class Phase { head, body, waiting, writing, stream, draining };
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    std::string group;
    Phase phase = Phase::head;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool closeAfterWrite = false;
    bool trusted = false;   // has sent valid credentials
    bool headOnly = false;  // the request was HEAD
    bool peerClosed = false;
    size_t headScanned = 0;  // the head's end is not in in before this
    Request request;
    Clock::time_point opened;
    Clock::time_point deadline;
    uint32_t events = 0;  // what epoll waits for
    bool registered = false;
};

HttpServer::HttpServer(ServerLimits limits, ServerHooks hooks)
    : limits_(std::move(limits)), hooks_(std::move(hooks)) {}

HttpServer::~HttpServer() {
    std::vector<int> fds;
    for (const auto& entry : connections_) fds.push_back(entry.first);
    for (int fd : fds) closeConnection(fd);
    for (int fd : {listenFd_, epollFd_, wakeFd_}) {
        if (fd >= 0) close(fd);
    }
}

int HttpServer::listen(const std::string& host, int port) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    for (addrinfo* candidate = found; candidate != nullptr && listenFd_ < 0;
         candidate = candidate->ai_next) {
        int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        candidate->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
            listenFd_ = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listenFd_ < 0) return -1;

    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    int boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

    // Each connection is a file: as many as the process may have, less some for the rest.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        rlim_t wanted = rlim_t(limits_.maxConnections + spareFiles);
        if (files.rlim_cur < wanted) {
            files.rlim_cur = std::min(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < wanted) {
            limits_.maxConnections =
                files.rlim_cur > spareFiles * 2 ? size_t(files.rlim_cur) - spareFiles : spareFiles;
        }
    }

    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0) return -1;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.fd = listenFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event);
    event.data.fd = wakeFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
    return boundPort;
}

void HttpServer::stop() {
    stopping_ = true;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken.
    }
}

void HttpServer::announce() {
    changed_ = true;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken.
    }
}

void HttpServer::complete(uint64_t connection, Response response) {
    {
        std::lock_guard<std::mutex> hold(completedLock_);
        completed_.emplace_back(connection, std::move(response));
    }
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken.
    }
}

// Sends the deferred answers that have come, each to the connection that asked for it if it
// is still there and waiting: its descriptor alone may be another's by now.
void HttpServer::deliverCompleted() {
    std::vector<std::pair<uint64_t, Response>> completed;
    {
        std::lock_guard<std::mutex> hold(completedLock_);
        completed.swap(completed_);
    }
    for (auto& entry : completed) {
        for (auto& candidate : connections_) {
            Connection& connection = *candidate.second;
            if (connection.id != entry.first) continue;
            if (connection.phase == Connection::Phase::waiting) {
                entry.second.deferred = false;
                entry.second.eventStream = false;
                answerHandled(connection, entry.second);
            }
            break;
        }
    }
}

bool HttpServer::run() {
    if (listenFd_ < 0 || epollFd_ < 0) return false;
    Clock::time_point nextSweep = Clock::now() + sweepInterval;
    nextKeepAlive_ = Clock::now() + limits_.streamKeepAlive;
    epoll_event events[64];
    while (!stopping_) {
        int count = epoll_wait(epollFd_, events, 64, int(sweepInterval.count()));
        if (count < 0 && errno != EINTR) return false;
        for (int i = 0; i < count && !stopping_; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd_) {
                acceptAll();
                continue;
            }
            if (fd == wakeFd_) {
                uint64_t value;
                while (read(wakeFd_, &value, sizeof value) > 0) {
                }
                continue;
            }
            auto found = connections_.find(fd);
            if (found == connections_.end()) continue;
            Connection& connection = *found->second;
            uint32_t ready = events[i].events;
            if (ready & (EPOLLERR | EPOLLHUP)) {
                closeConnection(fd);
                continue;
            }
            if (ready & EPOLLOUT) {
                onWritable(connection);
                if (connections_.count(fd) == 0) continue;
            }
            if (ready & (EPOLLIN | EPOLLRDHUP)) onReadable(connection);
        }
        deliverCompleted();
        while (!readyInput_.empty()) {
            std::vector<int> ready;
            ready.swap(readyInput_);
            for (int fd : ready) {
                auto found = connections_.find(fd);
                if (found != connections_.end()) processInput(*found->second);
            }
        }
        if (changed_.exchange(false)) broadcast(false);
        Clock::time_point now = Clock::now();
        if (now >= nextKeepAlive_) {
            broadcast(true);
            nextKeepAlive_ = now + limits_.streamKeepAlive;
        }
        if (now >= nextSweep) {
            sweep();
            nextSweep = now + sweepInterval;
        }
    }
    return true;
}

void HttpServer::acceptAll() {
    Clock::time_point now = Clock::now();
    if (now < acceptPausedUntil_) return;
    while (true) {
        sockaddr_storage peer;
        socklen_t length = sizeof peer;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of files: wait a little rather than spin on the listening socket.
                acceptPausedUntil_ = now + acceptPause;
                epoll_event event;
                std::memset(&event, 0, sizeof event);
                event.data.fd = listenFd_;
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
            }
            return;
        }
        std::string text = peerText(peer);
        std::string group = addressGroup(text);
        if (!makeRoomFor(group)) {
            close(fd);
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::unique_ptr<Connection> connection(new Connection);
        connection->fd = fd;
        connection->id = ++lastConnectionId_;
        connection->peer = text;
        connection->group = group;
        connection->opened = now;
        connection->deadline = now + limits_.headDeadline;
        Connection& added = *connection;
        connections_[fd] = std::move(connection);
        ++perGroup_[group];
        watch(added);
    }
}

// Makes room for one more connection from group by dropping the oldest that has not
// shown valid credentials (from the same group when that group is at its limit); false
// when there is none to drop.
bool HttpServer::makeRoomFor(const std::string& group) {
    bool groupFull = perGroup_[group] >= limits_.maxPerAddress;
    bool allFull = connections_.size() >= limits_.maxConnections;
    if (!groupFull && !allFull) return true;
    Connection* oldest = nullptr;
    for (const auto& entry : connections_) {
        Connection& candidate = *entry.second;
        // One that waits for its answer has asked for something already taken on.
        if (candidate.trusted || candidate.phase == Connection::Phase::waiting ||
            (groupFull && candidate.group != group)) {
            continue;
        }
        if (oldest == nullptr || candidate.opened < oldest->opened) oldest = &candidate;
    }
    if (oldest == nullptr) return false;
    closeConnection(oldest->fd);
    return true;
}

void HttpServer::watch(Connection& connection) {
    // Once the client has closed its side there is nothing more to read from it.
    uint32_t wanted = connection.peerClosed ? 0 : EPOLLIN | EPOLLRDHUP;
    if (connection.phase == Connection::Phase::writing) {
        wanted = (wanted & EPOLLRDHUP) | EPOLLOUT;
    } else if (connection.phase == Connection::Phase::waiting) {
        // Its next request is read once this one is answered; only its leaving is heard.
        wanted &= EPOLLRDHUP;
    } else if (connection.sent < connection.out.size()) {
        wanted |= EPOLLOUT;
    }
    if (wanted == connection.events) return;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = wanted;
    event.data.fd = connection.fd;
    int operation = connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    epoll_ctl(epollFd_, operation, connection.fd, &event);
    connection.registered = true;
    connection.events = wanted;
}

void HttpServer::closeConnection(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    if (connection.phase == Connection::Phase::stream) --streams_;
    auto group = perGroup_.find(connection.group);
    if (group != perGroup_.end() && --group->second == 0) perGroup_.erase(group);
    releasedBytes_ += connection.in.capacity() + connection.out.capacity() +
                      connection.request.body.capacity() + 1024;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections_.erase(found);
}

void HttpServer::onReadable(Connection& connection) {
    int fd = connection.fd;
    char buffer[readChunk];
    while (true) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            closeConnection(fd);
            return;
        }
        if (count == 0) {
            connection.peerClosed = true;
            break;
        }
        // A stream's client has nothing more to say, nor one that is answered and let go,
        // nor one that has left while its answer was being made; what they send is not kept.
        if (connection.phase == Connection::Phase::stream ||
            connection.phase == Connection::Phase::draining ||
            connection.phase == Connection::Phase::waiting) {
            continue;
        }
        connection.in.append(buffer, size_t(count));
        // Never more than one head and one body ahead of what is answered.
        if (connection.in.size() > limits_.maxHeadBytes + limits_.maxBodyBytes) break;
    }
    processInput(connection);
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    // A client that has gone gets nothing more: its stream is released at once, as is an
    // answer still being made, and one that is being sent to it is sent first.
    if (connection.peerClosed && connection.phase != Connection::Phase::writing) {
        closeConnection(fd);
    } else {
        watch(connection);
    }
}

void HttpServer::processInput(Connection& connection) {
    int fd = connection.fd;
    while (connections_.count(fd) != 0) {
        if (connection.phase == Connection::Phase::head) {
            // Only what came since the last look is searched, so that a head that comes a
            // byte at a time costs no more than one that comes at once.
            size_t headEnd = connection.in.find("\r\n\r\n", connection.headScanned);
            if (headEnd == std::string::npos) {
                connection.headScanned = connection.in.size() > 3 ? connection.in.size() - 3 : 0;
                if (connection.in.size() > limits_.maxHeadBytes) {
                    refuse(connection, 431,
                           "the request's head is larger than " +
                               std::to_string(limits_.maxHeadBytes / 1024) + " KiB");
                }
                return;
            }
            if (headEnd + 4 > limits_.maxHeadBytes) {
                refuse(connection, 431, "the request's head is too large");
                return;
            }
            if (!parseHead(connection, headEnd)) return;
            continue;
        }
        if (connection.phase == Connection::Phase::body) {
            if (connection.in.size() < connection.request.contentLength) return;
            connection.request.body = connection.in.substr(0, connection.request.contentLength);
            connection.in.erase(0, connection.request.contentLength);
            finishRequest(connection);
            continue;
        }
        return;  // waiting, writing or streaming
    }
}

// Parses the head that ends at headEnd and passes it to the check; false when it was
// answered already or the connection is gone.
bool HttpServer::parseHead(Connection& connection, size_t headEnd) {
    std::string head = connection.in.substr(0, headEnd);
    connection.in.erase(0, headEnd + 4);
    connection.headScanned = 0;
    Request request;
    request.remote_addr = connection.peer;
    request.connection = connection.id;
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t firstSpace = requestLine.find(' ');
    size_t secondSpace =
        firstSpace == std::string::npos ? std::string::npos : requestLine.find(' ', firstSpace + 1);
    if (secondSpace == std::string::npos ||
        requestLine.find(' ', secondSpace + 1) != std::string::npos) {
        refuse(connection, 400, "malformed request line");
        return false;
    }
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.version = requestLine.substr(secondSpace + 1);
    if (!isToken(request.method) || request.target.empty() || request.target[0] != '/') {
        refuse(connection, 400, "malformed request line");
        return false;
    }
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        refuse(connection, 505, "HTTP/1.1 only");
        return false;
    }
    request.path = request.target.substr(0, request.target.find('?'));

    size_t fields = 0;
    size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        size_t end = head.find("\r\n", position);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(position, end - position);
        position = end + 2;
        if (++fields > limits_.maxHeaderFields) {
            refuse(connection, 431,
                   "more than " + std::to_string(limits_.maxHeaderFields) + " header fields");
            return false;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || !isToken(line.substr(0, colon))) {
            refuse(connection, 400, "malformed header field");
            return false;
        }
        request.headers.emplace(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }

    // The body's length must be one plain number; anything else could be read two ways.
    auto lengths = request.headers.equal_range("Content-Length");
    std::string lengthText;
    for (auto length = lengths.first; length != lengths.second; ++length) {
        if (!lengthText.empty() && length->second != lengthText) lengthText = "x";
        if (lengthText.empty()) lengthText = length->second;
    }
    if (!lengthText.empty()) {
        if (lengthText.size() > 18 ||
            lengthText.find_first_not_of("0123456789") != std::string::npos) {
            refuse(connection, 400, "malformed Content-Length");
            return false;
        }
        request.contentLength = std::stoull(lengthText);
    }

    connection.headOnly = request.method == "HEAD";
    connection.request = std::move(request);
    try {
        if (!connection.trusted && hooks_.trusted && hooks_.trusted(connection.request)) {
            connection.trusted = true;
        }
        Response response;
        if (hooks_.check && hooks_.check(connection.request, response)) {
            // Refused before its body: the rest of what it sent means nothing.
            answer(connection, response, true);
            return false;
        }
    } catch (const std::exception& failure) {
        logFailure(failure.what());
        refuse(connection, 500, "the request failed");
        return false;
    }
    // Whatever the check made of it, no body is read past these bounds.
    if (connection.request.has_header("Transfer-Encoding")) {
        refuse(connection, 411, "a body must come with its length");
        return false;
    }
    if (connection.request.contentLength > limits_.maxBodyBytes) {
        refuse(connection, 413, "the body is too large");
        return false;
    }
    // A client that waits to be told to send its body is told at once.
    if (connection.request.contentLength > connection.in.size() &&
        equalNoCase(connection.request.get_header_value("Expect"), "100-continue")) {
        static const char goOn[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (send(connection.fd, goOn, sizeof goOn - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // Its body may come all the same.
        }
    }
    connection.phase = Connection::Phase::body;
    connection.deadline = Clock::now() + limits_.bodyDeadline;
    return true;
}

void HttpServer::finishRequest(Connection& connection) {
    Response response;
    try {
        if (hooks_.handle) hooks_.handle(connection.request, response);
    } catch (const std::exception& failure) {
        logFailure(failure.what());
        response = Response();
        response.status = 500;
        response.set_content(errorBody("the request failed"), "application/json");
    }
    if (response.deferred) {
        // Taken on elsewhere: no deadline runs out while it is made.
        connection.phase = Connection::Phase::waiting;
        connection.request.body.clear();
        watch(connection);
        return;
    }
    answerHandled(connection, response);
}

void HttpServer::answerHandled(Connection& connection, Response& response) {
    const Request& request = connection.request;
    bool closeAfter = request.version == "HTTP/1.0" ||
                      equalNoCase(request.get_header_value("Connection"), "close");
    // A refused stranger, or a refused stream, is not kept waiting on: its connection ends.
    bool wantsStream =
        request.get_header_value("Accept").find("text/event-stream") != std::string::npos;
    if (response.status >= 400 && (!connection.trusted || wantsStream)) closeAfter = true;

    // HEAD gets the head alone, and no stream.
    if (response.eventStream && !connection.headOnly) {
        if (streams_ >= limits_.maxEventStreams) {
            Response full;
            full.status = 503;
            full.set_content(errorBody("too many live views open"), "application/json");
            answer(connection, full, true);
            return;
        }
        std::string message;
        try {
            message = hooks_.streamMessage ? "data: " + hooks_.streamMessage(request) + "\n\n" : "";
        } catch (const std::exception& failure) {
            logFailure(failure.what());
            refuse(connection, 500, "the request failed");
            return;
        }
        ++streams_;
        connection.phase = Connection::Phase::stream;
        connection.in.clear();
        connection.in.shrink_to_fit();
        connection.request.body.clear();
        connection.out = serialize(response, false, true, true) + message;
        connection.sent = 0;
        flush(connection);
        return;
    }
    answer(connection, response, closeAfter);
}

std::string HttpServer::serialize(const Response& response, bool headOnly, bool close,
                                  bool stream) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reasonPhrase(response.status) + "\r\n";
    for (const auto& header : hooks_.defaultHeaders) {
        if (response.headers.count(header.first) == 0) {
            text += header.first + ": " + header.second + "\r\n";
        }
    }
    for (const auto& header : response.headers) {
        text += header.first + ": " + header.second + "\r\n";
    }
    if (stream) {
        // Its body lasts as long as the connection.
        text += "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        return text;
    }
    if (response.status != 204) {
        text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    text += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!headOnly && response.status != 204) text += response.body;
    return text;
}

void HttpServer::answer(Connection& connection, const Response& response, bool close) {
    connection.out = serialize(response, connection.headOnly, close, false);
    connection.sent = 0;
    connection.closeAfterWrite = close;
    connection.phase = Connection::Phase::writing;
    connection.deadline = Clock::now() + limits_.writeDeadline;
    connection.request.body.clear();
    flush(connection);
}

void HttpServer::refuse(Connection& connection, int status, const std::string& message) {
    Response response;
    response.status = status;
    response.set_content(errorBody(message), "application/json");
    answer(connection, response, true);
}

void HttpServer::flush(Connection& connection) {
    int fd = connection.fd;
    while (connection.sent < connection.out.size()) {
        ssize_t count = send(fd, connection.out.data() + connection.sent,
                             connection.out.size() - connection.sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (count <= 0) {
            closeConnection(fd);
            return;
        }
        connection.sent += size_t(count);
    }
    if (connection.sent == connection.out.size()) {
        connection.out.clear();
        connection.sent = 0;
        if (connection.phase == Connection::Phase::writing) {
            if (connection.peerClosed) {
                closeConnection(fd);
                return;
            }
            if (connection.closeAfterWrite) {
                // Closed only once the client has had the answer: closing with what it
                // sent still unread would reset the connection and lose the answer.
                shutdown(fd, SHUT_WR);
                connection.phase = Connection::Phase::draining;
                connection.deadline = Clock::now() + drainTime;
                connection.in.clear();
                connection.in.shrink_to_fit();
                watch(connection);
                return;
            }
            // The next request, in its own time.
            connection.phase = Connection::Phase::head;
            connection.request = Request();
            connection.deadline =
                Clock::now() + (connection.trusted ? limits_.trustedIdle : limits_.headDeadline);
            if (connection.out.capacity() > readChunk) connection.out.shrink_to_fit();
            watch(connection);
            // What it sent meanwhile is read from the loop, not from here.
            if (!connection.in.empty()) readyInput_.push_back(fd);
            return;
        }
    } else if (connection.phase == Connection::Phase::stream &&
               connection.out.size() - connection.sent > limits_.maxStreamBacklog) {
        // A viewer that does not keep up is let go; its page opens a new stream.
        closeConnection(fd);
        return;
    }
    watch(connection);
}

void HttpServer::onWritable(Connection& connection) {
    flush(connection);
}

void HttpServer::broadcast(bool keepAliveOnly) {
    if (streams_ == 0) return;
    // An event of its own, which a page can see (a comment it cannot).
    const std::string keepAlive = "event: alive\ndata: {}\n\n";
    std::vector<int> fds;
    for (const auto& entry : connections_) {
        if (entry.second->phase == Connection::Phase::stream) fds.push_back(entry.first);
    }
    for (int fd : fds) {
        auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        bool allowed = true;
        try {
            allowed = !hooks_.streamAllowed || hooks_.streamAllowed(connection.request);
        } catch (const std::exception& failure) {
            logFailure(failure.what());
            allowed = false;
        }
        if (!allowed) {
            // Signed out, or stopping: its stream ends.
            closeConnection(fd);
            continue;
        }
        std::string message = keepAlive;
        if (!keepAliveOnly && hooks_.streamMessage) {
            try {
                message = "data: " + hooks_.streamMessage(connection.request) + "\n\n";
            } catch (const std::exception& failure) {
                logFailure(failure.what());
                closeConnection(fd);
                continue;
            }
        }
        if (connection.sent > 0) {
            connection.out.erase(0, connection.sent);
            connection.sent = 0;
        }
        connection.out += message;
        flush(connection);
    }
}

void HttpServer::sweep() {
    Clock::time_point now = Clock::now();
    std::vector<int> expired;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (connection.phase != Connection::Phase::stream &&
            connection.phase != Connection::Phase::waiting && now >= connection.deadline) {
            expired.push_back(entry.first);
        }
    }
    for (int fd : expired) closeConnection(fd);
    if (now >= acceptPausedUntil_ && acceptPausedUntil_ != Clock::time_point()) {
        acceptPausedUntil_ = Clock::time_point();
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.fd = listenFd_;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
    }
    // What a flood took is given back to the system, not kept for the next one.
    if (releasedBytes_ > releaseThreshold) {
        malloc_trim(0);
        releasedBytes_ = 0;
    }
}

void HttpServer::logFailure(const std::string& what) {
    if (std::find(loggedFailures_.begin(), loggedFailures_.end(), what) != loggedFailures_.end()) {
        return;
    }
    if (loggedFailures_.size() < maxLoggedFailures) loggedFailures_.push_back(what);
    printf("k47c1-remote: a request failed and was answered 500: %s\n", what.c_str());
}

}  // namespace remote
