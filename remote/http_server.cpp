#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "memory_release.h"
#include "request_checks.h"

namespace remote {
namespace {

// Small, so that what a connection has sent beyond the request it waits on costs little.
constexpr size_t readChunk = 2 * 1024;
constexpr auto sweepInterval = std::chrono::milliseconds(250);
constexpr auto acceptPause = std::chrono::milliseconds(100);
constexpr size_t spareFiles = 64;  // for the files the rest of the program opens
constexpr uint64_t listenTag = 0;  // epoll's mark for the listening socket; connections from 1
constexpr uint64_t wakeTag = UINT64_MAX;
constexpr size_t releaseThreshold = 1 << 20;
// A body from this size on (a replay's page) is sent from where it is, not copied.
constexpr size_t ownedBodyBytes = 64 * 1024;
constexpr size_t maxLoggedFailures = 32;
constexpr auto drainTime = std::chrono::seconds(2);
constexpr const char* frameBoundary = "k47c1-frame";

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

// The methods that a strict HTTP/1.1 parser knows; anything else is no request.
const char* const knownMethods[] = {
    "ACL",       "BIND",      "CHECKOUT", "CONNECT",  "COPY",   "DELETE",     "GET",
    "HEAD",      "LINK",      "LOCK",     "M-SEARCH", "MERGE",  "MKACTIVITY", "MKCALENDAR",
    "MKCOL",     "MOVE",      "NOTIFY",   "OPTIONS",  "PATCH",  "POST",       "PROPFIND",
    "PROPPATCH", "PURGE",     "PUT",      "QUERY",    "REBIND", "REPORT",     "SEARCH",
    "SOURCE",    "SUBSCRIBE", "TRACE",    "UNBIND",   "UNLINK", "UNLOCK",     "UNSUBSCRIBE",
};

bool isKnownMethod(const std::string& method) {
    return std::any_of(std::begin(knownMethods), std::end(knownMethods),
                       [&](const char* known) { return method == known; });
}

// A target's bytes are visible ASCII: no blank, control byte, NUL or byte above 127.
bool isTargetText(const std::string& target) {
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return c > ' ' && c < 127; });
}

// A field value may hold tabs, blanks, visible ASCII and bytes above 127; no control byte,
// NUL, CR, LF or DEL.
bool isFieldValueText(const std::string& value) {
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return c == '\t' || (c >= ' ' && c != 127); });
}

// Used for methods and header names. The test c <= ' ' must come before strchr, which would find a
// zero byte as the end of its list.
bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 127 || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

// Two names are equal when neither sorts before the other.
bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !NoCaseLess()(a, b) && !NoCaseLess()(b, a);
}

// Whether a Connection header's list of tokens holds option; false for one that is no list
// of tokens as well, which the parser has refused by then.
bool listsToken(const std::string& list, const std::string& option) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (equalNoCase(trimmed(list.substr(start, end - start)), option)) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Empty elements ("close," or an empty value) are passed over, as a list may hold them.
bool isTokenList(const std::string& list) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        const std::string element = trimmed(list.substr(start, end - start));
        if (!element.empty() && !isToken(element)) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// One plain number, blanks or tabs before it and blanks after it, as a strict parser reads
// a Content-Length; anything else could be read two ways.
bool parseContentLength(const std::string& raw, uint64_t& length) {
    size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    size_t last = raw.find_last_not_of(' ');
    std::string digits = raw.substr(first, last - first + 1);
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = std::stoull(digits);
    return true;
}

// Only quotes and backslashes are escaped, so a message must not hold line breaks or other control
// characters; the callers here pass fixed texts, some with a number in them.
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
        // A client that comes by IPv4 to an IPv6 socket is written as plain IPv4, from the last 4
        // of the 16 bytes, so it gets the same text and group on either kind of socket.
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
    // tolower is defined only for unsigned char values and EOF, so the characters are compared as
    // unsigned.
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
    // emplace does not replace an entry, so the earlier type must go first.
    headers.erase("Content-Type");
    headers.emplace("Content-Type", contentType);
}

void Response::set_content(const char* data, size_t size, const std::string& contentType) {
    set_content(std::string(data, size), contentType);
}

