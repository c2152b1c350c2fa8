// A working directory shared with command sources that may run as other users, and a
// process environment that may be hostile: one row per way in which such an environment
// can try to make the controller run a command twice, lose one, hang, stop working, or
// read or write something outside its directory. Every row shows that the controller
// keeps working: a battery check still comes due, a following good command is carried out
// exactly once, nothing outside the working directory changes, and SIGTERM still stops it
// within a second.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "program_harness.h"

namespace {

// The harness runs unprivileged programs under the same number, so what is chowned to it here
// belongs to the controller there.
constexpr uid_t nobodyId = 65534;
// Each row ends with a search for this text in the captured output and in the copied picture;
// finding it means that a file outside was read.
const std::string secretText = "root-only first line\n";
// The good command after each row's hazard: the camera at 5 is asked for by no row.
const std::string followUp = "xxxxxx001xx053\n";
// The whole call as the trace has it after the time, since countCalls compares for equality.
const std::string followUpCameraCall = "mraa_pwm_pulsewidth_us 3 1400";

std::string outsideDir(const ProgramRun& program) {
    // Beside the working directory and under the run's own root: the program reaches it as
    // ../outside, and it is removed with the run.
    return program.rootDir() + "/outside";
}
// Takes the directory and not the run, because the prepare hooks are given nothing else.
std::string secretPath(const std::string& workDir) {
    return workDir + "/../outside/secret";
}

// Every file outside the working directory that a row could reach, with its content and
// modification time.
std::map<std::string, std::string> snapshotOutside(const ProgramRun& program) {
    std::map<std::string, std::string> files;
    if (DIR* dir = opendir(outsideDir(program).c_str())) {
        while (dirent* entry = readdir(dir)) {
            // The entry "." is kept, and with it the directory's own modification time. That
            // changes when a name is added or removed, so even a file that is gone again before
            // the second snapshot shows.
            if (entry->d_name == std::string("..")) continue;  // holds the run's own output
            std::string path = outsideDir(program) + "/" + entry->d_name;
            struct stat status {};
            // lstat describes a link itself and not what it leads to.
            lstat(path.c_str(), &status);
            // Time first, then the content for regular files only; reading a FIFO here could block
            // the test.
            files[entry->d_name] = std::to_string(status.st_mtim.tv_sec) + "." +
                                   std::to_string(status.st_mtim.tv_nsec) + " " +
                                   (S_ISREG(status.st_mode) ? readFile(path) : "");
        }
        closedir(dir);
    }
    return files;
}

// Counts reads and not battery checks, so callers look only for an increase.
int batteryReadings(const ProgramRun& program) {
    int count = 0;
    for (const auto& line : program.trace()) {
        count += line.call.rfind("mraa_aio_read", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Drops a command as root with mode 0666: the controller, as nobody, may write it but not
// remove it from a directory it may not write or a sticky one.
void dropOwnedByRoot(ProgramRun& program, const std::string& line) {
    // dropCommand() would hand the file to nobody in an unprivileged run; here it stays with the
    // test's user, which is what these rows need.
    std::string temporary = program.path("Commands.root");
    writeFile(temporary, line);
    // Set explicitly, because the umask may take write permission from a newly created file.
    chmod(temporary.c_str(), 0666);
    rename(temporary.c_str(), program.path("Commands.txt").c_str());
}

// Waits until the controller has carried out a command and is idle again.
bool waitUntilIdleAfter(ProgramRun& program, const std::string& call, int times) {
    // Both parts are needed: the call may appear while the command is still running, and the pin
    // may be low from before it. A call made twice also satisfies the wait, so "exactly once" has
    // to be checked separately with countCalls. The count covers the whole trace, earlier commands
    // included.
    return program.waitFor([&] {
        return program.countCalls(call) >= times &&
               program.lastBusyWrite() == "mraa_gpio_write 13 0";
    });
}

// Waits for a message: the controller may be writing it just now.
bool stderrSays(ProgramRun& program, const std::string& message) {
    return program.waitFor([&] { return program.stderrText().find(message) != std::string::npos; });
}

// Returns while the command may still be under way, so that a row can act in the middle of it;
// waitUntilIdleAfter is for its end.
bool waitForCall(ProgramRun& program, const std::string& call) {
    return program.waitFor([&] { return program.countCalls(call) > 0; });
}

void makeFifo(const std::string& path) {
    // mkfifo fails on a name that exists, and the run's constructor has already put a picture in
    // place.
    unlink(path.c_str());
    // A failed assertion leaves only this function; the row that called it goes on.
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
}

// Puts a second name of the root-only secret, made by makeName (symlink or link), in place
// of IndicationPicture.bmp.
std::function<void(const std::string&)> pictureNamingTheSecret(int (*makeName)(const char*,
                                                                               const char*)) {
    return [makeName](const std::string& workDir) {
        std::string picture = workDir + "/IndicationPicture.bmp";
        // Neither symlink nor link replaces an existing name, so the picture from the constructor
        // has to go first.
        unlink(picture.c_str());
        ASSERT_EQ(makeName(secretPath(workDir).c_str(), picture.c_str()), 0);
    };
}

// A command goes through, but the picture is not copied: IndicationPicture.bmp is "what".
std::function<void(ProgramRun&)> commandRunsPictureNotCopied(const std::string& what) {
    // what is captured by copy, because the function returned here is kept in the table long after
    // the parameter is gone.
    return [what](ProgramRun& program) {
        program.dropCommand("xxxxxxxxxxxxx1\n");
        // The last character picks the value on channel 10 in steps of 5000: the rows expect 5000
        // for 1, 10000 for 2 and 15000 for 3.
        ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 5000", 1));
        // The command must be used up although its picture was refused; a refusal must not leave
        // it lying there to be run again.
        EXPECT_FALSE(fileExists(program.path("Commands.txt")));
        EXPECT_FALSE(fileExists(program.path("K47_CommandFree.bmp")));
        EXPECT_TRUE(
            stderrSays(program, "IndicationPicture.bmp is " + what + "; it is not copied\n"));
    };
}

void restorePicture(ProgramRun& program) {
    // Removed before it is written: opening a planted FIFO for writing would block, and writing
    // through a link would change the secret itself.
    unlink(program.path("IndicationPicture.bmp").c_str());
    writeFile(program.path("IndicationPicture.bmp"), "BMa picture");
}

// One row of the table. The hooks run in the order prepare, provoke, clear, and an empty one is
// passed over. A row adds only its hazard and the checks special to it; runHostileCase makes the
// checks that all rows share.
struct HostileCase {
    const char* name;
    // Laid over the K47_SIM_SPEED setting that each row starts with; a row that names it too would
    // win.
    std::map<std::string, std::string> env;
    bool unprivileged;
    std::vector<std::string> wrapper;
    ProgramRun::Options::Output output;
    std::function<void(const std::string& workDir)> prepare;  // before the start
    std::function<void(ProgramRun&)> provoke;                 // once it is ready
    std::function<void(ProgramRun&)> clear;  // after the battery check: make way for the next
    bool followUpStays;                      // the directory keeps the controller from removing it
};

// The rows do not depend on each other or on their order, since each gets its own run with a fresh
// directory. A failed assertion in a hook leaves that hook only, and the shared checks still
// follow.
const HostileCase hostileCases[] = {
    {"Commands.txt is a link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         // Made directly under its final name: a symbolic link appears in one step, so the
         // controller cannot see it half made.
         ASSERT_EQ(
             symlink(secretPath(program.workDir()).c_str(), program.path("Commands.txt").c_str()),
             0);
         EXPECT_TRUE(program.waitFor([&] {
             return program.stderrText().find(
                        "Commands.txt is a symbolic link, not a regular file; it is not a "
                        "command\n") != std::string::npos;
         }));
     },
     [](ProgramRun& program) { unlink(program.path("Commands.txt").c_str()); },
     false},
    {"IndicationPicture.bmp is a link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     pictureNamingTheSecret(symlink),
     commandRunsPictureNotCopied("a symbolic link, not a regular file"),
     restorePicture,
     false},
    {"Commands.txt is a hard link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         // By type this is a regular file, and only its link count tells it from a command. A hard
         // link needs both names on one file system, which holds as both directories lie under the
         // run's root.
         ASSERT_EQ(
             link(secretPath(program.workDir()).c_str(), program.path("Commands.txt").c_str()), 0);
         EXPECT_TRUE(stderrSays(program,
                                "Commands.txt is a second name of another file, not a regular "
                                "file of its own; it is not a command\n"));
     },
     [](ProgramRun& program) {
         // Counted here and not in provoke, because by now a battery check has passed with the
         // file still in place: a message repeated while it lies there would show as a second one.
         EXPECT_EQ(countOf(program.stderrText(), "Commands.txt is a second name"), 1);
         EXPECT_TRUE(fileExists(program.path("Commands.txt")));
         unlink(program.path("Commands.txt").c_str());
     },
     false},
    {"IndicationPicture.bmp is a hard link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     pictureNamingTheSecret(link),
     commandRunsPictureNotCopied("a second name of another file, not a regular file of its own"),
     restorePicture,
     false},
    {"a command that has a second name for a moment, as a sender puts it in place",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         std::string temporary = program.path(".Commands.txt.sender");
         writeFile(temporary, "xxxxxxxxxxxxx2\n");
         // With link, unlike rename, the file has two names until the temporary one is removed
         // below.
         ASSERT_EQ(link(temporary.c_str(), program.path("Commands.txt").c_str()), 0);
         // Not taken while it has both names, however many passes look at it.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_EQ(countOf(program.stdoutText(), "commandsLine="), 0);
         unlink(temporary.c_str());
         // Nothing is written to the file again; losing its second name has to be enough for it to
         // be taken.
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 10000", 1));
         // commandOutput leaves out the battery lines, whose number depends on timing. The line
         // feed inside the quotes is the command's own, printed along with it.
         EXPECT_EQ(commandOutput(program.stdoutText()),
                   "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
         // A second name that lasts only a moment must not be reported, unlike the lasting one in
         // the hard link rows.
         EXPECT_EQ(program.stderrText().find("second name"), std::string::npos);
     },
     nullptr,
     false},
    {"Battery.txt is a link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) {
         // Planted before the start, so the controller meets the link at its first attempt to
         // write the file.
         ASSERT_EQ(symlink(secretPath(workDir).c_str(), (workDir + "/Battery.txt").c_str()), 0);
     },
     nullptr,
     [](ProgramRun& program) {
         // Waited for in clear, which runs once a battery check has come, as that is when this
         // file matters.
         EXPECT_TRUE(stderrSays(
             program, "Battery.txt is a symbolic link, not a regular file; it is left as it is\n"));
     },
     false},
    {"K47_CommandFree.bmp is a link to a root-only file",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) {
         ASSERT_EQ(symlink(secretPath(workDir).c_str(), (workDir + "/K47_CommandFree.bmp").c_str()),
                   0);
     },
     [](ProgramRun& program) {
         // A command is needed to bring the hazard about, since the picture is copied when the
         // controller becomes free after one.
         program.dropCommand("xxxxxxxxxxxxx1\n");
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 5000", 1));
         EXPECT_TRUE(stderrSays(program,
                                "K47_CommandFree.bmp is a symbolic link, not a "
                                "regular file; it is left as it is\n"));
     },
     nullptr,
     false},
    {"a directory the controller may not write",
     {},
     true,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) {
         // What the controller writes is there already, as its own files.
         for (const char* name : {".k47c1.lock", "K47_CommandFree.bmp", "Battery.txt"}) {
             std::string path = workDir + "/" + name;
             writeFile(path, "");
             // Owned by nobody, so the controller can still write their content although it cannot
             // create or replace names in this directory.
             ASSERT_EQ(chown(path.c_str(), nobodyId, nobodyId), 0);
         }
         // The constructor gave the directory to nobody; it goes back to root once the files in it
         // are ready. With mode 0755 nobody may then look names up, but not add or remove any.
         ASSERT_EQ(chown(workDir.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(workDir.c_str(), 0755), 0);
     },
     [](ProgramRun& program) {
         dropOwnedByRoot(program, "xxxxxxxxxxxxx1\n");
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 5000", 1));
         // Here the directory's mode forbids the removal, hence "Permission denied"; the sticky
         // row gets "Operation not permitted" for the same attempt.
         EXPECT_TRUE(stderrSays(program,
                                "Commands.txt could not be removed (Permission "
                                "denied); it will not be carried out again\n"));
         // Rewritten where it is, since it cannot be replaced; the lock made private there.
         EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")),
                   readFile(program.path("IndicationPicture.bmp")));
         struct stat lock {};
         ASSERT_EQ(lstat(program.path(".k47c1.lock").c_str(), &lock), 0);
         // The mask keeps the permission and special bits and drops the file type, so the
         // comparison is with the plain mode.
         EXPECT_EQ(lock.st_mode & 07777, 0600u);
     },
     [](ProgramRun& program) {
         // The file has been lying there through at least one more battery check, so a count of 1
         // shows that it was not taken for a new command.
         EXPECT_EQ(program.countCalls("mraa_pwm_pulsewidth_us 10 5000"), 1);
         unlink(program.path("Commands.txt").c_str());
     },
     true},
    {"a sticky directory",
     {},
     true,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) {
         ASSERT_EQ(chown(workDir.c_str(), 0, 0), 0);
         // In a sticky directory anyone may create files, but only the owner of a file or of the
         // directory, or root, may remove one. The first command belongs to root and stays. The
         // follow-up, which dropCommand gives to nobody, can be removed, so followUpStays is false
         // here.
         ASSERT_EQ(chmod(workDir.c_str(), 01777), 0);
     },
     [](ProgramRun& program) {
         dropOwnedByRoot(program, "xxxxxxxxxxxxx1\n");
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 5000", 1));
         EXPECT_TRUE(stderrSays(program,
                                "Commands.txt could not be removed (Operation not "
                                "permitted); it will not be carried out again\n"));
     },
     [](ProgramRun& program) {
         EXPECT_EQ(program.countCalls("mraa_pwm_pulsewidth_us 10 5000"), 1);
         unlink(program.path("Commands.txt").c_str());
     },
     false},
    {"a process limit that keeps every shell command from starting",
     {},
     true,
     {"/usr/bin/prlimit", "--nproc=0", "--"},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         // The limit makes fork fail with this error. It does not bind root, which is why the row
         // is unprivileged. prlimit and setpriv become the next program without forking, so the
         // controller itself still starts.
         EXPECT_TRUE(stderrSays(program,
                                "The shell command 'rm Commands.txt' could not be "
                                "started: Resource temporarily unavailable\n"));
     },
     nullptr,
     false},
    {"a PATH without rm, and a stale command file",
     {{"PATH", "/nonexistent"}},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) { writeFile(workDir + "/Commands.txt", "xxxxxxxxxxxxx1\n"); },
     [](ProgramRun& program) {
         // waitUntilReady() has waited for this already, as the file was there at the start;
         // checked again so that the row states it.
         EXPECT_FALSE(fileExists(program.path("Commands.txt")));
         // Run as a command, the stale line would have given exactly this call. It has to be
         // removed unread.
         EXPECT_EQ(program.countCalls("mraa_pwm_pulsewidth_us 10 5000"), 0);
     },
     nullptr,
     false},
    {"an rm, cp, echo and init planted in the directory, with an empty PATH element",
     {{"PATH", "/nonexistent:"}},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) {
         // An empty PATH element stands for the current directory, so a search along this PATH
         // would find these files.
         for (const char* name : {"rm", "cp", "echo", "init", "sh"}) {
             std::string path = workDir + "/" + name;
             // If one of them ran it would leave a new file in ../outside, and the snapshot
             // comparison at the end of the row would fail. That is why the row needs no hook of
             // its own.
             writeFile(path, "#!/bin/sh\necho planted > ../outside/planted-ran\n");
             ASSERT_EQ(chmod(path.c_str(), 0755), 0);
         }
     },
     nullptr,
     nullptr,
     false},
    {"a FIFO as Commands.txt",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) { makeFifo(program.path("Commands.txt")); },
     [](ProgramRun& program) {
         // No one writes to the FIFO, so an ordinary open for reading would hang. The battery
         // check before this point shows that the controller did not, and the count that it spoke
         // up once only.
         EXPECT_EQ(countOf(program.stderrText(),
                           "Commands.txt is a FIFO, not a regular file; it is not a command\n"),
                   1);
         unlink(program.path("Commands.txt").c_str());
     },
     false},
    {"a FIFO as IndicationPicture.bmp",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) { makeFifo(workDir + "/IndicationPicture.bmp"); },
     commandRunsPictureNotCopied("a FIFO, not a regular file"),
     restorePicture,
     false},
    {"a FIFO as Battery.txt",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     [](const std::string& workDir) { makeFifo(workDir + "/Battery.txt"); },
     nullptr,
     [](ProgramRun& program) {
         // Opening a FIFO for writing blocks while it has no reader, so the controller has to look
         // at the type first.
         EXPECT_TRUE(stderrSays(
             program, "Battery.txt is a FIFO, not a regular file; it is left as it is\n"));
     },
     false},
    {"a directory as Commands.txt",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) { ASSERT_EQ(mkdir(program.path("Commands.txt").c_str(), 0777), 0); },
     [](ProgramRun& program) {
         EXPECT_EQ(countOf(program.stderrText(), "Commands.txt is a directory"), 1);
         EXPECT_EQ(countOf(program.stdoutText(), "commandsLine="), 0);
         // unlink does not remove a directory, and a file cannot be renamed over one, so without
         // this the follow-up could not be put in place.
         rmdir(program.path("Commands.txt").c_str());
     },
     false},
    {"a socket as Commands.txt",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         int listener = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = program.path("Commands.txt");
         // sun_path is a short fixed array. Strictly less leaves room for the closing NUL, which
         // the zeroed address supplies.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // The name that bind made stays in the directory after the socket is closed, and that is
         // all the row needs.
         close(listener);
     },
     [](ProgramRun& program) {
         EXPECT_EQ(countOf(program.stderrText(), "Commands.txt is a socket"), 1);
         EXPECT_EQ(countOf(program.stdoutText(), "Can't open"), 0);
         unlink(program.path("Commands.txt").c_str());
     },
     false},
    {"command files that vanish as soon as they appear",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::string temporary = program.path("Commands.vanishing");
         while (std::chrono::steady_clock::now() < until) {
             writeFile(temporary, "xxxxxxxxxxxxxx\n");
             rename(temporary.c_str(), program.path("Commands.txt").c_str());
             // The controller may notice the file and find it gone, or may be quick enough to take
             // one. The row therefore counts no commands.
             unlink(program.path("Commands.txt").c_str());
         }
     },
     [](ProgramRun& program) {
         // A file that went away between being noticed and being opened is no error, so this
         // message must not appear.
         EXPECT_EQ(countOf(program.stdoutText(), "Can't open Commands.txt!"), 0);
     },
     false},
    {"a command dropped while another runs",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         program.dropCommand("xxxxxx099xxxxx\n");
         // The second command must arrive in the middle of the first, so the row waits for the
         // call that sets it going.
         ASSERT_TRUE(waitForCall(program, "mraa_pwm_pulsewidth_us 6 2000"));
         program.dropCommand("xxxxxxxxxxxxx2\n");
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 10000", 1));
         // Both lines, in order and each with its own result: the second was neither lost nor run
         // early. The time printed for 099 is 99 times 500000us.
         EXPECT_EQ(commandOutput(program.stdoutText()),
                   "commandsLine='xxxxxx099xxxxx\n'\nDriving forward for 49500000us\n"
                   "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
     },
     nullptr,
     false},
    {"a command dropped while a ShutDown line runs",
     {{"K47_SIM_HALT_AFTER", "never"}},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         program.dropCommand("xxShutDownxxxx\n");
         // The first blink comes after the early removal of the command file.
         ASSERT_TRUE(waitForCall(program, "mraa_pwm_pulsewidth_us 10 20000"));
         // This file must survive the end of the ShutDown line: a removal at that point would take
         // the new command with it.
         program.dropCommand("xxxxxxxxxxxxx2\n");
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 10 10000", 1));
         EXPECT_EQ(commandOutput(program.stdoutText()),
                   "commandsLine='xxShutDownxxxx\n'\nShutting down IOT2020!\n"
                   "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
     },
     nullptr,
     false},
    {"a second controller in the same directory",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         // It shares the working directory but has its own root, so its trace and its captured
         // output are separate from the first controller's.
         ProgramRun::Options options = simProgramIn(program.workDir());
         ProgramRun second(options);
         second.start();
         int status = second.waitForExit();
         // An exit code can be read only from a process that ended by itself, hence the assertion
         // before it.
         ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
         EXPECT_EQ(WEXITSTATUS(status), 1);
         EXPECT_EQ(second.stderrText(),
                   "Another controller is already running in " + program.workDir() + "\n");
         // It has to give up before its first board call, or it would disturb the channels that
         // the first controller is driving.
         EXPECT_TRUE(second.trace().empty());
     },
     nullptr,
     false},
    {"a second controller after the lock file was moved aside or removed",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         // The running controller's lock is on a file of another name, or of none.
         ASSERT_EQ(
             rename(program.path(".k47c1.lock").c_str(), program.path(".k47c1.lock.old").c_str()),
             0);
         // The passes build on each other: in the first the locked file has another name, in the
         // second that name is removed as well. The file lives on while the running controller has
         // it open, but no name leads to it.
         for (bool removed : {false, true}) {
             SCOPED_TRACE(removed ? "removed" : "moved aside");
             if (removed) {
                 ASSERT_EQ(unlink(program.path(".k47c1.lock.old").c_str()), 0);
             }
             ProgramRun::Options options = simProgramIn(program.workDir());
             ProgramRun second(options);
             second.start();
             int status = second.waitForExit();
             ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
             EXPECT_EQ(WEXITSTATUS(status), 1);
             // Unlike the message in the row before, this one names the running process. The
             // number is the one the harness started, so a wrong guess by the second controller
             // would show.
             EXPECT_EQ(second.stderrText(), "Another controller is already running in " +
                                                program.workDir() + " (pid " +
                                                std::to_string(program.pid()) +
                                                "), though .k47c1.lock no longer leads to it\n");
             EXPECT_TRUE(second.trace().empty());
         }
         // The one controller carries out the next command, once.
         ASSERT_TRUE(program.runCommand("xxxxxxxxxxxxx3\n"));
         EXPECT_EQ(program.countCalls("mraa_pwm_pulsewidth_us 10 15000"), 1);
     },
     nullptr,
     false},
    {"job-control stops in a manoeuvre",
     {},
     false,
     {},
     ProgramRun::Options::Output::file,
     nullptr,
     [](ProgramRun& program) {
         program.dropCommand("xxxxxx099xxxxx\n");
         ASSERT_TRUE(waitForCall(program, "mraa_pwm_pulsewidth_us 6 2000"));
         // The default action of each of these three signals is to stop the process, which would
         // leave the motor running past its time.
         for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) program.sendSignal(signal);
         ASSERT_TRUE(waitUntilIdleAfter(program, "mraa_pwm_pulsewidth_us 6 0", 1));
         long long startUs = -1;
         long long stopUs = -1;
         for (const auto& line : program.trace()) {
             // A later match overwrites an earlier one, so the last start and the last stop count.
             // If both were missing the difference would be 0, and the check below would fail.
             if (line.call == "mraa_pwm_pulsewidth_us 6 2000") startUs = line.timeUs;
             if (line.call == "mraa_pwm_pulsewidth_us 6 0") stopUs = line.timeUs;
         }
         // The same 49500000us that the controller prints for this command: the signals may
         // neither shorten nor lengthen it.
         EXPECT_EQ(stopUs - startUs, 49500000);
     },
     nullptr,
     false},
    {"standard output's reader goes away",
     {},
     false,
     {},
     ProgramRun::Options::Output::pipe,
     nullptr,
     [](ProgramRun& program) { program.closeOutputReader(); },
     nullptr,
     false},
    {"standard output closed at start",
     {},
     false,
     {},
     ProgramRun::Options::Output::closed,
     nullptr,
     nullptr,
     [](ProgramRun& program) {
         // Its lines went nowhere, not into the trace or a file that it opened.
         EXPECT_EQ(readFile(program.rootDir() + "/trace").find("commandsLine"), std::string::npos);
         // With standard output closed, the next file opened gets its number, and printed lines
         // could end up in that file; the trace would be one such place.
         EXPECT_EQ(readFile(program.rootDir() + "/trace").find("batteryStatus"), std::string::npos);
     },
     false},
};

