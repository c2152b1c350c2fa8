// k47c1-trace: the simulated board's trace as a Value Change Dump for logic analyser
// viewers, as a table for spreadsheets and plotting tools, and as a picture of the run.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_trace.h"
#include "csv_writer.h"
#include "output_file.h"
#include "plot.h"
#include "program_info.h"
#include "replay_page.h"
#include "vcd_writer.h"

namespace {

using namespace tracetool;

// Traces or pictures that cannot be read and output that cannot be written end with 1, a wrong
// command line with 2.
constexpr int exitTraceError = 1;
constexpr int exitUsage = 2;

constexpr char usageText[] =
    "Usage: k47c1-trace vcd TRACE... [-o FILE]\n"
    "       k47c1-trace csv TRACE... [-o FILE]\n"
    "       k47c1-trace plot TRACE... -o FILE.png|FILE.svg [--full-speed M_PER_S]\n"
    "                        [--track-width M]\n"
    "       k47c1-trace html TRACE... [-o FILE.html] [--full-speed M_PER_S] [--track-width M]\n"
    "                        [--pictures DIR]\n"
    "Reads a board trace of k47c1-sim or of the board's recorder and writes it as a Value\n"
    "Change Dump (vcd), a table (csv), a picture of the run (plot) or a page that replays it\n"
    "(html), one file that needs nothing beside it. Several traces are read in order as one\n"
    "run (a recorder's TRACE.1, then TRACE). Without -o, vcd, csv and html write to standard\n"
    "output.\n"
    "  -o, --output FILE      write FILE, whole or not at all\n"
    "      --full-speed V     plot, html: a wheel's speed at full pulse, m/s (default 0.2)\n"
    "      --track-width W    plot, html: distance between the wheels, m (default 0.15)\n"
    "      --pictures DIR     html: the camera's pictures of the run (k47c1-remote\n"
    "                         --camera-pictures), the latest 100\n"
    "  -h, --help             show this help\n"
    "      --version          show the version\n";

enum class Command { vcd, csv, plot, html };

struct Arguments {
    Command command = Command::vcd;
    std::vector<std::string> tracePaths;  // read in order as one run
    // Empty stands for standard output.
    std::string outputPath;
    VehicleGeometry geometry;
    std::string picturesDir;
};

// Returns the exit status, so that a caller can report and leave in one statement. The detail
// follows the problem directly, so a problem text that takes one ends in a space.
int usageError(const char* problem, const std::string& detail = "") {
    fprintf(stderr, "k47c1-trace: %s%s\n%s", problem, detail.c_str(), usageText);
    return exitUsage;
}

// Fills arguments from argv; returns -1 to go on, or the exit status.
int parseArguments(int argc, char** argv, Arguments& arguments) {
    // Asked for here because argv[1] is otherwise taken as the command, and the option loop below
    // starts after it.
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(usageText, stdout);
        return EXIT_SUCCESS;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        programinfo::printVersion("k47c1-trace");
        return EXIT_SUCCESS;
    }
    if (argc < 2) return usageError("a command is needed");
    const std::string command = argv[1];
    if (command == "vcd") {
        arguments.command = Command::vcd;
    } else if (command == "csv") {
        arguments.command = Command::csv;
    } else if (command == "plot") {
        arguments.command = Command::plot;
    } else if (command == "html") {
        arguments.command = Command::html;
    } else {
        return usageError("unknown command: ", command);
    }
    // Numbers from 256 up lie above every character code, so these long options cannot be mistaken
    // for 'o', 'h' or the ':' and '?' that getopt_long returns for errors.
    enum { fullSpeedOption = 256, trackWidthOption, picturesOption, versionOption };
    const option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"full-speed", required_argument, nullptr, fullSpeedOption},
        {"track-width", required_argument, nullptr, trackWidthOption},
        {"pictures", required_argument, nullptr, picturesOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    const bool plot = arguments.command == Command::plot;
    // The commands that reckon a path from the wheels; the other two turn the geometry options
    // down.
    const bool reckons = plot || arguments.command == Command::html;
    // Skips the program's name and the command.
    optind = 2;
    // Together with the ':' that starts the option string, this keeps getopt_long from printing
    // messages of its own and makes it return ':' for a missing value, which gets its own message
    // below.
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":o:h", options, nullptr)) != -1;) {
        if (option == 'o') {
            arguments.outputPath = optarg;
        } else if (option == 'h') {
            fputs(usageText, stdout);
            return EXIT_SUCCESS;
        } else if (option == versionOption) {
            programinfo::printVersion("k47c1-trace");
            return EXIT_SUCCESS;
        } else if (option == fullSpeedOption && reckons) {
            if (!parseGeometryValue(optarg, arguments.geometry.fullSpeedMps)) {
                return usageError("--full-speed takes a speed above 0 in m/s, not ", optarg);
            }
        } else if (option == trackWidthOption && reckons) {
            if (!parseGeometryValue(optarg, arguments.geometry.trackWidthM)) {
                return usageError("--track-width takes a width above 0 in m, not ", optarg);
            }
        } else if (option == picturesOption && arguments.command == Command::html) {
            arguments.picturesDir = optarg;
        } else if (option == ':') {
            return usageError("an option needs a value: ", argv[optind - 1]);
        } else {
            // A known option that the command does not take ends here too, such as --pictures with
            // plot, because the branches above test the command as well.
            return usageError("unknown option for ", command + ": " + argv[optind - 1]);
        }
    }
    // getopt_long has moved the arguments that are not options to the end, so the traces start at
    // optind even when -o came between them.
    if (optind == argc) return usageError("a trace file is needed");
    arguments.tracePaths.assign(argv + optind, argv + argc);
    // Tested before "-" is turned into the empty path, so "plot -o -" passes here; main then turns
    // it down, as an empty path has no picture ending.
    if (plot && arguments.outputPath.empty()) return usageError("plot needs -o FILE.png|FILE.svg");
    if (arguments.outputPath == "-") arguments.outputPath.clear();
    return -1;
}