void Response::set_static_content(const char* data, size_t size, const std::string& contentType) {
    set_content(std::string(), contentType);
    staticBody = data;
    staticSize = size;
}

struct HttpServer::Connection {
    // waiting: for an answer that its handler deferred.
    // frames: a stream of the newest frames.
    enum class Phase { head, body, waiting, writing, stream, frames, draining };
    int fd = -1;
    uint64_t id = 0;
    std::string peer;       // the address it came from
    std::string group;      // the address group it counts against, for the bound per address
    bool counted = false;   // in perGroup_: not once signed in, nor from a trusted proxy
    bool proxied = false;   // comes from a trusted proxy, for any of its clients
    bool refusing = false;  // let in only to be told that there is no room
    Phase phase = Phase::head;
    std::string in;
    std::string out;
    size_t sent = 0;
    const char* tail = nullptr;  // a static body, or body, sent after out
    size_t tailSize = 0;
    std::string body;  // a large answer's body, sent from here rather than copied into out
    size_t tailSent = 0;
    bool closeAfterWrite = false;
    bool trusted = false;   // has sent valid credentials
    bool headOnly = false;  // the request is HEAD
    bool peerClosed = false;
    size_t headScanned = 0;  // the head's end is not in in before this
    Request request;
    Clock::time_point opened;
    Clock::time_point deadline;
    uint32_t events = 0;  // what epoll waits for
    bool registered = false;
    uint64_t frameSent = 0;             // the number of the last frame begun
    Clock::time_point frameProgressed;  // when a frame stream's client last took bytes
};

HttpServer::HttpServer(ServerLimits limits, ServerHooks hooks)
    : limits_(std::move(limits)), hooks_(std::move(hooks)) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.u64 = wakeTag;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
    }
}

HttpServer::~HttpServer() {
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) ids.push_back(entry.first);
    for (uint64_t id : ids) closeConnection(id);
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
        rlim_t wanted = rlim_t(limits_.maxConnections + limits_.maxRefusing + spareFiles);
        if (files.rlim_cur < wanted) {
            files.rlim_cur = std::min(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < wanted) {
            size_t spare = spareFiles + limits_.maxRefusing;
            limits_.maxConnections =
                files.rlim_cur > spare * 2 ? size_t(files.rlim_cur) - spare : spareFiles;
        }
    }

    if (epollFd_ < 0 || wakeFd_ < 0) return -1;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u64 = listenTag;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &event);
    return boundPort;
}

void HttpServer::stop() {
    // The flag is set before the wake-up, so that the loop finds it when it comes round.
    stopping_ = true;
    uint64_t one = 1;
    // An eventfd takes exactly eight bytes, hence the 64-bit one; the value is added to its
    // counter and makes it readable.
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken.
    }
}

void HttpServer::announce() {
    // Several calls before the loop comes round set the same flag and lead to one broadcast.
    changed_ = true;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // Already woken.
    }
}

// Hands in the answer to a request whose handler deferred it. connection is the number that the
// handler saw in the request, not a descriptor; an answer whose client has gone is dropped by
// deliverCompleted.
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

void HttpServer::publishFrame(StreamFrame frame) {
    {
        std::lock_guard<std::mutex> hold(frameLock_);
        frame_ = std::move(frame);
    }
    framesChanged_ = true;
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
        auto found = connections_.find(entry.first);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        if (connection.phase == Connection::Phase::waiting) {
            entry.second.deferred = false;
            entry.second.eventStream = false;
            answerHandled(connection, entry.second);
        }
    }
}

bool HttpServer::run() {
    if (listenFd_ < 0 || epollFd_ < 0) return false;
    while (!stopping_) {
        if (!serveOnce(sweepInterval)) return stopping_.load();
    }
    return true;
}

