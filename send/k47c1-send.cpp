// A command source for the controller: hands it one command at a time through its working
// directory, the way every source does (lib/command_source), and waits until it is free.
//
//   k47c1-send [-d DIR] [-t SECONDS] [LINE...]
//   k47c1-send [-d DIR] [-t SECONDS] [-m MOTION] [-s SECONDS] [-c CAMERA] [-l LEVEL]
//   k47c1-send [-d DIR] [-t SECONDS] --shutdown
//   k47c1-send [-d DIR] --stop
//
// Sends each LINE, or with none each line of standard input, or the one command that the
// options describe, to the controller working in DIR (default: the current directory).
// -t: how long to wait for the turn, and again for the command to be carried out
// (default 120 s). A command still in place then may be under way: it is waited for until
// the longest command could have ended, plus 10 s, before it is withdrawn. Exit status 0
// when every command was carried out; 1 when one was not (it will not run later); 2 on bad
// usage; 3 when one was carried out but the controller did not signal free, so that it
// must not be sent again; 4 when a Stop (from any source) stopped it or cancelled it before
// it was sent. --stop stops the vehicle as the web remote's Stop does: status 0 when it
// stopped or nothing was under way, 1 when it could not stop it.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "command_encoding.h"
#include "command_handover.h"
#include "controller_stop.h"
#include "program_info.h"

namespace {

namespace cs = commandsource;

constexpr long maxTimeoutS = 86400;
constexpr int usageStatus = 2;

constexpr const char* usageText =
    "usage: k47c1-send [-d DIR] [-t SECONDS] [LINE...]\n"
    "       k47c1-send [-d DIR] [-t SECONDS] [-m MOTION] [-s SECONDS] [-c CAMERA] [-l LEVEL]\n"
    "       k47c1-send [-d DIR] [-t SECONDS] --shutdown\n"
    "       k47c1-send [-d DIR] --stop\n"
    "  MOTION: none, forward, backward, turn-left, turn-right, front-left, front-right,\n"
    "          back-left, back-right; SECONDS: 0 to 49.5 in steps of 0.5 (default 1);\n"
    "  CAMERA: keep, 4, 5 or 6; LEVEL: keep or 0 to 4\n";

constexpr const char* optionsText =
    "Sends each LINE, or each line of standard input, or the one command that the options\n"
    "describe, and waits until the controller has carried it out.\n"
    "  -d DIR      the controller's working directory (default: the current directory)\n"
    "  -t SECONDS  how long to wait for the turn, and again for the command (default 120)\n"
    "  -m MOTION   the motion; -s SECONDS its duration\n"
    "  -c CAMERA   the camera position; -l LEVEL the headlight level\n"
    "  --shutdown  blink and halt the board\n"
    "  --stop      stop the vehicle, whichever source gave the command\n"
    "  --help      show this help\n"
    "  --version   show the version\n";

// The message alone when there is one; the whole usage otherwise.
int usageError(const std::string& message) {
    if (message.empty()) {
        fputs(usageText, stderr);
    } else {
        fprintf(stderr, "k47c1-send: %s\n", message.c_str());
    }
    return usageStatus;
}

// A hand-over cut short by a signal takes its temporary file away first; between
// hand-overs there is nothing to take away, and the signal ends the program at once.
std::atomic<bool> handingOver{false};
std::atomic<bool> abandoned{false};
volatile sig_atomic_t endingSignal = 0;

// Ends by the signal that came, as the caller expects.
void endBySignal() {
    signal(endingSignal, SIG_DFL);
    raise(endingSignal);
}

void onEndingSignal(int signal) {
    endingSignal = signal;
    abandoned = true;
    if (!handingOver) endBySignal();
}

void handleEndingSignals() {
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool parseTimeout(const char* text, long& timeoutS) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value <= 0 || value > maxTimeoutS) {
        return false;
    }
    timeoutS = value;
    return true;
}

