// Small pieces that the tests and the benchmark's programs share: waiting for a condition,
// reading a file, a directory, a process's state or size and whether a lock is held,
// reading what a command run through the shell wrote, and an HTTP exchange with a server
// on this host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

// The whole content of path; "" when it cannot be read.
std::string readFile(const std::string& path);

// Whether condition holds, tried once each `every` until timeout has passed and once more then.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every);

// Whether process pid is gone, or only a zombie that its parent has not collected yet.
bool processGone(pid_t pid);

// The resident size of process pid, in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid);

// Whether someone holds a lock (flock) on the file at path; opened without waiting, as a
// planted FIFO would have it.
bool lockIsHeld(const std::string& path);

// The names in directory, without those that begin with a dot; none when it cannot be read.
std::set<std::string> filesIn(const std::string& directory);

// Reads pipe (from popen) to its end into output and closes it; pclose's wait status.
int finishPipe(FILE* pipe, std::string& output);

// A connection to 127.0.0.1:port made from the local address from ("" leaves it to the
// system); -1 when it cannot be made.
int connectFrom(const std::string& from, int port);

// How exchangeHttp talks to the server.
struct ExchangeOptions {
    std::string from;      // the local address to connect from ("": the system's choice)
    int waitMs = 10000;    // the longest wait for more of the answer; -1: until it closes
    bool noDelay = false;  // TCP_NODELAY, for timing the answer alone
};

// Sends request on a connection of its own to 127.0.0.1:port and reads until the server
// closes it or options.waitMs pass without more; what came ("" without a connection).
std::string exchangeHttp(int port, const std::string& request,
                         const ExchangeOptions& options = ExchangeOptions());

// The status of an HTTP/1.1 answer; -1 when answer does not begin with a status line.
int httpStatus(const std::string& answer);

// Whether fd has something to read (or its end) within waitMs.
bool hasInput(int fd, int waitMs);

// One whole answer read from fd, its head and the body its Content-Length gives; what came
// when waitMs pass without more or the connection ends first.
std::string readHttpAnswer(int fd, int waitMs);
