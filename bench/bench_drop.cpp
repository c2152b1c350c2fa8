// Drops commands into a working directory the way a command source does, and times how a
// program that takes them answers: from the rename that drops Commands.txt to the
// program's commandsLine= line, read through a pipe from its standard output, and to the
// command being done.
//
//   bench-drop -d DIR [-n ROUNDS] [-w WARMUP] [-r TEXT] [-p] [-s SENDER] [-b] [-i SECONDS]
//              -- PROGRAM [ARG...]
//
//   -d DIR     the working directory; PROGRAM runs in it, in a process group of its own
//   -n ROUNDS  rounds measured (default 1000), after WARMUP rounds that are not (default 10)
//   -r TEXT    PROGRAM is ready once its standard error holds TEXT (default: at once)
//   -p         a command is done when K47_CommandFree.bmp is back, whole (it is removed
//              before each drop); otherwise when Commands.txt is gone
//   -s SENDER  each command is dropped by running SENDER LINE in DIR, and is done when
//              SENDER has ended successfully
//   -b         read busily, never sleeping, so that the reader's own wake-up (tens of
//              microseconds to milliseconds on a virtual machine) is not counted; only
//              where the reader has a core of its own
//   -i SECONDS before the rounds, leaves PROGRAM idle that long and prints "idle-cpu
//              PERCENT": the CPU time its process group took, in percent of one core
//
// Each round drops a distinct line that asks for nothing but the busy pause, and the echo
// must be of that line, once. Between rounds the program idles for 2 to 5 ms.
// Prints "reaction US" (not with -s) and "done US" for each round measured, in
// microseconds from the drop. Exit status 1 when PROGRAM does not start, answer or finish
// a command in time, 2 on bad usage.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"

namespace {

constexpr const char* commandFileName = "Commands.txt";
constexpr const char* freePictureName = "K47_CommandFree.bmp";
constexpr const char* echoPrefix = "commandsLine='";
constexpr int64_t startTimeoutNs = 20 * int64_t{1000000000};
constexpr int64_t roundTimeoutNs = 20 * int64_t{1000000000};

struct Options {
    std::string dir;
    int rounds = 1000;
    int warmupRounds = 10;
    std::string readyText;
    bool freePicture = false;
    bool busyReader = false;
    int idleSeconds = 0;
    std::string sender;
    std::vector<char*> program;  // with its arguments, ending in a null pointer
    std::string programPath;     // program[0], to be found from DIR
};

// The program under measurement and what it has said so far.
struct Subject {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int watchFd = -1;        // inotify on the working directory
    std::string outPending;  // standard output after its last complete line
    std::string errText;     // all of standard error, for readiness and failures
};

struct Round {
    std::string line;
    int64_t droppedNs = 0;
    int64_t answeredNs = 0;  // the echo of line was read; 0: not yet
    int64_t doneNs = 0;      // 0: not yet
    pid_t senderPid = -1;
    int senderFd = -1;  // pidfd of the sender; readable once it has ended
};

volatile sig_atomic_t subjectGroup = 0;

// The program runs in a group of its own, out of reach of the terminal's Ctrl-C: it goes
// down with us.
void stopSubjectAndExit(int signal) {
    if (subjectGroup > 0) kill(-subjectGroup, SIGTERM);
    _exit(128 + signal);
}

void fail(const Subject& subject, const std::string& message) {
    if (subjectGroup > 0) kill(-subjectGroup, SIGTERM);
    fprintf(stderr, "bench-drop: %s\n", message.c_str());
    if (!subject.errText.empty()) {
        fprintf(stderr, "its standard error:\n%s", subject.errText.c_str());
    }
    exit(1);
}

bool parseCount(const char* text, int low, int& value) {
    char* end = nullptr;
    long parsed = strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < low || parsed > 1000000) return false;
    value = int(parsed);
    return true;
}