// The vehicle's Stop, from the command line.
int stopVehicle(const std::string& dir) {
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        fprintf(stderr, "k47c1-send: cannot open %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    cs::StopResult result = cs::stopVehicle(dirFd, "k47c1-send");
    close(dirFd);
    switch (result.outcome) {
        case cs::StopOutcome::signalled:
        case cs::StopOutcome::stoppedAlready:
            printf("k47c1-send: stopped%s: %s\n",
                   result.line.empty() ? "" : (" '" + result.line + "'").c_str(),
                   result.message.c_str());
            return 0;
        case cs::StopOutcome::lowBattery:
        case cs::StopOutcome::nothingUnderWay:
            printf("k47c1-send: %s\n", result.message.c_str());
            return 0;
        case cs::StopOutcome::noController:
        case cs::StopOutcome::notController:
        case cs::StopOutcome::notPermitted:
        case cs::StopOutcome::failed:
            break;
    }
    fprintf(stderr, "k47c1-send: not stopped: %s\n", result.message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".";
    long timeoutS = 120;
    cs::CommandRequest request;
    bool fromOptions = false;
    std::string error;
    bool stop = false;
    const option longOptions[] = {{"shutdown", no_argument, nullptr, 'S'},
                                  {"stop", no_argument, nullptr, 'X'},
                                  {"help", no_argument, nullptr, 'H'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {}};
    int choice;
    while ((choice = getopt_long(argc, argv, "d:t:m:s:c:l:", longOptions, nullptr)) != -1) {
        bool parsed = true;
        switch (choice) {
            case 'd':
                dir = optarg;
                break;
            case 't':
                if (!parseTimeout(optarg, timeoutS)) {
                    return usageError("-t wants a whole number of seconds from 1 to " +
                                      std::to_string(maxTimeoutS) + ", not '" + optarg + "'");
                }
                break;
            case 'm':
                parsed = cs::parseMotion(optarg, request.motion, error);
                break;
            case 's':
                request.seconds.emplace();
                parsed = cs::parseSeconds(optarg, *request.seconds, error);
                break;
            case 'c':
                parsed = cs::parseCamera(optarg, request.cameraPosition, error);
                break;
            case 'l':
                parsed = cs::parseHeadlight(optarg, request.headlightLevel, error);
                break;
            case 'S':
                request.shutdown = true;
                break;
            case 'X':
                stop = true;
                break;
            case 'H':
                printf("%s%s", usageText, optionsText);
                return 0;
            case 'V':
                programinfo::printVersion("k47c1-send");
                return 0;
            default:
                return usageError("");
        }
        if (!parsed) return usageError(error);
        fromOptions = fromOptions || (choice != 'd' && choice != 't' && choice != 'X');
    }
    if (stop) {
        if (fromOptions || optind < argc) return usageError("--stop takes no command");
        return stopVehicle(dir);
    }

    std::vector<std::string> lines(argv + optind, argv + argc);
    if (fromOptions) {
        if (!lines.empty()) return usageError("give either options or lines, not both");
        std::string line;
        if (!cs::encodeCommand(request, line, error)) return usageError(error);
        lines.push_back(line);
    }
    const bool fromInput = lines.empty();
    handleEndingSignals();
    const std::chrono::milliseconds timeout = std::chrono::seconds(timeoutS);
    const std::chrono::milliseconds withdrawAfter = cs::safeWithdrawalDelay();
    std::string line;
    for (size_t next = 0;; ++next) {
        if (fromInput) {
            if (!std::getline(std::cin, line)) break;
        } else {
            if (next == lines.size()) break;
            line = lines[next];
        }
        handingOver = true;
        if (abandoned) endBySignal();
        cs::HandOverResult result =
            cs::handOverCommand(dir, line, {timeout, timeout, withdrawAfter}, nullptr, &abandoned);
        handingOver = false;
        if (result.outcome != cs::HandOverOutcome::done) {
            fprintf(stderr, "k47c1-send: %s\n", result.message.c_str());
            if (abandoned) endBySignal();
            return cs::exitStatusOf(result.outcome);
        }
        if (abandoned) endBySignal();
    }
    return 0;
}
