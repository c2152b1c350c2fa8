/*
 * Runs a program as a child process in a temporary directory and watches it from outside, through
 * files, signals and its wait status. The constructor settles directories, ownership and the trace
 * setting; start() then calls the prepare hook, builds the environment and arguments, and forks.
 * From there the waiting methods poll the trace, the captured output and the working directory.
 * running() reaps the child and keeps its status in status_, which waitForExit() and the
 * destructor rely on. start() has to come before waits for the exit and before signals, since pid_
 * is -1 until then.
 */
#include "program_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// The setpriv arguments in start() spell out the same number. The two must agree, or the program
// would run as a user who does not own the files given to it here.
constexpr uid_t nobodyId = 65534;
constexpr const char* setprivPath = "/usr/bin/setpriv";
// Not a real picture's content, but cp copies bytes, and these are easy to recognise.
constexpr char samplePicture[] = "BM\x46\0\0\0\0\0\0\0\x36\0\0\0sample picture";

}  // namespace

// Writes by length, so that NUL bytes, as in the sample picture, arrive too; what the file held
// before is cut off first.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), std::streamsize(content.size()));
}

const std::vector<std::string> safeStopCalls = {
    "mraa_pwm_pulsewidth_us 6 0", "mraa_pwm_pulsewidth_us 5 0", "mraa_pwm_pulsewidth_us 3 0",
    "mraa_gpio_write 13 0"};

const std::vector<std::string> safeToolCalls = {
    "mraa_pwm_init 6",   "mraa_pwm_pulsewidth_us 6 0", "mraa_pwm_enable 6 0",
    "mraa_pwm_init 5",   "mraa_pwm_pulsewidth_us 5 0", "mraa_pwm_enable 5 0",
    "mraa_pwm_init 3",   "mraa_pwm_pulsewidth_us 3 0", "mraa_pwm_enable 3 0",
    "mraa_gpio_init 13", "mraa_gpio_dir 13 0",         "mraa_gpio_write 13 0",
};

testing::AssertionResult endsAtOnceWith(const std::vector<TraceLine>& trace,
                                        const std::vector<std::string>& calls) {
    // The sizes are unsigned: for a shorter trace the subtraction below would wrap round to a huge
    // index.
    if (trace.size() < calls.size()) return testing::AssertionFailure() << "trace too short";
    for (size_t i = 0; i < calls.size(); ++i) {
        // With 10 trace lines and 4 calls, i = 0 looks at index 6 and i = 3 at index 9, the last
        // line.
        const TraceLine& line = trace[trace.size() - calls.size() + i];
        if (line.call != calls[i] || line.timeUs != trace.back().timeUs) {
            return testing::AssertionFailure()
                   << "trace ends with " << line.timeUs << " " << line.call << " where " << calls[i]
                   << " was expected";
        }
    }
    return testing::AssertionSuccess();
}

bool endedBySignal(int status, int signal) {
    // waitForExit() returns -1 on a timeout, which is no wait status and must not reach the
    // macros.
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    // Moving on by one character, not by the length of part, finds overlaps: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::string commandOutput(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        if (line.rfind("batteryStatus=", 0) == 0 || line == "Battery low! Shutting down...") {
            continue;
        }
        // getline took the line feed off, so a last line without one comes out with one.
        kept += line + "\n";
    }
    return kept;
}

bool holdsAFileWatch(pid_t pid) {
    std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    bool found = false;
    // For a process that is gone the directory cannot be opened, and the answer stays false.
    if (DIR* dir = opendir(fdinfo.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            // An inotify descriptor lists each of its watches.
            if (readFile(fdinfo + "/" + entry->d_name).find("inotify wd:") != std::string::npos) {
                found = true;
            }
        }
        closedir(dir);
    }
    return found;
}

ProgramRun::Options simProgram(std::map<std::string, std::string> env) {
    ProgramRun::Options options;
    options.program = K47C1_SIM_PATH;
    options.env = std::move(env);
    return options;
}

ProgramRun::Options simProgramIn(const std::string& workDir,
                                 std::map<std::string, std::string> env) {
    ProgramRun::Options options = simProgram(std::move(env));
    // A workDir given here also keeps the constructor from writing a picture, so the other run's
    // IndicationPicture.bmp stays as it is.
    options.workDir = workDir;
    return options;
}

bool fileExists(const std::string& path) {
    // access() follows links, so a link that leads nowhere counts as missing.
    return access(path.c_str(), F_OK) == 0;
}