bool HttpServer::serveOnce(std::chrono::milliseconds timeout) {
    if (epollFd_ < 0 || stopping_) return false;
    if (nextSweep_ == Clock::time_point()) {
        nextSweep_ = Clock::now() + sweepInterval;
        nextKeepAlive_ = Clock::now() + limits_.streamKeepAlive;
    }
    epoll_event events[64];
    int count = epoll_wait(epollFd_, events, 64, int(timeout.count()));
    if (count < 0 && errno != EINTR) return false;
    for (int i = 0; i < count && !stopping_; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == listenTag) {
            acceptAll();
            continue;
        }
        if (id == wakeTag) {
            uint64_t value;
            while (read(wakeFd_, &value, sizeof value) > 0) {
            }
            continue;
        }
        // Closed earlier in this batch: the event was its, whoever has its descriptor now.
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        Connection& connection = *found->second;
        uint32_t ready = events[i].events;
        if (ready & (EPOLLERR | EPOLLHUP)) {
            closeConnection(id);
            continue;
        }
        if (ready & EPOLLOUT) {
            onWritable(connection);
            if (connections_.count(id) == 0) continue;
        }
        if (ready & (EPOLLIN | EPOLLRDHUP)) onReadable(connection);
    }
    deliverCompleted();
    while (!readyInput_.empty()) {
        std::vector<uint64_t> ready;
        ready.swap(readyInput_);
        for (uint64_t id : ready) {
            auto found = connections_.find(id);
            if (found != connections_.end()) processInput(*found->second);
        }
    }
    if (changed_.exchange(false)) broadcast(false);
    if (framesChanged_.exchange(false)) sendFrames();
    Clock::time_point now = Clock::now();
    if (now >= nextKeepAlive_) {
        broadcast(true);
        nextKeepAlive_ = now + limits_.streamKeepAlive;
    }
    if (now >= nextSweep_) {
        sweep();
        nextSweep_ = now + sweepInterval;
    }
    return !stopping_;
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
                event.data.u64 = listenTag;
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
            }
            return;
        }
        addConnection(fd, peerText(peer), now);
    }
}

void HttpServer::adopt(int fd, const std::string& peer) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    addConnection(fd, peer, Clock::now());
}

