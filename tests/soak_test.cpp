// Many commands of every kind from the real command source: each one executed exactly
// once and in order, nothing left behind, and the controller's memory flat.
//   K47_SOAK_COMMANDS  how many commands to send (default 300)
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "program_harness.h"

namespace {

// What the controller must print for one line: an independent reading of the line format.
std::string expectedOutput(const std::string& line) {
    std::string out = "commandsLine='" + line + "\n'\n";
    if (line.find("ShutDown") != std::string::npos) out += "Shutting down IOT2020!\n";
    const std::map<std::string, int> cameraFields = {{"04", 4}, {"05", 5}, {"06", 6}, {" 5", 5}};
    auto camera = cameraFields.find(line.substr(11, 2));
    if (camera != cameraFields.end()) {
        out += "Camera to position " + std::to_string(camera->second) + "\n";
    }
    const std::map<char, std::string> motions = {
        {'0', "Driving forward"},  {'1', "Front left"},   {'2', "Front right"},
        {'3', "Driving backward"}, {'4', "Back left"},    {'5', "Back right"},
        {'6', "Turning left"},     {'7', "Turning right"}};
    auto motion = motions.find(line[6]);
    if (motion != motions.end()) {
        long durationUs = std::stol(line.substr(7, 2)) * 500000L;
        out += motion->second + " for " + std::to_string(durationUs) + "us\n";
    }
    if (line[13] >= '0' && line[13] <= '4') out += "Set headlight to " + line.substr(13, 1) + "\n";
    return out;
}

std::vector<std::string> commandsOfEveryKind(int count) {
    std::mt19937 random(4711);
    const std::string codes = "012345678x";
    const std::vector<std::string> cameras = {"04", "05", "06", "07", "xx", " 5"};
    const std::string lights = "01234x9";
    std::vector<std::string> commands;
    for (int i = 0; i < count; ++i) {
        char duration[3];
        snprintf(duration, sizeof duration, "%02u", unsigned(random() % 100));
        std::string line = "xxxxxx";
        line += codes[random() % codes.size()];
        line += duration;
        line += "xx" + cameras[random() % cameras.size()];
        line += lights[random() % lights.size()];
        if (random() % 25 == 0) line += "ShutDown";
        commands.push_back(line);
    }
    return commands;
}

// Kilobytes of the process's peak resident size.
long peakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool sendAll(const std::string& workDir, const std::vector<std::string>& commands) {
    std::string command = std::string(K47C1_SEND_PATH) + " -t 60 -d '" + workDir + "'";
    FILE* source = popen(command.c_str(), "w");
    if (source == nullptr) return false;
    for (const auto& line : commands) fprintf(source, "%s\n", line.c_str());
    return pclose(source) == 0;
}

TEST(SoakTest, EveryCommandIsExecutedExactlyOnceAndInOrder) {
    const char* countSetting = getenv("K47_SOAK_COMMANDS");
    int count = countSetting != nullptr ? std::atoi(countSetting) : 300;
    ASSERT_GT(count, 50);
    std::vector<std::string> commands = commandsOfEveryKind(count);

    ProgramRun program(simProgram({{"K47_SIM_SPEED", "5000"}, {"K47_SIM_HALT_AFTER", "never"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    long startKb = peakResidentKb(program.pid());

    // A first batch settles what the controller allocates once; from there on the peak
    // must not grow.
    std::vector<std::string> warmUp(commands.begin(), commands.begin() + 20);
    std::vector<std::string> rest(commands.begin() + 20, commands.end());
    ASSERT_TRUE(sendAll(program.workDir(), warmUp));
    long warmKb = peakResidentKb(program.pid());
    ASSERT_TRUE(sendAll(program.workDir(), rest));
    ASSERT_TRUE(program.waitFor([&] { return program.lastBusyWrite() == "mraa_gpio_write 13 0"; }));
    long endKb = peakResidentKb(program.pid());
    printf("peak resident size: %ld kB at the start, %ld kB after %zu commands, %ld kB after %d\n",
           startKb, warmKb, warmUp.size(), endKb, count);
#ifdef K47_SANITIZED
    printf("not compared: the sanitizers' own bookkeeping grows the peak\n");
#else
    EXPECT_LE(endKb - warmKb, 64);
#endif

    std::string expected;
    int busyRaises = 0;
    for (const auto& line : commands) {
        expected += expectedOutput(line);
        busyRaises += line.find("ShutDown") != std::string::npos ? 2 : 1;
    }
    EXPECT_EQ(commandOutput(program.stdoutText()), expected);
    int busyRaisesSeen = 0;
    for (const auto& line : program.trace()) {
        if (line.call == "mraa_gpio_write 13 1") ++busyRaisesSeen;
    }
    EXPECT_EQ(busyRaisesSeen, busyRaises);

    // Nothing left behind once it has stopped: no command file, no temporary file of the
    // source or of the controller's published files; only the controller's lock and the
    // senders' lock, which stays: removing it while another sender may hold it would split it.
    EXPECT_TRUE(program.running());
    program.sendSignal(SIGTERM);
    EXPECT_NE(program.waitForExit(), -1);
    std::vector<std::string> left;
    if (DIR* dir = opendir(program.workDir().c_str())) {
        while (dirent* entry = readdir(dir)) left.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{".", "..", ".k47c1-send.lock", ".k47c1.lock", "Battery.txt",
                                        "IndicationPicture.bmp", "K47_CommandFree.bmp"}));
}

}  // namespace
