// A command source for the controller: hands it one command line at a time through
// Commands.txt, the way the controller expects, and waits until it is free again.
//
//   k47c1-send [-d DIR] [-t SECONDS] [LINE...]
//
// Sends each LINE, or with none each line of standard input, to the controller working
// in DIR (default: the current directory). For each one it waits until no command is
// pending, removes K47_CommandFree.bmp, writes the line to a temporary file in DIR and
// renames it to Commands.txt, so that the controller never sees half a line; then it
// waits until Commands.txt is gone and K47_CommandFree.bmp has been copied anew.
// Exit status 1 when a command is not taken within SECONDS (default 120), 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Polls every millisecond until condition holds or the timeout passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::steady_clock::time_point deadline) {
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool writeWhole(const std::string& path, const std::string& content) {
    // Readable and writable as the umask allows: the controller may run as another user.
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file < 0) return false;
    bool written = write(file, content.data(), content.size()) == ssize_t(content.size());
    return close(file) == 0 && written;
}

bool sendCommand(const std::string& dir, const std::string& line, std::chrono::seconds timeout) {
    const std::string command = dir + "/Commands.txt";
    const std::string picture = dir + "/K47_CommandFree.bmp";
    const std::string temporary = dir + "/.Commands.txt." + std::to_string(getpid());
    auto deadline = std::chrono::steady_clock::now() + timeout;

    // Never replace a command that the controller has not taken yet.
    if (!waitFor([&] { return !exists(command); }, deadline)) {
        fprintf(stderr, "k47c1-send: a command is still pending in %s\n", command.c_str());
        return false;
    }
    unlink(picture.c_str());
    if (!writeWhole(temporary, line + "\n") || rename(temporary.c_str(), command.c_str()) != 0) {
        fprintf(stderr, "k47c1-send: cannot write %s: %s\n", command.c_str(), strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    if (!waitFor([&] { return !exists(command) && exists(picture); }, deadline)) {
        fprintf(stderr, "k47c1-send: the controller did not take '%s' within %lld s\n",
                line.c_str(), static_cast<long long>(timeout.count()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".";
    long timeoutS = 120;
    int option;
    while ((option = getopt(argc, argv, "d:t:")) != -1) {
        char* end = nullptr;
        switch (option) {
            case 'd':
                dir = optarg;
                break;
            case 't':
                timeoutS = strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || timeoutS <= 0) {
                    fprintf(stderr, "k47c1-send: -t wants a whole number of seconds\n");
                    return 2;
                }
                break;
            default:
                fprintf(stderr, "usage: k47c1-send [-d DIR] [-t SECONDS] [LINE...]\n");
                return 2;
        }
    }
    std::vector<std::string> lines(argv + optind, argv + argc);
    bool fromInput = lines.empty();
    std::string line;
    for (size_t next = 0;; ++next) {
        if (fromInput) {
            if (!std::getline(std::cin, line)) break;
        } else {
            if (next == lines.size()) break;
            line = lines[next];
        }
        if (!sendCommand(dir, line, std::chrono::seconds(timeoutS))) return 1;
    }
    return 0;
}