// The programs run in DIR: a path relative to ours becomes absolute. A bare name is left
// to the search path. Empty when the program is not there.
std::string programPathFrom(const std::string& path) {
    if (path.find('/') == std::string::npos) return path;
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        fprintf(stderr, "bench-drop: %s: %s\n", path.c_str(), strerror(errno));
        return "";
    }
    std::string absolute = resolved;
    free(resolved);
    return absolute;
}

bool parseOptions(int argc, char** argv, Options& options) {
    int option;
    while ((option = getopt(argc, argv, "+d:n:w:r:ps:bi:")) != -1) {
        switch (option) {
            case 'd':
                options.dir = optarg;
                break;
            case 'n':
                if (!parseCount(optarg, 1, options.rounds)) return false;
                break;
            case 'w':
                if (!parseCount(optarg, 0, options.warmupRounds)) return false;
                break;
            case 'r':
                options.readyText = optarg;
                break;
            case 'p':
                options.freePicture = true;
                break;
            case 's':
                options.sender = optarg;
                break;
            case 'b':
                options.busyReader = true;
                break;
            case 'i':
                if (!parseCount(optarg, 1, options.idleSeconds)) return false;
                break;
            default:
                return false;
        }
    }
    options.program.assign(argv + optind, argv + argc);
    options.program.push_back(nullptr);
    if (options.dir.empty() || options.program.size() < 2) return false;
    options.programPath = programPathFrom(options.program[0]);
    if (!options.sender.empty()) {
        options.sender = programPathFrom(options.sender);
        if (options.sender.empty()) return false;
    }
    return !options.programPath.empty();
}

std::string pathIn(const Options& options, const char* name) {
    return options.dir + "/" + name;
}

// Clock ticks of CPU time that the live processes of the group have taken so far.
long long groupCpuTicks(pid_t group) {
    long long ticks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = readdir(proc)) {
        std::string stat = "/proc/" + std::string(entry->d_name) + "/stat";
        FILE* file =
            entry->d_name[0] >= '1' && entry->d_name[0] <= '9' ? fopen(stat.c_str(), "r") : nullptr;
        if (file == nullptr) continue;
        char text[1024] = {};
        size_t length = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        text[length] = '\0';
        // The fields after the command name, which may hold anything, from the state on.
        const char* fields = strrchr(text, ')');
        long long processGroup = 0;
        long long userTicks = 0;
        long long systemTicks = 0;
        if (fields != nullptr &&
            sscanf(fields + 1, " %*c %*d %lld %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld",
                   &processGroup, &userTicks, &systemTicks) == 3 &&
            processGroup == group) {
            ticks += userTicks + systemTicks;
        }
    }
    closedir(proc);
    return ticks;
}

void startSubject(const Options& options, Subject& subject) {
    subject.watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (subject.watchFd < 0 ||
        inotify_add_watch(subject.watchFd, options.dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
        fail(subject, "cannot watch " + options.dir + ": " + strerror(errno));
    }
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        fail(subject, std::string("pipe: ") + strerror(errno));
    }
    pid_t parent = getpid();
    subject.pid = fork();
    if (subject.pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || chdir(options.dir.c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
            _exit(127);
        }
        execvp(options.programPath.c_str(), options.program.data());
        fprintf(stderr, "cannot run %s: %s\n", options.program[0], strerror(errno));
        _exit(127);
    }
    if (subject.pid < 0) fail(subject, std::string("fork: ") + strerror(errno));
    setpgid(subject.pid, subject.pid);
    subjectGroup = subject.pid;
    close(outPipe[1]);
    close(errPipe[1]);
    subject.outFd = outPipe[0];
    subject.errFd = errPipe[0];
}

void stopSubject(Subject& subject) {
    kill(-subject.pid, SIGTERM);
    int64_t deadlineNs = monotonicNowNs() + 5 * int64_t{1000000000};
    while (waitpid(subject.pid, nullptr, WNOHANG) == 0) {
        if (monotonicNowNs() > deadlineNs) {
            kill(-subject.pid, SIGKILL);
            waitpid(subject.pid, nullptr, 0);
            break;
        }
        usleep(1000);
    }
    subjectGroup = 0;
}