// Whether the user nobody may run path: every directory on the way must let it through,
// which a checkout in a private home directory does not.
bool nobodyCanRun(const std::string& path) {
    // A child tries it, because a process that has given up root in this way cannot take it back.
    pid_t child = fork();
    if (child == 0) {
        // Groups go first and the user last, since after setuid the process may no longer change
        // its groups. access() judges by the real user, which setuid changes too when root calls
        // it. _exit leaves the test's own exit handlers and buffered output alone.
        _exit(setgroups(0, nullptr) == 0 && setgid(nobodyId) == 0 && setuid(nobodyId) == 0 &&
                      access(path.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// reason is written only when the result is false.
bool canRunUnprivileged(std::string& reason) {
    if (geteuid() != 0) {
        return true;  // already unprivileged: run the program as we are
    }
    if (access(setprivPath, X_OK) != 0) {
        reason = "setpriv is not installed, so the program cannot be run as an unprivileged user";
        return false;
    }
    return true;
}

ProgramRun::ProgramRun(Options options) : options_(std::move(options)) {
    rootDir_ = root_.path();
    // A level below the root, so that the trace and the captured output are not among the files
    // the program finds in its working directory.
    workDir_ = options_.workDir.empty() ? rootDir_ + "/work" : options_.workDir;
    // For a shared directory this fails because it exists, and nothing changes.
    mkdir(workDir_.c_str(), 0755);
    if (options_.unprivileged && geteuid() == 0) {
        // The program, as nobody, writes its trace beside the working directory.
        chmod(rootDir_.c_str(), 0777);
        if (chown(workDir_.c_str(), nobodyId, nobodyId) != 0) perror("chown");
        if (!nobodyCanRun(options_.program)) {
            // Its own copy, where nobody can reach it, so that the run does not depend on
            // the modes of the directories that hold the build.
            std::string copy =
                programCopy_.path(options_.program.substr(options_.program.find_last_of('/') + 1));
            std::string command = "cp '" + options_.program + "' '" + copy + "'";
            // The directory needs the mode as well as the file: without search permission on it,
            // nobody could not reach the copy.
            if (system(command.c_str()) != 0 || chmod(copy.c_str(), 0755) != 0 ||
                chmod(programCopy_.path().c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot copy " << options_.program << " for the user nobody";
            }
            options_.program = copy;
        }
    }
    if (options_.withPicture && options_.workDir.empty()) {
        // The length keeps the NUL bytes inside the literal and leaves out the one that ends it;
        // built from the pointer alone, the string would stop at the first NUL.
        writeFile(path("IndicationPicture.bmp"),
                  std::string(samplePicture, sizeof samplePicture - 1));
    }
    options_.env["K47_SIM_TRACE"] = rootDir_ + "/trace";
}

ProgramRun::~ProgramRun() {
    if (outputReader_ >= 0) close(outputReader_);
    // Once the child has been reaped its number may belong to another process, so only one without
    // a status is killed.
    if (pid_ > 0 && status_ == -1) {
        // The negative number means the process group made in start(), so children of the program
        // or its wrapper end too.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void ProgramRun::start() {
    if (options_.prepare) {
        options_.prepare(workDir_);
    }
    // Looked up after prepare, which may be what puts the stale file there.
    staleCommandAtStart_ = fileExists(path("Commands.txt"));
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string name(*variable, strcspn(*variable, "="));
        // The test's own K47_SIM_ settings stay behind, and a name that the options set is not
        // inherited, so it does not occur twice: with PATH in the options, only that PATH is
        // passed on.
        if (name.rfind("K47_SIM_", 0) != 0 && options_.env.count(name) == 0) {
            environment.push_back(*variable);
        }
    }
    for (const auto& [name, value] : options_.env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings, so environment must not change from here on; the same
    // holds for arguments below.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> arguments;
    if (options_.unprivileged && geteuid() == 0) {
        arguments = {setprivPath, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // The wrapper comes after setpriv and so already runs as nobody, with the program as its
    // argument.
    arguments.insert(arguments.end(), options_.wrapper.begin(), options_.wrapper.end());
    arguments.push_back(options_.program);
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::string outPath = rootDir_ + "/stdout";
    std::string errPath = rootDir_ + "/stderr";
    int outputPipe[2] = {-1, -1};
    if (options_.output == Options::Output::pipe && pipe(outputPipe) != 0) perror("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = options_.output == Options::Output::pipe
                      ? outputPipe[1]
                      : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(workDir_.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Closed only after the dup2 calls, so that number 1 is free when the program starts and
        // goes to the next file it opens.
        if (options_.output == Options::Output::closed) close(1);
        // As a service manager starts it: nothing ignored or blocked that the test's own
        // runner may ignore or block.
        for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The read end goes too: while the child held it, writing after our end is closed would
        // not fail. The test for fd > 2 spares the standard descriptors and passes over the -1 of
        // an unused pipe.
        for (int fd : {in, out, err, outputPipe[0]}) {
            if (fd > 2) close(fd);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(pid_, pid_);
    if (outputPipe[1] >= 0) {
        // With our copy of the write end gone, the reader can see end of file once the program's
        // side is closed.
        close(outputPipe[1]);
        outputReader_ = outputPipe[0];
    }
}

bool ProgramRun::waitUntilReady() {
    return waitFor([&] {
        bool opened = false;
        for (const auto& line : trace()) {
            if (line.call.rfind("mraa_aio_init", 0) == 0) opened = true;
        }
        if (!opened) return false;
        // The start-up removal has run once the stale file is gone, or once rm has said
        // that there was none (or could not be started).
        std::string errors = stderrText();
        return staleCommandAtStart_
                   ? !fileExists(path("Commands.txt"))
                   : errors.find("rm: ") != std::string::npos ||
                         errors.find("The shell command 'rm Commands.txt'") != std::string::npos;
    });
}

void ProgramRun::dropCommand(const std::string& line, mode_t mode) {
    std::string temporary = path("Commands.tmp");
    writeFile(temporary, line);
    // Mode and owner are settled before the rename, because the controller may take the file as
    // soon as it bears its final name.
    chmod(temporary.c_str(), mode);
    if (options_.unprivileged && geteuid() == 0) {
        if (chown(temporary.c_str(), nobodyId, nobodyId) != 0) perror("chown");
    }
    if (rename(temporary.c_str(), path("Commands.txt").c_str()) != 0) perror("rename");
}

bool ProgramRun::runCommand(const std::string& line, std::chrono::milliseconds timeout) {
    // As a command source does: the picture comes back once the controller is free.
    std::string picture = path("K47_CommandFree.bmp");
    unlink(picture.c_str());
    dropCommand(line);
    // The busy pin alone would prove nothing: the low write of an earlier command may still be the
    // latest in the trace.
    return waitFor(
        [&] {
            return fileExists(picture) && !fileExists(path("Commands.txt")) &&
                   lastBusyWrite() == "mraa_gpio_write 13 0";
        },
        timeout);
}

int ProgramRun::countCalls(const std::string& call) const {
    int count = 0;
    for (const auto& line : trace()) count += line.call == call ? 1 : 0;
    return count;
}

std::string ProgramRun::lastBusyWrite() const {
    std::vector<TraceLine> lines = trace();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->call.rfind("mraa_gpio_write 13 ", 0) == 0) return line->call;
    }
    return "";
}

bool ProgramRun::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
    return pollUntil(condition, timeout, std::chrono::milliseconds(2));
}

int ProgramRun::waitForExit(std::chrono::milliseconds timeout) {
    if (status_ != -1) return status_;
    // The result can be ignored, since running() stores the status; after a timeout it is still
    // -1.
    waitFor([this] { return !running(); }, timeout);
    return status_;
}

bool ProgramRun::running() {
    if (status_ != -1) return false;
    int status = 0;
    // A child's exit status can be collected only once, hence the copy in status_. With WNOHANG
    // the call returns 0 while the child runs.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

void ProgramRun::closeOutputReader() {
    if (outputReader_ >= 0) close(outputReader_);
    // Keeps the destructor from closing a number that may by then belong to another file.
    outputReader_ = -1;
}

void ProgramRun::sendSignal(int signal) {
    // To the one process, not to its group as in the destructor.
    kill(pid_, signal);
}

std::string ProgramRun::stdoutText() const {
    return readFile(rootDir_ + "/stdout");
}

std::string ProgramRun::stderrText() const {
    return readFile(rootDir_ + "/stderr");
}

std::vector<TraceLine> ProgramRun::trace() const {
    std::vector<TraceLine> lines;
    std::string content = readFile(rootDir_ + "/trace");
    // A line counts once its line feed is written.
    content.erase(content.find_last_of('\n') == std::string::npos ? 0
                                                                  : content.find_last_of('\n') + 1);
    std::istringstream text(content);
    std::string line;
    while (std::getline(text, line)) {
        // "1500 mraa_gpio_write 13 0" becomes the time 1500 and the call "mraa_gpio_write 13 0"; a
        // line without a blank is passed over.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        lines.push_back({std::atoll(line.substr(0, blank).c_str()), line.substr(blank + 1)});
    }
    return lines;
}