void HttpServer::addConnection(int fd, const std::string& peer, Clock::time_point now) {
    // A proxy's connections count in all, and against the address each request comes for.
    const bool proxied = isTrustedProxy(peer);
    const std::string group = proxied ? std::string() : addressGroup(peer);
    if (!makeRoomFor(group, 0)) {
        refuseAtOnce(fd, peer, now);
        return;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // What the kernel holds for a client that does not read stays small.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.sendBufferBytes, sizeof limits_.sendBufferBytes);
    // Nor what it has sent beyond the request that is read: it waits in the client's.
    int receiveBytes = int(readChunk * 2);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
    Connection& added = keepConnection(fd, peer, now);
    added.group = group;
    added.proxied = proxied;
    added.counted = !proxied;
    added.deadline = now + limits_.headDeadline;
    if (added.counted) ++perGroup_[group];
    watch(added);
}

// A connection on fd from peer, under a number of its own, kept until it is closed.
HttpServer::Connection& HttpServer::keepConnection(int fd, const std::string& peer,
                                                   Clock::time_point now) {
    std::unique_ptr<Connection> connection(new Connection);
    connection->fd = fd;
    connection->id = ++lastConnectionId_;
    connection->peer = peer;
    connection->opened = now;
    Connection& added = *connection;
    connections_[added.id] = std::move(connection);
    return added;
}

// Lets fd in only for its refusal: a status line and a close, never a reset or silence.
void HttpServer::refuseAtOnce(int fd, const std::string& peer, Clock::time_point now) {
    if (refusing_ >= limits_.maxRefusing) {
        // The oldest refusal gives way; its answer has had its time to go.
        Connection* oldest = nullptr;
        for (const auto& entry : connections_) {
            Connection& candidate = *entry.second;
            if (candidate.refusing && (oldest == nullptr || candidate.opened < oldest->opened)) {
                oldest = &candidate;
            }
        }
        if (oldest == nullptr) {
            close(fd);
            return;
        }
        closeConnection(oldest->id);
    }
    Connection& added = keepConnection(fd, peer, now);
    added.refusing = true;
    ++refusing_;
    Response response;
    response.status = 503;
    response.set_header("Retry-After", "1");
    response.set_content(errorBody("too many connections; try again in a moment"),
                         "application/json");
    answer(added, response, true);
}

// Makes room for one more connection from group by dropping the oldest that has not
// shown valid credentials (from the same group when that group is at its limit), other
// than except; false when there is none to drop.
bool HttpServer::makeRoomFor(const std::string& group, uint64_t except) {
    // Looked up, not made: an address refused here leaves no entry behind.
    auto counted = group.empty() ? perGroup_.end() : perGroup_.find(group);
    bool groupFull = counted != perGroup_.end() && counted->second >= limits_.maxPerAddress;
    bool allFull = connections_.size() - refusing_ >= limits_.maxConnections;
    if (!groupFull && !allFull) return true;
    Connection* oldest = nullptr;
    for (const auto& entry : connections_) {
        Connection& candidate = *entry.second;
        // One that waits for its answer has asked for something already taken on.
        if (candidate.trusted || candidate.refusing || candidate.id == except ||
            candidate.phase == Connection::Phase::waiting ||
            (groupFull && (!candidate.counted || candidate.group != group))) {
            continue;
        }
        if (oldest == nullptr || candidate.opened < oldest->opened) oldest = &candidate;
    }
    if (oldest == nullptr) return false;
    closeConnection(oldest->id);
    return true;
}

void HttpServer::uncount(Connection& connection) {
    if (!connection.counted) return;
    connection.counted = false;
    auto group = perGroup_.find(connection.group);
    if (group != perGroup_.end() && --group->second == 0) perGroup_.erase(group);
}

// Counts a proxied connection against the address its request came for.
void HttpServer::regroup(Connection& connection, const std::string& address) {
    uncount(connection);
    connection.group = addressGroup(address);
    if (connection.trusted) return;
    auto counted = perGroup_.find(connection.group);
    if (counted != perGroup_.end() && counted->second >= limits_.maxPerAddress) {
        makeRoomFor(connection.group, connection.id);
    }
    ++perGroup_[connection.group];
    connection.counted = true;
}

bool HttpServer::isTrustedProxy(const std::string& address) const {
    return std::find(hooks_.trustedProxies.begin(), hooks_.trustedProxies.end(), address) !=
           hooks_.trustedProxies.end();
}

void HttpServer::watch(Connection& connection) {
    // Once the client has closed its side there is nothing more to read from it.
    uint32_t wanted = connection.peerClosed ? 0 : EPOLLIN | EPOLLRDHUP;
    if (connection.phase == Connection::Phase::writing) {
        // Nothing of its next request is read while this answer is unsent.
        wanted = (wanted & EPOLLRDHUP) | EPOLLOUT;
    } else if (connection.phase == Connection::Phase::waiting) {
        // Its next request is read once this one is answered; only its leaving is heard.
        wanted &= EPOLLRDHUP;
    } else if (connection.sent < connection.out.size()) {
        wanted |= EPOLLOUT;
    }
    if (wanted == connection.events && connection.registered) return;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = wanted;
    event.data.u64 = connection.id;
    int operation = connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    epoll_ctl(epollFd_, operation, connection.fd, &event);
    connection.registered = true;
    connection.events = wanted;
}

void HttpServer::closeConnection(uint64_t id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& connection = *found->second;
    if (connection.phase == Connection::Phase::stream) --streams_;
    if (connection.phase == Connection::Phase::frames) --frameStreams_;
    if (connection.refusing) --refusing_;
    uncount(connection);
    releasedBytes_ += connection.in.capacity() + connection.out.capacity() +
                      connection.body.capacity() + connection.request.body.capacity() + 1024;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, connection.fd, nullptr);
    close(connection.fd);
    connections_.erase(found);
}

void HttpServer::onReadable(Connection& connection) {
    const uint64_t id = connection.id;
    const int fd = connection.fd;
    if (connection.phase == Connection::Phase::writing) {
        // Its leaving is heard; what it sent after the request is read after the answer.
        connection.peerClosed = true;
        watch(connection);
        return;
    }
    char buffer[readChunk];
    while (true) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            closeConnection(id);
            return;
        }
        if (count == 0) {
            connection.peerClosed = true;
            break;
        }
        // A stream's client has nothing more to say, nor one that is answered and let go,
        // nor one that has left while its answer was being made; what they send is not kept.
        if (connection.phase == Connection::Phase::stream ||
            connection.phase == Connection::Phase::frames ||
            connection.phase == Connection::Phase::draining ||
            connection.phase == Connection::Phase::waiting) {
            continue;
        }
        connection.in.append(buffer, size_t(count));
        processInput(connection);
        if (connections_.count(id) == 0) return;
        // Once a request is answered or taken on, the rest waits where it is, in the kernel.
        if (connection.phase != Connection::Phase::head &&
            connection.phase != Connection::Phase::body) {
            break;
        }
    }
    if (connections_.count(id) == 0) return;
    // A client that has gone gets nothing more: its stream is released at once, as is an
    // answer still being made, and one that is being sent to it is sent first.
    if (connection.peerClosed && connection.phase != Connection::Phase::writing) {
        closeConnection(id);
    } else {
        watch(connection);
    }
}

