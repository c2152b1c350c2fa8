// The files that put the controller on a board: the systemd unit as systemd reads it, the
// shell scripts as a POSIX shell reads them, and the installer under a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program_harness.h"
#include "temporary_directory.h"

namespace {

// K47_SOURCE_DIR has to be defined by the build. Both the scripts under test and the expected file
// contents are read below this directory, so the tests follow the source tree as it stands.
const std::string sourceDir = K47_SOURCE_DIR;

struct CommandResult {
    // The command's own exit status, or -1 when the shell did not end by exiting, as when a signal
    // stopped it.
    int exitCode;
    std::string output;  // standard output and error together
};

class ServiceFilesTest : public testing::Test {
  protected:
    // Declared before root_ because members are initialised in the order of their declaration and
    // root_ takes its value from this one. GoogleTest builds a new fixture for each test, so no
    // test sees another's files.
    TemporaryDirectory directory_{"k47c1-deploy"};
    const std::string root_ = directory_.path();

    // The braces make the redirections cover a whole list such as "umask 077 && ..." or a
    // pipeline, not just its last command. Each call starts its own shell, so a umask or cd inside
    // one command does not reach the next. The output file is overwritten by every call and lies
    // directly under root_, outside the install root, so it does not show up in the listings of
    // installed files.
    CommandResult run(const std::string& command) {
        int status =
            system(("{ " + command + "; } >'" + root_ + "/output' 2>&1 </dev/null").c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(root_ + "/output")};
    }

    // Stand-ins for the board build's programs: the installer only copies them.
    std::string fakeBuild() {
        std::string build = root_ + "/build";
        mkdir(build.c_str(), 0755);
        for (const char* program :
             {"k47c1", "k47c1-safe", "k47c1-log", "k47c1-send", "k47c1-remote", "k47c1-mqtt"}) {
            writeFile(build + "/" + program, std::string("#!/bin/sh\necho ") + program + "\n");
            // chmod is not narrowed by the umask, so the mode is 0755 wherever the tests run.
            // systemd-analyze also complains about a program that is not executable.
            chmod((build + "/" + program).c_str(), 0755);
        }
        return build;
    }
};

// Replaces every occurrence of from in text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again: "a" to "aa" turns "aba" into "aaba", goes on at index 2, and
    // ends with "aabaa". An empty from would match without end, so callers must pass some text.
    // Without a match the text comes back unchanged.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// systemd-analyze needs no running systemd and starts nothing; the unit's programs must
// exist, so it reads a copy that names the stand-ins.
TEST_F(ServiceFilesTest, SystemdReadsTheUnitsWithoutAComplaint) {
    std::string build = fakeBuild();
    auto unit = [&](const std::string& name) {
        return replaced(readFile(sourceDir + "/deploy/" + name), "/usr/local/bin/", build + "/");
    };
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        // True when the unit must pass in silence, false when systemd must object. Should a
        // misspelling's search text vanish from a unit, the unit stays valid and its case fails,
        // so the replacement cannot lapse unnoticed.
        bool accepted;
    };
    // A mistyped setting is only warned about, so the output is what counts.
    const Case cases[] = {
        {"the controller's unit", "k47c1.service", unit("k47c1.service"), true},
        {"a mistyped setting", "k47c1.service",
         replaced(unit("k47c1.service"), "KillMode=mixed", "KillMode=mixd"), false},
        {"the remote's unit", "k47c1-remote.service", unit("k47c1-remote.service"), true},
        {"the MQTT bridge's unit", "k47c1-mqtt.service", unit("k47c1-mqtt.service"), true},
        {"a mistyped setting of the bridge's", "k47c1-mqtt.service",
         replaced(unit("k47c1-mqtt.service"), "RestartPreventExitStatus=", "RestartPrevent="),
         false},
        {"a mistyped setting of the remote's", "k47c1-remote.service",
         replaced(unit("k47c1-remote.service"), "Restart=always", "Restart=allways"), false},
    };
    // Several cases share a file name, so each gets a numbered directory, unit1 onwards, and none
    // overwrites or reads another's unit.
    int caseNumber = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Alone: systemd reads the units that it names too.
        std::string dir = root_ + "/unit" + std::to_string(++caseNumber);
        mkdir(dir.c_str(), 0755);
        writeFile(dir + "/" + testCase.file, testCase.text);
        // Manual pages and generators are left out, so the verdict does not hang on what
        // documentation or generators the building machine has.
        CommandResult verify = run("systemd-analyze verify --man=no --generators=no '" + dir + "/" +
                                   testCase.file + "'");
        // Accepted means exit status 0 and no output at all; either one failing counts as a
        // complaint. If systemd-analyze were not installed, the shell would report that and the
        // accepted cases would fail.
        EXPECT_EQ(verify.exitCode == 0 && verify.output.empty(), testCase.accepted)
            << verify.output;
    }
}

