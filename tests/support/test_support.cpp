/*
 * Lets tests observe processes, locks, directories, pipes and local servers from outside. Most
 * failures come back as plain values such as an empty string, -1 or false, so the helpers can
 * serve as conditions for pollUntil. exchangeHttp opens and closes its own connection, while
 * readHttpAnswer works on a descriptor the caller owns, such as one from connectFrom, and can be
 * called again for the next answer.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(every);
    }
    // Catches a condition that came true during the last sleep, and gives a zero timeout its one
    // try.
    return condition();
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The name in parentheses may itself hold spaces or parentheses, so only the last one ends it.
    // In "42 (a) b) Z 1" the state letter is two characters after that.
    size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

long residentKiB(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // atol skips the padding after the six characters of the label and stops before the unit. A
    // zombie has no such line and gives -1.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool lockIsHeld(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Tries to take the lock on a newly opened description, so a lock this same process holds
    // through another open counts too. If the try succeeds, close releases it again.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

std::set<std::string> filesIn(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = opendir(directory.c_str());
    while (dirent* entry = dir == nullptr ? nullptr : readdir(dir)) {
        if (entry->d_name[0] != '.') names.insert(entry->d_name);
    }
    if (dir != nullptr) closedir(dir);
    return names;
}

int finishPipe(FILE* pipe, std::string& output) {
    char buffer[512];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    // Closing only after the end of the output matters: a command still writing would otherwise
    // meet a closed pipe.
    return pclose(pipe);
}

int connectFrom(const std::string& from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (!from.empty()) {
        inet_pton(AF_INET, from.c_str(), &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
    }
    // Set only after bind, which needs port 0 so that the system picks a free local port; the same
    // structure then becomes the destination.
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string exchangeHttp(int port, const std::string& request, const ExchangeOptions& options) {
    int fd = connectFrom(options.from, port);
    if (fd < 0) return "";
    if (options.noDelay) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // MSG_NOSIGNAL turns a connection the server has already closed into an error instead of a
    // SIGPIPE that would end the test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[16384];
    pollfd ready = {fd, POLLIN, 0};
    // The wait starts afresh after each piece, so it limits silence and not the whole exchange. A
    // server that keeps the connection open costs one full wait after its answer.
    while (poll(&ready, 1, options.waitMs) == 1) {
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        answer.append(buffer, size_t(count));
    }
    close(fd);
    return answer;
}

int httpStatus(const std::string& answer) {
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return atoi(answer.c_str() + 9);
}

bool hasInput(int fd, int waitMs) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, waitMs) == 1;
}

std::string readHttpAnswer(int fd, int waitMs) {
    std::string answer;
    size_t wanted = std::string::npos;
    char buffer[16384];
    while (answer.size() < wanted) {
        // Byte by byte until the head is in, so that nothing of a next answer is taken.
        const size_t room =
            wanted == std::string::npos ? 1 : std::min(sizeof buffer, wanted - answer.size());
        if (!hasInput(fd, waitMs)) break;
        ssize_t count = recv(fd, buffer, room, 0);
        if (count <= 0) break;
        answer.append(buffer, size_t(count));
        if (wanted != std::string::npos) continue;
        const size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        const size_t field = answer.find("\r\nContent-Length: ");
        const size_t length = field != std::string::npos && field < headEnd
                                  ? size_t(std::stoull(answer.substr(field + 18, 20)))
                                  : 0;
        // With the blank line found at 38 and a length of 5, wanted is 38 + 4 + 5 = 47; 42 bytes
        // are in, so the next read asks for at most 5. Without a length the loop ends at the head.
        wanted = headEnd + 4 + length;
    }
    return answer;
}