void takeOutputLine(const Subject& subject, const std::string& text, int64_t nowNs, Round* round) {
    if (text.rfind(echoPrefix, 0) != 0) return;  // the battery monitor's lines and the like
    std::string expected = echoPrefix + (round != nullptr ? round->line : "");
    if (round == nullptr || text.rfind(expected, 0) != 0) {
        fail(subject, "unexpected echo: " + text);
    }
    if (round->answeredNs != 0) fail(subject, "the same command echoed twice: " + text);
    round->answeredNs = nowNs;
}

void readOutput(Subject& subject, int64_t nowNs, Round* round) {
    char chunk[4096];
    ssize_t length = read(subject.outFd, chunk, sizeof chunk);
    if (length <= 0) fail(subject, "the program has ended");
    subject.outPending.append(chunk, size_t(length));
    for (size_t end; (end = subject.outPending.find('\n')) != std::string::npos;) {
        std::string text = subject.outPending.substr(0, end);
        subject.outPending.erase(0, end + 1);
        takeOutputLine(subject, text, nowNs, round);
    }
}

void readWatch(const Options& options, Subject& subject, int64_t nowNs, Round* round) {
    alignas(inotify_event) char events[4096];
    ssize_t length = read(subject.watchFd, events, sizeof events);
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += ssize_t(sizeof(inotify_event) + event->len);
        if (round == nullptr || !options.sender.empty() || event->len == 0) continue;
        // The picture counts once it is whole: renamed into place, or written in place.
        bool done = options.freePicture ? (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0 &&
                                              strcmp(event->name, freePictureName) == 0
                                        : (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 &&
                                              strcmp(event->name, commandFileName) == 0;
        if (done && round->doneNs == 0) round->doneNs = nowNs;
    }
}

void readSenderEnd(Subject& subject, int64_t nowNs, Round& round) {
    int status = 0;
    waitpid(round.senderPid, &status, 0);
    close(round.senderFd);
    round.senderFd = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(subject, "the sender failed on '" + round.line + "'");
    }
    round.doneNs = nowNs;
}

// Reads everything the program says and does until finished() holds or deadlineNs has
// passed; returns whether it held. round, when given, collects the answer and the end.
template <typename Finished>
bool follow(const Options& options, Subject& subject, Round* round, int64_t deadlineNs,
            Finished finished) {
    while (!finished()) {
        int64_t remainingNs = deadlineNs - monotonicNowNs();
        if (remainingNs <= 0) return false;
        pollfd fds[] = {{subject.outFd, POLLIN, 0},
                        {subject.errFd, POLLIN, 0},
                        {subject.watchFd, POLLIN, 0},
                        {round != nullptr ? round->senderFd : -1, POLLIN, 0}};
        timespec timeout{0, 0};
        if (!options.busyReader) {
            timeout = {time_t(remainingNs / 1000000000), long(remainingNs % 1000000000)};
        }
        if (ppoll(fds, 4, &timeout, nullptr) < 0 && errno != EINTR) {
            fail(subject, std::string("poll: ") + strerror(errno));
        }
        // One time for all that woke us: the echo is stamped before anything else is read.
        int64_t nowNs = monotonicNowNs();
        if (fds[1].revents != 0) {
            char chunk[4096];
            ssize_t length = read(subject.errFd, chunk, sizeof chunk);
            if (length > 0) subject.errText.append(chunk, size_t(length));
        }
        if (fds[0].revents != 0) readOutput(subject, nowNs, round);
        if (fds[2].revents != 0) readWatch(options, subject, nowNs, round);
        if (fds[3].revents != 0) readSenderEnd(subject, nowNs, *round);
    }
    return true;
}