// "runs/a.trace" gives "a.trace"; a path without a slash comes back whole.
std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    int status = parseArguments(argc, argv, arguments);
    // Help and version end with status 0, so 0 leaves here as well; -1 goes on.
    if (status >= 0) return status;
    ImageFormat format = ImageFormat::png;
    // Settled before any trace is read, so that a wrong ending is reported at once.
    if (arguments.command == Command::plot && !imageFormatOfPath(arguments.outputPath, format)) {
        return usageError("plot writes a .png or an .svg file, not ", arguments.outputPath);
    }

    // Filled for vcd and csv, which take the whole run at once; it stays empty for plot and html.
    std::vector<boardtrace::Record> records;
    // A picture needs only its summary, so that a trace of any length is drawn in bounded
    // memory.
    RunSummary summary(arguments.geometry, plotSummaryLimits());
    std::string error;
    auto addToSummary = [&](const boardtrace::Record& record) { summary.add(record); };
    // A replay likewise needs only what its page shows, and writes the page as it makes it.
    ReplayRun replay(arguments.geometry);
    auto addToReplay = [&](const boardtrace::Record& record) { replay.add(record); };
    // A cut end (a power cut) is left out, said, and the rest drawn.
    auto sayLeftOut = [](const std::string& note) {
        fprintf(stderr, "k47c1-trace: %s\n", note.c_str());
    };
    // Each command reads through one of three ways, and all of them share the error text and the
    // note about what was left out.
    const bool read =
        arguments.command == Command::plot
            ? boardtrace::readEach(arguments.tracePaths, addToSummary, error, sayLeftOut)
        : arguments.command == Command::html
            ? boardtrace::readEach(arguments.tracePaths, addToReplay, error, sayLeftOut)
            : boardtrace::readFiles(arguments.tracePaths, records, error, sayLeftOut);
    if (!read) {
        fprintf(stderr, "k47c1-trace: %s\n", error.c_str());
        return exitTraceError;
    }
    // Closes the summary after the last record; drawPlot gets it in this state.
    summary.finish();
    ReplayPictures pictures;
    // The option loop accepts --pictures for html alone, so the other commands pass this by.
    if (!arguments.picturesDir.empty()) {
        if (!readRunPictures(arguments.picturesDir, maxReplayPictures, pictures.pictures, error)) {
            fprintf(stderr, "k47c1-trace: %s\n", error.c_str());
            return exitTraceError;
        }
        // The latest trace was last written when its last record was.
        struct stat status;
        // When stat fails the run goes on, with endUnixMs as ReplayPictures set it up.
        if (stat(arguments.tracePaths.back().c_str(), &status) == 0) {
            // Seconds and nanoseconds become milliseconds: 5 s and 250000000 ns give 5250. The
            // cast comes before the multiplication, so that it is done in 64 bits.
            pictures.endUnixMs =
                int64_t(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
        }
    }
    // The run is named by its latest file.
    const std::string source = baseName(arguments.tracePaths.back());
    // Kept apart from error, which writeOutput fills, so that the reason drawPlot gives is not
    // lost.
    std::string drawError;
    // The lambda's result decides what becomes of the output: on false, writeOutput leaves a file
    // already at the path as it was.
    bool written = writeOutput(
        arguments.outputPath,
        [&](FILE* out) {
            switch (arguments.command) {
                case Command::vcd:
                    return writeVcd(records, source, out);
                case Command::csv:
                    return writeCsv(records, out);
                case Command::plot:
                    return drawPlot(summary, PlotOptions{arguments.geometry, source}, format, out,
                                    drawError);
                case Command::html: {
                    // After one short write, whole stays false and the && skips the later writes,
                    // while writePage still runs to its end. The false result then reaches
                    // writeOutput.
                    bool whole = true;
                    replay.writePage(source, pictures, [&](const char* data, size_t size) {
                        whole = whole && fwrite(data, 1, size, out) == size;
                    });
                    return whole;
                }
            }
            // Each command returns from its own case, so this serves a value outside the
            // enumeration.
            return false;
        },
        error);
    if (!written) {
        // The reason from drawing comes first, as it is closer to the cause than that of the file.
        fprintf(stderr, "k47c1-trace: %s\n", (drawError.empty() ? error : drawError).c_str());
        return exitTraceError;
    }
    return EXIT_SUCCESS;
}