void HttpServer::processInput(Connection& connection) {
    const uint64_t id = connection.id;
    while (connections_.count(id) != 0) {
        if (connection.phase == Connection::Phase::head) {
            // Empty lines before a request are passed over.
            size_t blank = 0;
            if (connection.headScanned == 0) {
                while (connection.in.compare(blank, 2, "\r\n") == 0) blank += 2;
                if (blank > 0) connection.in.erase(0, blank);
            }
            // Only what came since the last look is searched, so that a head that comes a
            // byte at a time costs no more than one that comes at once. Lines end in CR LF
            // alone: a lone CR or LF could be read as a line's end by another reader.
            const std::string& in = connection.in;
            size_t headEnd = std::string::npos;
            size_t at = connection.headScanned;
            for (; at < in.size(); ++at) {
                if (in[at] == '\r') {
                    if (at + 1 == in.size()) break;  // looked at again with what follows
                    if (in[at + 1] != '\n') break;
                } else if (in[at] == '\n') {
                    if (at == 0 || in[at - 1] != '\r') break;
                    if (at >= 3 && in.compare(at - 3, 4, "\r\n\r\n") == 0) {
                        headEnd = at - 3;
                        break;
                    }
                }
            }
            if (headEnd == std::string::npos && at < in.size() &&
                !(in[at] == '\r' && at + 1 == in.size())) {
                refuse(connection, 400, "a line of the head does not end in CR LF");
                return;
            }
            if (headEnd == std::string::npos) {
                connection.headScanned = at;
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
    if (connection.in.capacity() > 2 * connection.in.size() + readChunk) {
        connection.in.shrink_to_fit();
    }
    connection.headScanned = 0;
    connection.headOnly = false;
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
    connection.headOnly = request.method == "HEAD";
    if (!isKnownMethod(request.method) || !isTargetText(request.target) || request.target.empty() ||
        request.target[0] != '/') {
        refuse(connection, 400, "malformed request line");
        return false;
    }
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        bool looksLikeOne = request.version.size() == 8 &&
                            request.version.compare(0, 5, "HTTP/") == 0 &&
                            isdigit((unsigned char)request.version[5]) &&
                            request.version[6] == '.' && isdigit((unsigned char)request.version[7]);
        if (looksLikeOne) {
            refuse(connection, 505, "HTTP/1.1 only");
        } else {
            refuse(connection, 400, "malformed request line");
        }
        return false;
    }
    request.path = request.target.substr(0, request.target.find('?'));

    size_t fields = 0;
    size_t lengths = 0;
    size_t hosts = 0;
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
        if (colon == std::string::npos || !isToken(line.substr(0, colon)) ||
            !isFieldValueText(line.substr(colon + 1))) {
            refuse(connection, 400, "malformed header field");
            return false;
        }
        std::string name = line.substr(0, colon);
        if (equalNoCase(name, "Content-Length")) {
            // One, and one plain number: anything else could be read two ways.
            if (++lengths > 1 ||
                !parseContentLength(line.substr(colon + 1), request.contentLength)) {
                refuse(connection, 400, "malformed Content-Length");
                return false;
            }
        } else if (equalNoCase(name, "Host")) {
            ++hosts;
        }
        request.headers.emplace(std::move(name), trimmed(line.substr(colon + 1)));
    }
    auto connectionOptions = request.headers.equal_range("Connection");
    for (auto option = connectionOptions.first; option != connectionOptions.second; ++option) {
        if (!isTokenList(option->second)) {
            refuse(connection, 400, "malformed Connection");
            return false;
        }
    }
    // One Host, which HTTP/1.1 must give.
    if (hosts > 1 || (hosts == 0 && request.version == "HTTP/1.1")) {
        refuse(connection, 400, "one Host, please");
        return false;
    }

    connection.request = std::move(request);
    try {
        if (connection.proxied) {
            // Each request through a proxy may be another client's.
            connection.trusted = false;
            std::string forwarded;
            auto hops = connection.request.headers.equal_range("X-Forwarded-For");
            for (auto hop = hops.first; hop != hops.second; ++hop) {
                forwarded += (forwarded.empty() ? "" : ",") + hop->second;
            }
            std::string client = forwardedClient(forwarded, hooks_.trustedProxies);
            if (!client.empty()) connection.request.remote_addr = client;
        }
        if (!connection.trusted && hooks_.trusted && hooks_.trusted(connection.request)) {
            connection.trusted = true;
            uncount(connection);
            setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &limits_.trustedSendBufferBytes,
                       sizeof limits_.trustedSendBufferBytes);
        }
        if (connection.proxied) regroup(connection, connection.request.remote_addr);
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
    // A client that waits to be told to send its body is told at once; HTTP/1.0 knows no
    // such answer.
    if (connection.request.contentLength > connection.in.size() &&
        connection.request.version == "HTTP/1.1" &&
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
        // Whatever the handler had filled in before it threw is dropped. The text of the exception
        // goes to the log and not to the client.
        response = Response();
        response.status = 500;
        response.set_content(errorBody("the request failed"), "application/json");
    }
    if (response.deferred) {
        // Taken on elsewhere: no deadline runs out while it is made.
        connection.phase = Connection::Phase::waiting;
        // Only the body is freed: answerHandled still needs the version and headers when the
        // answer comes.
        connection.request.body.clear();
        watch(connection);
        return;
    }
    answerHandled(connection, response);
}

void HttpServer::answerHandled(Connection& connection, Response& response) {
    const Request& request = connection.request;
    bool closeAfter = request.version == "HTTP/1.0";
    auto options = request.headers.equal_range("Connection");
    for (auto option = options.first; option != options.second; ++option) {
        // A request to change protocols is answered in this one, and the connection ends.
        if (listsToken(option->second, "close") ||
            (listsToken(option->second, "upgrade") && request.has_header("Upgrade"))) {
            closeAfter = true;
        }
    }
    // A refused stranger, or a refused stream, is not kept waiting on: its connection ends.
    bool wantsStream =
        request.get_header_value("Accept").find("text/event-stream") != std::string::npos;
    if (response.status >= 400 && (!connection.trusted || wantsStream)) closeAfter = true;

    // HEAD gets the head alone, and no stream.
    if (response.frameStream && !connection.headOnly && response.status == 200) {
        if (frameStreams_ >= limits_.maxFrameStreams) {
            Response full;
            full.status = 503;
            full.set_header("Retry-After", "10");
            full.set_content(
                errorBody("the camera is shown to " + std::to_string(limits_.maxFrameStreams) +
                          " viewers already, as many as it may be; close one of "
                          "them and try again"),
                "application/json");
            answer(connection, full, true);
            return;
        }
        ++frameStreams_;
        connection.phase = Connection::Phase::frames;
        connection.in.clear();
        connection.in.shrink_to_fit();
        connection.request.body.clear();
        int bufferBytes = limits_.frameSendBufferBytes;
        setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        response.headers.erase("Content-Type");
        response.headers.emplace(
            "Content-Type", std::string("multipart/x-mixed-replace;boundary=") + frameBoundary);
        connection.out = serialize(response, false, true, true);
        connection.sent = 0;
        connection.frameSent = 0;
        connection.frameProgressed = Clock::now();
        flush(connection);
        return;
    }
    if (response.eventStream && !connection.headOnly) {
        if (streams_ >= limits_.maxEventStreams) {
            Response full;
            full.status = 503;
            full.set_header("Retry-After", "5");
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
        if (response.headers.count("Content-Type") == 0)
            text += "Content-Type: text/event-stream\r\n";
        text += "Connection: close\r\n\r\n";
        return text;
    }
    const size_t bodySize = response.staticBody ? response.staticSize : response.body.size();
    if (response.status != 204) {
        text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    }
    text += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!headOnly && response.status != 204 && !response.staticBody) text += response.body;
    return text;
}

void HttpServer::answer(Connection& connection, Response& response, bool close) {
    const bool withBody = !connection.headOnly && response.status != 204;
    const bool ownBody = withBody && !response.staticBody && response.body.size() >= ownedBodyBytes;
    connection.out = serialize(response, connection.headOnly || ownBody, close, false);
    connection.sent = 0;
    if (ownBody) {
        connection.body.swap(response.body);
        connection.tail = connection.body.data();
        connection.tailSize = connection.body.size();
    } else {
        const bool withTail = response.staticBody && withBody;
        connection.tail = withTail ? response.staticBody : nullptr;
        connection.tailSize = withTail ? response.staticSize : 0;
    }
    connection.tailSent = 0;
    connection.closeAfterWrite = close;
    connection.phase = Connection::Phase::writing;
    connection.deadline = Clock::now() + limits_.writeDeadline;
    connection.request.body.clear();
    flush(connection);
}

// Always closes afterwards: behind a head that was not understood it is unknown where the next
// request would start.
void HttpServer::refuse(Connection& connection, int status, const std::string& message) {
    Response response;
    response.status = status;
    response.set_content(errorBody(message), "application/json");
    answer(connection, response, true);
}

void HttpServer::flush(Connection& connection) {
    const int fd = connection.fd;
    const uint64_t id = connection.id;
    bool progressed = false;
    do {
        while (connection.sent < connection.out.size() ||
               connection.tailSent < connection.tailSize) {
            const bool ofOut = connection.sent < connection.out.size();
            const char* data = ofOut ? connection.out.data() + connection.sent
                                     : connection.tail + connection.tailSent;
            size_t size = ofOut ? connection.out.size() - connection.sent
                                : connection.tailSize - connection.tailSent;
            if (!connection.trusted && connection.phase != Connection::Phase::frames) {
                // The kernel adds to its last packet past the socket's buffer: what a stranger
                // has not taken yet is bounded here (a frame stream has a buffer of its own).
                int queued = 0;
                const int bound = 2 * limits_.sendBufferBytes;  // as the kernel doubles it
                if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= bound) break;
                size = std::min(size, size_t(bound - std::max(queued, 0)));
            }
            ssize_t count = send(fd, data, size, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (count <= 0) {
                closeConnection(id);
                return;
            }
            (ofOut ? connection.sent : connection.tailSent) += size_t(count);
            progressed = true;
            connection.frameProgressed = Clock::now();
        }
        // A frame stream that has sent all it had goes on with the newest frame, if any.
    } while (connection.phase == Connection::Phase::frames &&
             connection.sent == connection.out.size() && takeNewestFrame(connection));
    // A slow reader has its answer as long as it takes some of it now and then.
    if (progressed && connection.phase == Connection::Phase::writing) {
        connection.deadline = Clock::now() + limits_.writeDeadline;
    }
    if (connection.sent == connection.out.size() && connection.tailSent == connection.tailSize) {
        connection.out.clear();
        connection.sent = 0;
        connection.tail = nullptr;
        connection.tailSize = 0;
        connection.tailSent = 0;
        if (connection.body.capacity() > 0) {
            releasedBytes_ += connection.body.capacity();
            std::string().swap(connection.body);
        }
        if (connection.phase == Connection::Phase::writing) {
            if (connection.peerClosed) {
                // What it sent beyond this request is read away first: closing with it unread
                // would reset the connection and lose what the kernel has yet to send. It has
                // sent its last, so there is no more than its receive buffer holds.
                char unread[readChunk];
                for (int piece = 0; piece < 64; ++piece) {
                    if (recv(fd, unread, sizeof unread, MSG_DONTWAIT) <= 0) break;
                }
                closeConnection(id);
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
            if (!connection.in.empty()) readyInput_.push_back(id);
            return;
        }
    } else if (connection.phase == Connection::Phase::stream &&
               connection.out.size() - connection.sent > limits_.maxStreamBacklog) {
        // A viewer that does not keep up is let go; its page opens a new stream.
        closeConnection(id);
        return;
    }
    watch(connection);
}

// Puts the newest frame, as one part of its stream, in a frame stream's empty output; false
// when it has had that frame already.
bool HttpServer::takeNewestFrame(Connection& connection) {
    StreamFrame frame;
    {
        std::lock_guard<std::mutex> hold(frameLock_);
        if (frame_.number == connection.frameSent || !frame_.data) return false;
        frame = frame_;
    }
    const long long ageUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - frame.taken).count();
    connection.out.clear();
    connection.sent = 0;
    if (connection.out.capacity() > frame.data->size() * 2 + readChunk)
        connection.out.shrink_to_fit();
    connection.out.reserve(frame.data->size() + 160);
    connection.out +=
        std::string("--") + frameBoundary +
        "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.data->size()) +
        "\r\nX-Frame-Number: " + std::to_string(frame.number) +
        "\r\nX-Frame-Age-Us: " + std::to_string(ageUs) + "\r\n\r\n";
    connection.out += *frame.data;
    connection.out += "\r\n";
    connection.frameSent = frame.number;
    return true;
}

// Gives each frame stream that has sent all it had the newest frame.
void HttpServer::sendFrames() {
    if (frameStreams_ == 0) return;
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (connection.phase == Connection::Phase::frames &&
            connection.sent == connection.out.size()) {
            ids.push_back(entry.first);
        }
    }
    for (uint64_t id : ids) {
        auto found = connections_.find(id);
        if (found != connections_.end()) flush(*found->second);
    }
}