void writeWhole(const Subject& subject, const std::string& path, const std::string& content) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || write(file, content.data(), content.size()) != ssize_t(content.size()) ||
        close(file) != 0) {
        fail(subject, "cannot write " + path + ": " + strerror(errno));
    }
}

void startSender(const Options& options, Subject& subject, Round& round) {
    std::vector<char*> argv = {const_cast<char*>(options.sender.c_str()),
                               const_cast<char*>(round.line.c_str()), nullptr};
    round.droppedNs = monotonicNowNs();
    round.senderPid = fork();
    if (round.senderPid == 0) {
        // Our standard output holds the figures alone.
        if (chdir(options.dir.c_str()) != 0 || dup2(2, 1) < 0) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    round.senderFd = int(syscall(SYS_pidfd_open, round.senderPid, 0));
    if (round.senderPid < 0 || round.senderFd < 0) {
        fail(subject, "cannot run " + options.sender + ": " + strerror(errno));
    }
}

void dropCommand(const Options& options, Subject& subject, Round& round) {
    if (!options.sender.empty()) {
        startSender(options, subject, round);
        return;
    }
    std::string temporary = pathIn(options, ".Commands.txt.bench");
    writeWhole(subject, temporary, round.line + "\n");
    if (options.freePicture) unlink(pathIn(options, freePictureName).c_str());
    round.droppedNs = monotonicNowNs();
    if (rename(temporary.c_str(), pathIn(options, commandFileName).c_str()) != 0) {
        fail(subject, std::string("cannot drop the command: ") + strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        fprintf(stderr,
                "usage: bench-drop -d DIR [-n ROUNDS] [-w WARMUP] [-r TEXT] [-p] [-s SENDER] [-b] "
                "[-i SECONDS] -- PROGRAM [ARG...]\n");
        return 2;
    }
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, stopSubjectAndExit);

    Subject subject;
    startSubject(options, subject);
    if (!follow(options, subject, nullptr, monotonicNowNs() + startTimeoutNs,
                [&] { return subject.errText.find(options.readyText) != std::string::npos; })) {
        fail(subject, "the program did not say that it is ready");
    }

    if (options.idleSeconds > 0) {
        long long startTicks = groupCpuTicks(subject.pid);
        int64_t startNs = monotonicNowNs();
        follow(options, subject, nullptr, startNs + options.idleSeconds * int64_t{1000000000},
               [] { return false; });
        double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
        double cpuSeconds = double(groupCpuTicks(subject.pid) - startTicks) / ticksPerSecond;
        printf("idle-cpu %.1f\n", 100.0 * cpuSeconds / (double(monotonicNowNs() - startNs) / 1e9));
    }

    std::mt19937 random(4711);
    std::uniform_int_distribution<int64_t> idleNs(2000000, 5000000);
    for (int index = 0; index < options.warmupRounds + options.rounds; ++index) {
        // Positions 0-5 are free; the rest asks for no motion, camera or headlight.
        char line[32];
        snprintf(line, sizeof line, "%06dxxxxxxxx", index % 1000000);
        Round round;
        round.line = line;
        dropCommand(options, subject, round);
        if (!follow(options, subject, &round, round.droppedNs + roundTimeoutNs,
                    [&] { return round.answeredNs != 0 && round.doneNs != 0; })) {
            fail(subject, std::string("no ") + (round.answeredNs == 0 ? "echo" : "end") + " of '" +
                              round.line + "' within 20 s");
        }
        if (index >= options.warmupRounds) {
            if (options.sender.empty()) {
                printf("reaction %.1f\n", double(round.answeredNs - round.droppedNs) / 1000.0);
            }
            printf("done %.1f\n", double(round.doneNs - round.droppedNs) / 1000.0);
        }
        // Idle, and see that nothing more comes of this command.
        follow(options, subject, &round, monotonicNowNs() + idleNs(random), [] { return false; });
    }
    stopSubject(subject);
    return fflush(stdout) == 0 ? 0 : 1;
}