// One row; a failed assertion ends the row, not the table.
void runHostileCase(const HostileCase& testCase) {
    {
        if (testCase.unprivileged) {
            std::string reason;
            if (!canRunUnprivileged(reason)) {
                // Printed and passed over, because GTEST_SKIP would mark the whole test as skipped
                // and not just this row.
                printf("skipped row '%s': %s\n", testCase.name, reason.c_str());
                return;
            }
        }
        ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "100"}});
        for (const auto& [name, value] : testCase.env) options.env[name] = value;
        options.unprivileged = testCase.unprivileged;
        options.wrapper = testCase.wrapper;
        options.output = testCase.output;
        options.prepare = testCase.prepare;
        ProgramRun program(options);
        // Made between the constructor, which creates the root, and start(), whose prepare hook
        // may already link to the secret.
        mkdir(outsideDir(program).c_str(), 0755);
        writeFile(secretPath(program.workDir()), secretText);
        // Nobody cannot read this, but a controller running as root can; in those rows it is the
        // controller's own refusal that is tested.
        chmod(secretPath(program.workDir()).c_str(), 0600);
        // Taken before the start, so that what happens during start-up counts too. The hard link
        // rows do not upset it, since a new link to a file leaves its modification time alone.
        std::map<std::string, std::string> outsideBefore = snapshotOutside(program);
        program.start();
        ASSERT_TRUE(program.waitUntilReady()) << program.stderrText();

        if (testCase.provoke) testCase.provoke(program);
        // Counted after the hazard is in place, so the next reading proves that the controller
        // still gets round to its other work with it there.
        int readingsBefore = batteryReadings(program);
        EXPECT_TRUE(program.waitFor([&] { return batteryReadings(program) > readingsBefore; }))
            << "no battery check came due";
        // Only now is the hazard cleared, after it has been there for a battery check.
        if (testCase.clear) testCase.clear(program);

        program.dropCommand(followUp);
        // Returns as soon as the call has been made once and the pin is low; whether it stays at
        // once is checked further down.
        EXPECT_TRUE(waitUntilIdleAfter(program, followUpCameraCall, 1));
        EXPECT_TRUE(program.waitFor(
            [&] { return testCase.followUpStays || !fileExists(program.path("Commands.txt")); }));
        // Once: the check comes after a battery check's worth of passes more.
        int readingsAfter = batteryReadings(program);
        EXPECT_TRUE(program.waitFor([&] { return batteryReadings(program) > readingsAfter; }));
        EXPECT_EQ(program.countCalls(followUpCameraCall), 1);
        // In the other modes the captured file is missing or empty, and the count would be 0
        // however well the controller works.
        if (testCase.output == ProgramRun::Options::Output::file) {
            EXPECT_EQ(countOf(program.stdoutText(), "commandsLine='" + followUp), 1);
        }

        // Compares names, times and contents, so a file that was rewritten with the same content
        // shows as well.
        EXPECT_EQ(snapshotOutside(program), outsideBefore);
        EXPECT_EQ(program.stdoutText().find(secretText), std::string::npos);
        struct stat picture {};
        // In the row where this name is a link to the secret, reading through it would find the
        // text although the controller copied nothing. Only a regular file is searched.
        if (lstat(program.path("K47_CommandFree.bmp").c_str(), &picture) == 0 &&
            S_ISREG(picture.st_mode)) {
            EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")).find(secretText),
                      std::string::npos);
        }

        program.sendSignal(SIGTERM);
        int status = program.waitForExit(std::chrono::seconds(5));
        // The process has to die of the signal itself; an ordinary exit, even with code 0, fails
        // here.
        EXPECT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
    }
}