TEST_F(ServiceFilesTest, TheScriptsForTheBoardArePosixShell) {
    for (const char* script :
         {"deploy/k47c1.init", "deploy/k47c1-remote.init", "deploy/k47c1-mqtt.init",
          "deploy/k47c1-service.sh", "deploy/k47c1-log-keeper", "scripts/build-board.sh",
          "scripts/install-board.sh"}) {
        SCOPED_TRACE(script);
        // The dialect is given explicitly, so a script is judged as plain sh whatever its first
        // line says.
        CommandResult check = run("shellcheck --shell=sh '" + sourceDir + "/" + script + "'");
        // Shellcheck exits with a status other than 0 when it has findings, and the shell returns
        // 127 if it is not installed, so a missing tool fails the test instead of passing it.
        EXPECT_EQ(check.exitCode, 0) << check.output;
        EXPECT_EQ(check.output, "");
    }
}

// The working directory of the default settings and of the unit, which nothing else makes.
const std::string workDir = "/var/lib/k47c1";

TEST_F(ServiceFilesTest, TheInstallerPutsEverythingInPlaceAndKeepsTheSettings) {
    std::string build = fakeBuild();
    std::string destDir = root_ + "/root";
    // The assignment in front of dash sets DESTDIR for that one command only. The string can
    // therefore follow "umask 077 &&" in the first run and stand alone in the second.
    std::string install = "DESTDIR='" + destDir + "' dash '" + sourceDir +
                          "/scripts/install-board.sh' '" + build + "'";
    struct Installed {
        const char* path;
        mode_t mode;
        // Read before the installer runs. Under the default prefix an installed file must equal
        // its source byte for byte, service files included.
        std::string content;
    };
    const Installed files[] = {
        {"/usr/local/bin/k47c1", 0755, readFile(build + "/k47c1")},
        {"/usr/local/bin/k47c1-safe", 0755, readFile(build + "/k47c1-safe")},
        {"/usr/local/bin/k47c1-send", 0755, readFile(build + "/k47c1-send")},
        {"/usr/local/bin/k47c1-remote", 0755, readFile(build + "/k47c1-remote")},
        {"/usr/local/bin/k47c1-log", 0755, readFile(build + "/k47c1-log")},
        {"/usr/local/bin/k47c1-mqtt", 0755, readFile(build + "/k47c1-mqtt")},
        {"/etc/init.d/k47c1", 0755, readFile(sourceDir + "/deploy/k47c1.init")},
        {"/etc/init.d/k47c1-remote", 0755, readFile(sourceDir + "/deploy/k47c1-remote.init")},
        {"/etc/init.d/k47c1-mqtt", 0755, readFile(sourceDir + "/deploy/k47c1-mqtt.init")},
        {"/usr/local/lib/k47c1/k47c1-service.sh", 0644,
         readFile(sourceDir + "/deploy/k47c1-service.sh")},
        {"/usr/local/lib/k47c1/k47c1-log-keeper", 0755,
         readFile(sourceDir + "/deploy/k47c1-log-keeper")},
        {"/usr/local/lib/systemd/system/k47c1-mqtt.service", 0644,
         readFile(sourceDir + "/deploy/k47c1-mqtt.service")},
        {"/etc/default/k47c1", 0644, readFile(sourceDir + "/deploy/k47c1.default")},
        {"/usr/local/lib/systemd/system/k47c1.service", 0644,
         readFile(sourceDir + "/deploy/k47c1.service")},
        {"/usr/local/lib/systemd/system/k47c1-remote.service", 0644,
         readFile(sourceDir + "/deploy/k47c1-remote.service")},
    };

    // A umask that would leave the working directory closed to the command source.
    CommandResult first = run("umask 077 && " + install);
    // Fatal, because everything below examines what this run left behind.
    ASSERT_EQ(first.exitCode, 0) << first.output;
    // Only the start of the list is searched for, so further names may follow these two.
    EXPECT_NE(first.output.find("the services k47c1 k47c1-remote"), std::string::npos)
        << first.output;
    EXPECT_NE(first.output.find("update-rc.d SERVICE defaults"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("enable --now k47c1 k47c1-remote"), std::string::npos)
        << first.output;
    // The path is expected without destDir in front: the message names the place on the board, not
    // the one under the temporary root.
    EXPECT_NE(first.output.find("Working directory: " + workDir), std::string::npos)
        << first.output;
    // Changing into destDir first makes the paths relative, so they can be compared with fixed
    // text. The whole list is compared, so a surplus file fails as surely as a missing one.
    // Directories are left out here and checked separately below.
    CommandResult tree = run("cd '" + destDir + "' && find . -type f | sort");
    EXPECT_EQ(tree.output,
              "./etc/default/k47c1\n./etc/init.d/k47c1\n./etc/init.d/k47c1-mqtt\n"
              "./etc/init.d/k47c1-remote\n"
              "./usr/local/bin/k47c1\n./usr/local/bin/k47c1-log\n./usr/local/bin/k47c1-mqtt\n"
              "./usr/local/bin/k47c1-remote\n"
              "./usr/local/bin/k47c1-safe\n./usr/local/bin/k47c1-send\n"
              "./usr/local/lib/k47c1/k47c1-log-keeper\n"
              "./usr/local/lib/k47c1/k47c1-service.sh\n"
              "./usr/local/lib/systemd/system/k47c1-mqtt.service\n"
              "./usr/local/lib/systemd/system/k47c1-remote.service\n"
              "./usr/local/lib/systemd/system/k47c1.service\n");
    struct stat made {};
    ASSERT_EQ(stat((destDir + workDir).c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    // Under umask 077 a plain mkdir would give 0777 & ~077 = 0700, so 0755 shows that the mode was
    // set explicitly. The mask 07777 removes the file type bits and keeps the permission and
    // special bits.
    EXPECT_EQ(made.st_mode & 07777, 0755u);
    // The default log's directory, on flash.
    EXPECT_EQ(run("ls -A '" + destDir + workDir + "'").output, "log\n");
    EXPECT_EQ(run("ls -A '" + destDir + workDir + "/log'").output, "");

    // The user's own settings and working directory survive a second run; all else is as
    // the first left it.
    const std::string userSettings = "K47C1_DIR=/home/root/robot\n";
    writeFile(destDir + "/etc/default/k47c1", userSettings);
    // Differs from the 0755 of the first run, so a second run that set the mode again would be
    // noticed.
    ASSERT_EQ(chmod((destDir + workDir).c_str(), 0770), 0);
    writeFile(destDir + workDir + "/IndicationPicture.bmp", "picture");
    CommandResult second = run(install);
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Settings: /etc/default/k47c1 (kept as it was)"),
              std::string::npos)
        << second.output;
    EXPECT_NE(second.output.find(workDir + ", the default K47C1_DIR (kept as it was)"),
              std::string::npos)
        << second.output;
    // The picture is the only new file, and its path can simply be appended because ./var sorts
    // after ./usr.
    EXPECT_EQ(run("cd '" + destDir + "' && find . -type f | sort").output,
              tree.output + "." + workDir + "/IndicationPicture.bmp\n");
    struct stat kept {};
    ASSERT_EQ(stat((destDir + workDir).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0770u);
    EXPECT_EQ(readFile(destDir + workDir + "/IndicationPicture.bmp"), "picture");
    // The files are compared only now, after both runs, so one pass covers what the first
    // installed and what the second left.
    for (const Installed& file : files) {
        SCOPED_TRACE(file.path);
        struct stat info {};
        ASSERT_EQ(stat((destDir + file.path).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, file.mode);
        // Converted to std::string because == between two char pointers would compare addresses,
        // not text. The settings alone are expected to differ from their source, as the user's
        // line replaced them.
        bool isSettings = std::string(file.path) == "/etc/default/k47c1";
        EXPECT_EQ(readFile(destDir + file.path), isSettings ? userSettings : file.content);
    }
}

TEST_F(ServiceFilesTest, AnotherPrefixIsNamedInTheServiceFiles) {
    std::string destDir = root_ + "/root";
    // PREFIX moves what would lie under /usr/local, while the files in /etc stay where they are,
    // as the paths in the table below show.
    CommandResult result = run("DESTDIR='" + destDir + "' PREFIX=/opt/k47c1 dash '" + sourceDir +
                               "/scripts/install-board.sh' '" + fakeBuild() + "'");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(access((destDir + "/opt/k47c1/bin/k47c1-safe").c_str(), X_OK), 0);
    struct Case {
        const char* file;
        const char* program;  // one that it names
    };
    const Case cases[] = {
        {"/etc/init.d/k47c1", "k47c1-safe"},
        {"/etc/default/k47c1", "k47c1-safe"},
        {"/opt/k47c1/lib/systemd/system/k47c1.service", "k47c1-safe"},
        {"/etc/init.d/k47c1-remote", "k47c1-remote"},
        {"/etc/default/k47c1", "k47c1-remote"},
        {"/opt/k47c1/lib/systemd/system/k47c1-remote.service", "k47c1-remote"},
        {"/etc/init.d/k47c1-mqtt", "k47c1-mqtt"},
        {"/etc/default/k47c1", "k47c1-mqtt"},
        {"/opt/k47c1/lib/systemd/system/k47c1-mqtt.service", "k47c1-mqtt"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.file);
        std::string text = readFile(destDir + testCase.file);
        // Two checks, since a file may name programs in several places: the new path must occur,
        // and no default path may remain. The second searches for the common start of all the
        // program names, so it covers each of them.
        EXPECT_NE(text.find(std::string("/opt/k47c1/bin/") + testCase.program), std::string::npos);
        EXPECT_EQ(text.find("/usr/local/bin/k47c1"), std::string::npos);
    }
    // The services find what they share there too: the supervisor of those beside the
    // controller, and the log keeper of all.
    struct Shared {
        const char* script;
        const char* file;
    };
    const Shared shared[] = {
        {"/etc/init.d/k47c1-remote", "k47c1-service.sh"},
        {"/etc/init.d/k47c1-mqtt", "k47c1-service.sh"},
        {"/etc/init.d/k47c1", "k47c1-log-keeper"},
        {"/opt/k47c1/lib/k47c1/k47c1-service.sh", "k47c1-log-keeper"},
    };
    for (const Shared& uses : shared) {
        SCOPED_TRACE(uses.script);
        std::string text = readFile(destDir + uses.script);
        // The directory k47c1 below lib belongs to the path in addition to the prefix, which
        // happens to end in the same name.
        EXPECT_NE(text.find(std::string("/opt/k47c1/lib/k47c1/") + uses.file), std::string::npos);
        EXPECT_EQ(text.find("/usr/local/lib/k47c1/"), std::string::npos);
    }
    // Readable is enough for this one, which is installed with mode 0644, while the log keeper has
    // to be executable.
    EXPECT_EQ(access((destDir + "/opt/k47c1/lib/k47c1/k47c1-service.sh").c_str(), R_OK), 0);
    EXPECT_EQ(access((destDir + "/opt/k47c1/lib/k47c1/k47c1-log-keeper").c_str(), X_OK), 0);
}

// A copy of the source tree builds no remote, and a board without libmosquitto no bridge:
// the controller's files are installed alone.
TEST_F(ServiceFilesTest, WithoutTheRemoteBuiltTheControllersServiceIsInstalledAlone) {
    std::string build = fakeBuild();
    // The absence of the program in the build directory is all that tells the installer to leave
    // its service out.
    ASSERT_EQ(unlink((build + "/k47c1-remote").c_str()), 0);
    ASSERT_EQ(unlink((build + "/k47c1-mqtt").c_str()), 0);
    std::string destDir = root_ + "/root";
    CommandResult result = run("DESTDIR='" + destDir + "' dash '" + sourceDir +
                               "/scripts/install-board.sh' '" + build + "'");
    // A program that was not built is reported but is no failure.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("k47c1-remote was not built; not installed"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("k47c1-mqtt was not built; not installed"), std::string::npos)
        << result.output;
    // The newline proves that the list ends here; without it, "enable --now k47c1 k47c1-remote"
    // would match as well.
    EXPECT_NE(result.output.find("enable --now k47c1\n"), std::string::npos) << result.output;
    // k47c1-service.sh is absent too, as it serves only the two services left out. The log keeper
    // stays, because the controller's own init script names it.
    EXPECT_EQ(run("cd '" + destDir + "' && find . -type f | sort").output,
              "./etc/default/k47c1\n./etc/init.d/k47c1\n./usr/local/bin/k47c1\n"
              "./usr/local/bin/k47c1-log\n./usr/local/bin/k47c1-safe\n"
              "./usr/local/bin/k47c1-send\n./usr/local/lib/k47c1/k47c1-log-keeper\n"
              "./usr/local/lib/systemd/system/k47c1.service\n");
}

TEST_F(ServiceFilesTest, TheInstallerWantsTheBoardBuildFirst) {
    // The directory no-build is never created, which stands for a board build that has not been
    // run.
    CommandResult result = run("DESTDIR='" + root_ + "/root' dash '" + sourceDir +
                               "/scripts/install-board.sh' '" + root_ + "/no-build'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("scripts/build-board.sh"), std::string::npos) << result.output;
    // The install root must not even exist, so the installer has to look for the build before it
    // creates anything.
    EXPECT_NE(access((root_ + "/root").c_str(), F_OK), 0);
}

}  // namespace
