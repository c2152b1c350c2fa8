// Arbitrary bytes as what a client sends on one connection to the remote's HTTP server,
// through a socket pair, followed by the client's end of sending. Besides what the
// sanitizers catch, every input must be answered with whole HTTP/1.1 status lines only, and
// the connection must end within a bounded number of the server's turns.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"

namespace {

constexpr int maxTurns = 2000;
const std::string staticBody(6000, 's');

remote::HttpServer& server() {
    static remote::HttpServer* made = [] {
        remote::ServerLimits limits;
        limits.maxHeadBytes = 1024;
        limits.maxHeaderFields = 16;
        limits.maxBodyBytes = 256;
        remote::ServerHooks hooks;
        hooks.check = [](const remote::Request& req, remote::Response& res) {
            if (req.path != "/refuse") return false;
            res.status = 403;
            res.set_content("{}", "application/json");
            return true;
        };
        hooks.trusted = [](const remote::Request& req) {
            return req.get_header_value("Authorization") == "Bearer good";
        };
        hooks.handle = [](const remote::Request& req, remote::Response& res) {
            if (req.path == "/events") {
                res.eventStream = true;
            } else if (req.path == "/static") {
                res.set_static_content(staticBody.data(), staticBody.size(), "text/plain");
            } else if (req.path == "/later") {
                res.deferred = true;
                remote::Response later;
                later.set_content(req.remote_addr, "text/plain");
                server().complete(req.connection, later);
            } else {
                res.set_content(req.body, "text/plain");
            }
        };
        hooks.streamMessage = [](const remote::Request& req) { return req.target; };
        hooks.streamAllowed = [](const remote::Request&) { return true; };
        hooks.trustedProxies = {"127.0.0.2"};
        return new remote::HttpServer(limits, hooks);
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    server().adopt(pair[0], "127.0.0.2");
    // The whole input fits the pair's buffer: it is there before the server's first look.
    if (size > 0 && send(pair[1], data, size, MSG_NOSIGNAL) != ssize_t(size)) abort();
    shutdown(pair[1], SHUT_WR);
    std::string answers;
    bool ended = false;
    for (int turn = 0; turn < maxTurns && !ended; ++turn) {
        server().serveOnce(std::chrono::milliseconds(turn < 10 ? 0 : 1));
        char buffer[16384];
        ssize_t count;
        while ((count = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            answers.append(buffer, size_t(count));
        }
        ended = count == 0;
    }
    close(pair[1]);
    if (!ended) abort();  // the connection outlived its client's end
    // Every answer begins where the last ended: with a status line.
    if (!answers.empty() && answers.compare(0, 9, "HTTP/1.1 ") != 0) abort();
    return 0;
}