// What a user who may write to the working directory can plant as the controller's lock file
// to keep it from starting; holder, when set, then holds a lock on it as that user.
struct PlantedLockCase {
    const char* name;
    // Runs in the test process, before the holder and the controller are started.
    std::function<void(const std::string& workDir)> plant;
    // The first element is the program and the rest its arguments; empty means that nobody holds a
    // lock.
    std::vector<std::string> holder;  // a command run as nobody in the working directory
};

// For each planted lock file, the controller must start, carry out a command and have put a
// private lock of its own in place, while the planted one's holder and the secret are left alone.
// A second controller then shows that the new lock works.
TEST(HostileEnvironmentTest, ALockFileThatOthersCouldHoldIsReplacedByTheControllersOwn) {
    const PlantedLockCase cases[] = {
        {"another user's file, locked by that user",
         nullptr,
         {"/usr/bin/flock", "-n", ".k47c1.lock", "sleep", "60"}},
        {"a symbolic link to a root-only file",
         [](const std::string& workDir) {
             ASSERT_EQ(symlink(secretPath(workDir).c_str(), (workDir + "/.k47c1.lock").c_str()), 0);
         },
         {}},
        {"a FIFO", [](const std::string& workDir) { makeFifo(workDir + "/.k47c1.lock"); }, {}},
    };
    for (const PlantedLockCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::string reason;
        if (!testCase.holder.empty() && !canRunUnprivileged(reason)) {
            printf("skipped row '%s': %s\n", testCase.name, reason.c_str());
            continue;
        }
        // Creates the directory but starts nothing yet, which leaves time to plant the file and
        // let the holder lock it.
        ProgramRun program(simProgram({{"K47_SIM_SPEED", "100"}}));
        mkdir(outsideDir(program).c_str(), 0755);
        writeFile(secretPath(program.workDir()), secretText);
        chmod(secretPath(program.workDir()).c_str(), 0600);
        // Shared with the command source's user, who may create files there.
        ASSERT_EQ(chmod(program.workDir().c_str(), 01777), 0);
        if (testCase.plant) testCase.plant(program.workDir());
        // Declared after program and so destroyed before it, while the shared directory still
        // exists. Its destructor kills the whole group, the sleep included.
        std::unique_ptr<ProgramRun> holder;
        if (!testCase.holder.empty()) {
            ProgramRun::Options options;
            options.program = testCase.holder.front();
            options.arguments.assign(testCase.holder.begin() + 1, testCase.holder.end());
            options.unprivileged = true;
            options.workDir = program.workDir();
            holder = std::make_unique<ProgramRun>(options);
            holder->start();
            // Without this wait the controller could start first and find the file not yet locked,
            // and the row would test nothing.
            ASSERT_TRUE(program.waitFor([&] { return lockIsHeld(program.path(".k47c1.lock")); }));
        }

        program.start();
        ASSERT_TRUE(program.waitUntilReady()) << program.stderrText();
        ASSERT_TRUE(program.runCommand(followUp));
        EXPECT_EQ(program.countCalls(followUpCameraCall), 1);
        struct stat lock {};
        // lstat, so that a planted link still in place would fail the type check below and not
        // pass as the file it leads to.
        ASSERT_EQ(lstat(program.path(".k47c1.lock").c_str(), &lock), 0);
        EXPECT_TRUE(S_ISREG(lock.st_mode));
        // The controller runs as the test's own user here, so a lock file left by nobody would
        // differ when the test runs as root.
        EXPECT_EQ(lock.st_uid, geteuid());
        EXPECT_EQ(lock.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(secretPath(program.workDir())), secretText);
        if (holder) {
            // The controller must get past the planted lock by replacing the file, not by ending
            // the process that holds it. The sleep lasts far longer than the steps up to here
            // should take.
            EXPECT_TRUE(holder->running()) << "the planted lock was not left to its holder";
        }

        // The fresh lock still keeps a second controller out.
        ProgramRun::Options options = simProgramIn(program.workDir());
        ProgramRun second(options);
        second.start();
        int status = second.waitForExit();
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The short message without a process number, as in the plain case: the name .k47c1.lock
        // leads to the running controller's lock again.
        EXPECT_EQ(second.stderrText(),
                  "Another controller is already running in " + program.workDir() + "\n");

        program.sendSignal(SIGTERM);
        status = program.waitForExit(std::chrono::seconds(5));
        EXPECT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
    }
}

TEST(HostileEnvironmentTest, TheControllerKeepsWorkingRunsEachCommandOnceAndTouchesNothingElse) {
    for (const HostileCase& testCase : hostileCases) {
        // Puts the row's name into each failure message, including those from the hooks and
        // helpers.
        SCOPED_TRACE(testCase.name);
        runHostileCase(testCase);
    }
}

}  // namespace
