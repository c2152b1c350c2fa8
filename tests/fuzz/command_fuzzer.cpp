// Arbitrary bytes as the content of Commands.txt, through the reader and the decoder to
// the simulated board on a virtual clock. Besides what the sanitizers catch, every input
// must leave the wheels and the camera stopped and take no longer than the longest command.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "board_channels.h"
#include "command_decoding.h"
#include "command_intake.h"
#include "sim_board.h"

namespace {

// Shutdown sequence, busy pause, camera move, the longest manoeuvre.
constexpr int64_t longestCommandUs = 10000000 + 500000 + 1500000 + 49500000;

struct Fixture {
    BoardChannels channels{};
    CommandsLine commandsLine{};  // kept from input to input, as in the controller
};

Fixture& fixture() {
    static Fixture* ready = [] {
        // The shutdown sequence removes Commands.txt: keep that away from the caller's files.
        char dir[] = "/tmp/k47c1-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
        // What the controller prints is not the point here.
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        SimSettings settings;
        settings.followRealTime = false;
        settings.keepTrace = true;
        settings.haltAfterUs = simHaltNever;
        simConfigure(settings);
        auto* made = new Fixture;
        made->channels = openBoardChannels();
        return made;
    }();
    return *ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& state = fixture();
    FILE* file =
        size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
    if (file == nullptr) abort();
    readCommandLine(file, state.commandsLine);
    fclose(file);
    if (strnlen(state.commandsLine, commandsLineSize) >= size_t(commandsLineSize)) abort();

    // The shutdown sequence removes the command file: it finds one, as in service.
    close(open("Commands.txt", O_WRONLY | O_CREAT, 0644));
    simClearTrace();
    int64_t startUs = simNowUs();
    executeCommandLine(state.channels, state.commandsLine);
    if (simNowUs() - startUs > longestCommandUs) abort();

    // The last pulse width written to each output in this command.
    std::map<std::string, std::string> lastWidth;
    for (const auto& line : simTrace()) {
        const std::string prefix = "mraa_pwm_pulsewidth_us ";
        if (line.call.rfind(prefix, 0) != 0) continue;
        size_t blank = line.call.find(' ', prefix.size());
        lastWidth[line.call.substr(prefix.size(), blank - prefix.size())] =
            line.call.substr(blank + 1);
    }
    for (const char* pin : {"6", "5", "3"}) {
        auto found = lastWidth.find(pin);
        if (found != lastWidth.end() && found->second != "0") abort();  // left running
    }
    return 0;
}