void HttpServer::onWritable(Connection& connection) {
    flush(connection);
}

void HttpServer::broadcast(bool keepAliveOnly) {
    if (streams_ == 0 && frameStreams_ == 0) return;
    // An event of its own, which a page can see (a comment it cannot).
    const std::string keepAlive = "event: alive\ndata: {}\n\n";
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) {
        if (entry.second->phase == Connection::Phase::stream ||
            entry.second->phase == Connection::Phase::frames) {
            ids.push_back(entry.first);
        }
    }
    for (uint64_t id : ids) {
        auto found = connections_.find(id);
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
            closeConnection(id);
            continue;
        }
        if (connection.phase == Connection::Phase::frames) continue;  // frames are its news
        std::string message = keepAlive;
        if (!keepAliveOnly && hooks_.streamMessage) {
            try {
                message = "data: " + hooks_.streamMessage(connection.request) + "\n\n";
            } catch (const std::exception& failure) {
                logFailure(failure.what());
                closeConnection(id);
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
    std::vector<uint64_t> expired;
    for (const auto& entry : connections_) {
        const Connection& connection = *entry.second;
        if (connection.phase == Connection::Phase::frames) {
            // A viewer that takes nothing of its frame for this long is gone.
            if (connection.sent < connection.out.size() &&
                now - connection.frameProgressed >= limits_.writeDeadline) {
                expired.push_back(entry.first);
            }
            continue;
        }
        if (connection.phase != Connection::Phase::stream &&
            connection.phase != Connection::Phase::waiting && now >= connection.deadline) {
            expired.push_back(entry.first);
        }
    }
    for (uint64_t id : expired) closeConnection(id);
    if (now >= acceptPausedUntil_ && acceptPausedUntil_ != Clock::time_point()) {
        acceptPausedUntil_ = Clock::time_point();
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.u64 = listenTag;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
    }
    // What a flood or a large answer took is given back to the system, not kept for the next
    // one.
    if (releasedBytes_ > releaseThreshold) {
        giveBackFreedMemory();
        releasedBytes_ = 0;
    }
}

void HttpServer::logFailure(const std::string& what) {
    // The same text is printed only once while it is remembered, so a request that keeps failing
    // does not fill the log. The list is bounded at 32 texts.
    if (std::find(loggedFailures_.begin(), loggedFailures_.end(), what) != loggedFailures_.end()) {
        return;
    }
    if (loggedFailures_.size() < maxLoggedFailures) loggedFailures_.push_back(what);
    printf("k47c1-remote: a request failed and was answered 500: %s\n", what.c_str());
}

}  // namespace remote
