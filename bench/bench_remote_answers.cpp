// bench-remote-answers: times the web remote's answers, one request on a fresh connection
// at a time, as a phone that polls does: GET /api/state, and POST /api/commands with a command that
// sets the headlight, which takes little beyond the busy pause. Prints "state US" and "command US"
// per sample.
//   bench-remote-answers -p PORT -k TOKEN_FILE [-n ROUNDS] [-c COMMAND_ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_clock.h"
#include "test_support.h"

namespace {

// One exchange, waiting as long as the remote takes; the answer's status line, or "" when
// it failed.
std::string exchange(int port, const std::string& request) {
    ExchangeOptions options;
    options.waitMs = -1;
    options.noDelay = true;
    std::string answer = exchangeHttp(port, request, options);
    return answer.substr(0, answer.find("\r\n"));
}

// Times rounds exchanges of request, each of which must answer with status.
bool timeRounds(const char* name, int port, const std::string& request, const char* status,
                int rounds) {
    for (int round = 0; round < rounds; ++round) {
        int64_t startNs = monotonicNowNs();
        std::string line = exchange(port, request);
        int64_t tookNs = monotonicNowNs() - startNs;
        if (line.find(status) == std::string::npos) {
            fprintf(stderr, "bench-remote-answers: %s answered '%s'\n", name, line.c_str());
            return false;
        }
        printf("%s %.1f\n", name, double(tookNs) / 1000);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, rounds = 100, commandRounds = 50;
    std::string tokenFile;
    for (int option; (option = getopt(argc, argv, "p:k:n:c:")) != -1;) {
        switch (option) {
            case 'p':
                port = atoi(optarg);
                break;
            case 'k':
                tokenFile = optarg;
                break;
            case 'n':
                rounds = atoi(optarg);
                break;
            case 'c':
                commandRounds = atoi(optarg);
                break;
            default:
                fprintf(stderr,
                        "usage: bench-remote-answers -p PORT -k TOKEN_FILE [-n N] [-c N]\n");
                return 2;
        }
    }
    std::ifstream file(tokenFile);
    std::string token;
    if (port <= 0 || !std::getline(file, token)) {
        fprintf(stderr, "bench-remote-answers: needs -p PORT and a readable -k TOKEN_FILE\n");
        return 2;
    }
    const std::string head =
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n";
    const std::string body = R"({"headlight": 3})";
    bool ok = timeRounds("state", port, "GET /api/state" + head + "\r\n", " 200 ", rounds) &&
              timeRounds("command", port,
                         "POST /api/commands" + head +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         " 202 ", commandRounds);
    return ok ? 0 : 1;
}
