// scripts/build-board.sh, run under dash as on a board: it builds the programs, the code
// is C++14 that an old compiler takes, the programs call the real libmraa, and 32-bit code
// is fit for the board's i586 CPU. The 32-bit build builds the board bundle that
// scripts/pack-board.sh makes, unpacked in an empty directory, whose remote then drives a
// controller of the same build.
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "program_harness.h"
#include "program_info.h"

namespace {

#ifdef K47_BOARD_CXX
// The text goes into a command unquoted where a test calls the compiler itself, so a value with
// flags, such as "g++ -m32", splits there into words; for the script it is quoted into the one
// value of CXX.
const std::string boardCxx = K47_BOARD_CXX;
#else
// Empty also makes buildEnvironment leave CXX unset, and the tests that compile something
// themselves fall back to g++.
const std::string boardCxx;  // the script's own default
#endif

// Makes one shell word of text. Inside single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty
// text becomes '', still a word.
std::string shellQuoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// The exit code is -1 when the command did not end by exiting, so a comparison with 0 fails for
// that case too.
struct CommandResult {
    int exitCode;
    std::string output;  // standard output and error together
};

// Runs command through system() and reads back what it printed. The redirection is appended to the
// text, so it covers only the last command of a list: pass a single command. It empties outputPath
// first, which lets callers use the same log again. Paths inside command must be quoted by the
// caller.
CommandResult runCommand(const std::string& command, const std::string& outputPath) {
    int status = system((command + " >" + shellQuoted(outputPath) + " 2>&1").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outputPath)};
}

// Returns the matches in the sorted order that glob gives by default, which lets a caller compare
// them with a fixed list. No match gives an empty vector, not an error, so callers that need files
// have to check for that.
std::vector<std::string> globPaths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return paths;
}

// The environment in which the script finds this build's libmraa and compiler.
std::string buildEnvironment() {
    // The result is a prefix of assignments for one shell command, as in PKG_CONFIG_PATH='...'
    // CXX='...' dash script. It serves both the build script and a plain call of pkg-config.
    std::string environment =
        "PKG_CONFIG_PATH=" + shellQuoted(std::string(K47_MRAA_LIBDIR) + "/pkgconfig");
    if (!boardCxx.empty()) environment += " CXX=" + shellQuoted(boardCxx);
    return environment;
}

#ifdef K47_BOARD_BUNDLE
// A constant beside the macro, so that the code for both kinds of build is compiled either way and
// tests can branch with a plain if.
constexpr bool fromBundle = true;
#else
constexpr bool fromBundle = false;
#endif

// The programs that the build makes from this tree, with the directories of their sources
// (or a source of its own, named with its .cpp).
struct BoardProgram {
    // Also the name of the executable in the output directory and of the program's directory under
    // obj/.
    const char* name;
    std::vector<std::string> sourceDirs;
};

std::vector<std::string> sourcesIn(const std::string& tree, const std::string& dir) {
    const bool oneFile = dir.size() > 4 && dir.compare(dir.size() - 4, 4, ".cpp") == 0;
    return globPaths(tree + "/" + dir + (oneFile ? "" : "/*.cpp"));
}
const BoardProgram boardPrograms[] = {
    {"k47c1", {"src", "board", "lib/command_source/controller_stop.cpp"}},
    {"k47c1-safe", {"safe"}},
    {"k47c1-log", {"log"}},
    {"k47c1-send", {"send", "lib/command_source"}},
    {"k47c1-remote",
     {"remote", "lib/command_source", "lib/board_trace", "lib/vehicle_path", "lib/run_replay",
      "lib/command_queue", "lib/command_json", "lib/vehicle_files", "lib/secret_file"}},
    {"k47c1-mqtt",
     {"mqtt", "lib/command_source", "lib/command_queue", "lib/command_json", "lib/vehicle_files",
      "lib/secret_file"}},
};
// Needs the bundle's headers and page source.
bool needsBundle(const std::string& program) {
    // These two are the programs that whyNotBuilt expects to be left out when the build is not
    // made from the bundle.
    return program == "k47c1-remote" || program == "k47c1-mqtt";
}

// Whether the board's compiler links a program against the libmosquitto that pkg-config
// finds: the 32-bit build's does not link the host's.
bool compilerLinksMosquitto(const std::string& dir) {
    // Decides by compiling and linking a tiny program, since finding the header or the pkg-config
    // entry does not prove that the library fits the compiler's target. The source stands before
    // the libraries because a linker may take from a library only what is already wanted. Only the
    // exit code counts; the reason for a failure stays in the log.
    std::string source = dir + "/mosquitto-check.cpp";
    writeFile(source, "#include <mosquitto.h>\nint main() { return mosquitto_lib_init(); }\n");
    std::string compiler = boardCxx.empty() ? "g++" : boardCxx;
    CommandResult result = runCommand(
        compiler + " $(pkg-config --cflags libmosquitto) " + shellQuoted(source) + " -o " +
            shellQuoted(dir + "/mosquitto-check") + " $(pkg-config --libs libmosquitto)",
        dir + "/mosquitto-check.log");
    return result.exitCode == 0;
}

// Packs, unpacks and builds once for the whole suite; the static members carry the result to the
// tests, which read the same output directory and add their own logs and objects to it. A test
// must therefore leave the built programs and obj/ as they are.
class BoardBuildTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // six X characters.
        char dir[] = "/tmp/k47c1-board-build-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        outDir_ = dir;
        tree_ = K47_SOURCE_DIR;
        if (fromBundle) {
            // Made from this tree, unpacked where nothing else is.
            CommandResult pack =
                runCommand(std::string(K47_SOURCE_DIR) + "/scripts/pack-board.sh " +
                               shellQuoted(outDir_ + "/k47c1-board.tar.gz"),
                           outDir_ + "/pack.log");
            ASSERT_EQ(pack.exitCode, 0) << pack.output;
            // tar -C changes into a directory that must exist already.
            ASSERT_EQ(mkdir((outDir_ + "/unpacked").c_str(), 0755), 0);
            CommandResult unpack =
                runCommand("tar -C " + shellQuoted(outDir_ + "/unpacked") + " -xzf " +
                               shellQuoted(outDir_ + "/k47c1-board.tar.gz"),
                           outDir_ + "/unpack.log");
            ASSERT_EQ(unpack.exitCode, 0) << unpack.output;
            // From here on the sources are looked up in the unpacked bundle, so a file that the
            // packing forgot is missing for the build and the tests alike.
            tree_ = outDir_ + "/unpacked/k47c1-board";
        }
        // Found out apart from the script, so that the tests have their own expectation of whether
        // k47c1-mqtt is built and do not just believe the script's output.
        mosquittoLinks_ = compilerLinksMosquitto(outDir_);
        // The quoted tree and the unquoted rest of the path join into one shell word. The exit
        // code is not checked here but in SetUp.
        build_ = runCommand(buildEnvironment() + " dash " + shellQuoted(tree_) +
                                "/scripts/build-board.sh " + shellQuoted(outDir_ + "/out"),
                            outDir_ + "/build.log");
    }
    static void TearDownTestSuite() {
        // With the variable set, even to an empty value, the directory stays for a look at the
        // logs and objects.
        if (getenv("K47_KEEP_TEST_DIRS") == nullptr) {
            int status = system(("rm -rf " + shellQuoted(outDir_)).c_str());
            (void)status;
        }
    }
    // Checked before each test, so that a failed build is reported with its log instead of as a
    // row of missing files.
    void SetUp() override { ASSERT_EQ(build_.exitCode, 0) << build_.output; }

    static std::string program(const std::string& name) { return outDir_ + "/out/" + name; }
    // One directory level per program: a source shared by several programs has an object in each
    // of their directories and is listed once for each.
    static std::vector<std::string> objects() { return globPaths(outDir_ + "/out/obj/*/*.o"); }

    static std::string outDir_;
    static std::string tree_;  // what was built: this tree, or the unpacked bundle
    static CommandResult build_;
    static bool mosquittoLinks_;
};

std::string BoardBuildTest::outDir_;
std::string BoardBuildTest::tree_;
CommandResult BoardBuildTest::build_;
bool BoardBuildTest::mosquittoLinks_ = false;

// What the build says of a program that it leaves out, or "" for one it builds.
std::string whyNotBuilt(const std::string& program, bool mosquittoLinks) {
    // The order matters for k47c1-mqtt, which can lack both: outside the bundle it is the missing
    // JSON header that is reported, whether or not libmosquitto links. The texts are searched for
    // in the build's output, so they must match the script's wording exactly.
    if (!fromBundle && needsBundle(program)) {
        return program + ": not built, this tree lacks third_party/include/nlohmann/json.hpp";
    }
    if (program == "k47c1-mqtt" && !mosquittoLinks) {
        return program + ": not built, this tree lacks libmosquitto (none that " +
               (boardCxx.empty() ? std::string("g++") : boardCxx) + " links for this code)";
    }
    return "";
}

TEST_F(BoardBuildTest, BuildsEveryProgramFromEverySourceWithoutAWarning) {
    // A plain search of the compiler's and the script's output together, so the word in a file
    // name or a message of the script would fail the test too.
    EXPECT_EQ(build_.output.find("warning"), std::string::npos) << build_.output;
    // The remote serves HTTP by itself: the bundle brings nlohmann-json alone.
    if (fromBundle) {
        // Compares the full listing, so an additional directory in the bundle fails as well as a
        // missing one.
        EXPECT_EQ(
            globPaths(tree_ + "/third_party/*"),
            (std::vector<std::string>{tree_ + "/third_party/README", tree_ + "/third_party/include",
                                      tree_ + "/third_party/nlohmann-json"}));
        EXPECT_EQ(globPaths(tree_ + "/third_party/include/*"),
                  std::vector<std::string>{tree_ + "/third_party/include/nlohmann"});
    }
    for (const BoardProgram& board : boardPrograms) {
        SCOPED_TRACE(board.name);
        std::string why = whyNotBuilt(board.name, mosquittoLinks_);
        bool built = why.empty();
        // Holds in both directions: a program that should be left out must not be there either.
        EXPECT_EQ(access(program(board.name).c_str(), X_OK) == 0, built);
        // One object for each of its sources, the bundle's generated page included.
        size_t sources = 0;
        for (const std::string& dir : board.sourceDirs) {
            sources += sourcesIn(tree_, dir).size();
        }
        // Counting finds a source that the script forgot, and also an object that belongs to no
        // listed source. A program that is left out must have no objects at all.
        EXPECT_EQ(globPaths(outDir_ + "/out/obj/" + board.name + "/*.o").size(),
                  built ? sources : 0u);
        if (!built) {
            EXPECT_NE(build_.output.find(why), std::string::npos) << build_.output;
        }
    }
}

// What the oldest board image's GCC 6 takes: C++14 and nothing beyond it, in every source
// of the board's programs. Outside the bundle, the host's headers of the remote's libraries
// serve.
TEST_F(BoardBuildTest, EverySourceCompilesAsPedanticCpp14) {
    std::string compiler = boardCxx.empty() ? "g++" : boardCxx;
    // The substitution is expanded by the shell that runCommand starts, once for each source, and
    // not here. The prefix makes pkg-config find this build's libmraa.
    std::string includes = "$(" + buildEnvironment() + " pkg-config --cflags mraa)";
    for (const char* dir :
         {"src", "lib/command_source", "lib/board_trace", "lib/vehicle_path", "lib/run_replay",
          "lib/command_queue", "lib/command_json", "lib/vehicle_files", "lib/secret_file",
          "lib/program_info", "remote", "mqtt"}) {
        includes += " -I" + shellQuoted(tree_ + "/" + dir);
    }
    includes += " $(pkg-config --cflags libmosquitto)";
    // As a system directory, so that warnings from within the library's headers are not printed;
    // the test accepts no output at all.
    if (fromBundle) includes += " -isystem " + shellQuoted(tree_ + "/third_party/include");
    std::vector<std::string> sources;
    for (const BoardProgram& board : boardPrograms) {
        for (const std::string& dir : board.sourceDirs) {
            for (const auto& path : sourcesIn(tree_, dir)) {
                // Several programs share directories such as lib/command_source, and k47c1 names a
                // single file of it; each source is compiled once, in the order of its first
                // appearance.
                if (std::find(sources.begin(), sources.end(), path) == sources.end()) {
                    sources.push_back(path);
                }
            }
        }
    }
    // Without sources the loop below would check nothing and the test would pass.
    ASSERT_FALSE(sources.empty());
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // Checks the source without writing an object.
        CommandResult result =
            runCommand(compiler + " -std=c++14 -pedantic -Wall -Wextra -fsyntax-only " + includes +
                           " " + shellQuoted(source),
                       outDir_ + "/pedantic.log");
        EXPECT_EQ(result.exitCode, 0);
        // Warnings, those of -pedantic included, leave the exit code at 0, so only empty output
        // shows that there were none.
        EXPECT_EQ(result.output, "");
    }
}

// libmraa finds no board on this host; the programs get that from the real library.
TEST_F(BoardBuildTest, TheProgramsFailOnThisHostAsTheyWouldOnABoardWithoutThePins) {
    struct Case {
        const char* name;
        int exitCode;
        std::string err;
        std::string out;
    };
    // The expected texts are compared whole, with their line ends: the message for k47c1 has none,
    // while each line of k47c1-safe has one.
    const Case cases[] = {
        {"k47c1", 1, "Are you sure that pin 13 you requested is valid on your platform?", ""},
        {"k47c1-safe", 1,
         "k47c1-safe: the left wheel (pin 6) could not be opened\n"
         "k47c1-safe: the right wheel (pin 5) could not be opened\n"
         "k47c1-safe: the camera servo (pin 3) could not be opened\n"
         "k47c1-safe: the busy indicator (pin 13) could not be opened\n",
         "Safe state: left wheel (pin 6) NOT SET, right wheel (pin 5) NOT SET, camera servo "
         "(pin 3) NOT SET, busy indicator (pin 13) NOT SET; headlight left as it was\n"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProgramRun::Options options;
        options.program = program(testCase.name);
        // Lets the loader find the libmraa that the programs were built against.
        options.env["LD_LIBRARY_PATH"] = K47_MRAA_LIBDIR;
        ProgramRun run(options);
        run.start();
        int status = run.waitForExit();
        // WEXITSTATUS means something only after a normal exit, so a program ended by a signal
        // stops the test here.
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), testCase.exitCode);
        EXPECT_EQ(run.stderrText(), testCase.err);
        EXPECT_EQ(run.stdoutText(), testCase.out);
    }
}

// The board's build is of the same version as the host's, and says so.
TEST_F(BoardBuildTest, EveryProgramBuiltShowsTheOneVersion) {
    const std::string version = programinfo::version;
    // The line end after the version, and the colon in the next check, keep a longer version from
    // passing: 1.2 is not found in "1.2.1".
    EXPECT_NE(build_.output.find("Building K47C1 " + version + "\n"), std::string::npos)
        << build_.output;
    EXPECT_NE(build_.output.find("Built K47C1 " + version + ":"), std::string::npos)
        << build_.output;
    for (const BoardProgram& board : boardPrograms) {
        if (!whyNotBuilt(board.name, mosquittoLinks_).empty()) continue;
        SCOPED_TRACE(board.name);
        ProgramRun::Options options;
        options.program = program(board.name);
        options.arguments = {"--version"};
        options.env["LD_LIBRARY_PATH"] = K47_MRAA_LIBDIR;
        ProgramRun run(options);
        run.start();
        int status = run.waitForExit();
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status;
        // The whole output is compared, so a program that shows another's name or prints anything
        // more fails.
        EXPECT_EQ(run.stdoutText(), std::string(board.name) + " " + version + "\n");
    }
}

// The recorder in front of the real libmraa: each call as the simulated board traces it,
// an open that failed too, at the board's monotonic clock.
TEST_F(BoardBuildTest, TheBoardProgramRecordsItsCallsToTheRealLibrary) {
    ProgramRun::Options options;
    options.program = program("k47c1");
    options.env["LD_LIBRARY_PATH"] = K47_MRAA_LIBDIR;
    TemporaryDirectory recordings;
    options.env["K47C1_TRACE"] = recordings.path("trace");
    // The monotonic clock is the same for all processes of the machine, so a time read here before
    // the start can be compared with the recorded ones. 12 s and 345678000 ns make 12345678
    // microseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long startUs = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    ProgramRun run(options);
    run.start();
    int status = run.waitForExit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    std::string trace = readFile(recordings.path("trace"));
    std::vector<std::string> calls;
    long long firstUs = -1;
    size_t start = 0;
    // Takes only lines that have their line end, and leaves start just behind the last of them.
    // Text after it, from a line cut short, makes start differ from the size checked below.
    for (size_t end; (end = trace.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = trace.substr(start, end - start);
        size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        // atoll stops at the blank: "12345678 mraa_pwm_init 6 failed" gives the time 12345678 and,
        // from the next line on, the call "mraa_pwm_init 6 failed".
        if (firstUs < 0) firstUs = std::atoll(line.c_str());
        calls.push_back(line.substr(blank + 1));
    }
    EXPECT_EQ(start, trace.size()) << "a cut last line";
    // Must stop the test, since the checks below read the first, second and last call.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "mraa_pwm_init 6 failed");
    EXPECT_EQ(calls[1], "mraa_pwm_enable - 0");
    EXPECT_EQ(calls.back(), "mraa_gpio_init 13 failed");
    EXPECT_GE(firstUs, startUs);
    // Within 20 s of the start: wide enough for a slow host, yet a time in another unit or from
    // another clock would hardly fall into it.
    EXPECT_LT(firstUs, startUs + 20000000);
}

#ifdef K47_BOARD_I586
// Instructions that the board's Quark X1000 lacks or cannot run safely: the LOCK prefix
// (its erratum), CMOV and the P6 x87 compares and moves, MMX and SSE (any vector register).
struct ForbiddenInstruction {
    const char* name;
    const char* pattern;
};
// The patterns fit the AT&T syntax that objdump prints by default, with % before a register. The
// one for cmov is open at its end to take suffixes, as in cmovl; the x87 one needs the i, so fcomi
// and fucomip match but fcomp does not. %xmm0 is no MMX register to the fourth, as the % must
// stand right before mm.
const ForbiddenInstruction forbidden[] = {
    {"lock prefix", R"(\block\b)"},
    {"cmov or fcmov", R"(\bf?cmov)"},
    {"fcomi or fucomi", R"(\bfu?comip?\b)"},
    {"MMX register", R"(%mm[0-7])"},
    {"SSE or AVX register", R"(%[xyz]mm[0-9])"},
};

// The disassembled instructions of an object file, one per line.
std::vector<std::string> disassemble(const std::string& object, const std::string& logPath) {
    // Without the raw bytes an instruction's line is its address, a colon, a tab and the text,
    // which is the part kept. Headings and labels such as "00000000 <main>:" have no tab after the
    // colon and are dropped. An object without code gives an empty list.
    CommandResult result =
        runCommand("objdump -d --no-show-raw-insn " + shellQuoted(object), logPath);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> instructions;
    std::regex instructionLine(R"(^\s*[0-9a-f]+:\t(.*)$)");
    size_t start = 0;
    for (size_t end; (end = result.output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::smatch match;
        std::string line = result.output.substr(start, end - start);
        // The match points into line, so its text is copied out before line goes away at the end
        // of the round.
        if (std::regex_match(line, match, instructionLine)) instructions.push_back(match[1]);
    }
    return instructions;
}

// Gives one entry, "rule: instruction", for each rule that an instruction breaks, in the order of
// the code. Two registers of one kind in an instruction still count once. A rule's name must have
// no colon, since the test of this check cuts the entry at the first one.
std::vector<std::string> forbiddenFound(const std::string& object, const std::string& logPath) {
    std::vector<std::string> found;
    for (const std::string& instruction : disassemble(object, logPath)) {
        for (const ForbiddenInstruction& rule : forbidden) {
            if (std::regex_search(instruction, std::regex(rule.pattern))) {
                found.push_back(std::string(rule.name) + ": " + instruction);
            }
        }
    }
    return found;
}

TEST_F(BoardBuildTest, The32BitCodeHasNoInstructionTheBoardsCpuCannotRun) {
    std::vector<std::string> objectFiles = objects();
    ASSERT_FALSE(objectFiles.empty());
    std::map<std::string, size_t> instructionsOfProgram;
    for (const std::string& object : objectFiles) {
        SCOPED_TRACE(object);
        // Proves that the objects are 32-bit at all, without which the search for instructions
        // would say little about the board's code.
        CommandResult format = runCommand("objdump -f " + shellQuoted(object), outDir_ + "/f.log");
        EXPECT_NE(format.output.find("elf32-i386"), std::string::npos) << format.output;
        // The page's object holds data alone.
        std::string program = object.substr(0, object.rfind('/'));
        // Summed over the program's directory, since a single object may rightly have no
        // instructions. The entry is made even when the sum stays 0, so the last loop catches a
        // program for which nothing was disassembled.
        instructionsOfProgram[program] += disassemble(object, outDir_ + "/d.log").size();
        EXPECT_EQ(forbiddenFound(object, outDir_ + "/d.log"), std::vector<std::string>{});
    }
    // One directory of objects for each program built.
    size_t built = 0;
    for (const BoardProgram& board : boardPrograms) {
        if (whyNotBuilt(board.name, mosquittoLinks_).empty()) ++built;
    }
    EXPECT_EQ(instructionsOfProgram.size(), built);
    for (const auto& program : instructionsOfProgram) {
        EXPECT_GT(program.second, 0u) << program.first;
    }
}

// The check itself finds each kind, and the assembler flag is what takes the prefix away.
TEST_F(BoardBuildTest, TheInstructionCheckFindsWhatItLooksFor) {
    std::string source = outDir_ + "/forbidden.s";
    // One instruction for each rule, in the order of the rules, so that the names found can be
    // compared as a list.
    writeFile(source,
              "\t.text\n\tlock incl (%eax)\n\tcmovl %eax, %ebx\n\tfucomip %st(1), %st\n"
              "\tmovd %eax, %mm0\n\tmovss %xmm0, %xmm1\n");
    struct Case {
        const char* flags;
        std::vector<std::string> rulesFound;
    };
    const std::vector<std::string> allButLock = {"cmov or fcmov", "fcomi or fucomi", "MMX register",
                                                 "SSE or AVX register"};
    std::vector<std::string> all = allButLock;
    all.insert(all.begin(), "lock prefix");
    // The second round assembles the same source with the flag: the lock prefix is gone, the
    // instruction behind it stays and breaks no rule, and the other four are still found.
    for (const Case& testCase : {Case{"", all}, Case{"-Wa,-momit-lock-prefix=yes", allButLock}}) {
        SCOPED_TRACE(testCase.flags);
        std::string object = outDir_ + "/forbidden.o";
        CommandResult assembled = runCommand(boardCxx + " " + testCase.flags + " -c -x assembler " +
                                                 shellQuoted(source) + " -o " + shellQuoted(object),
                                             outDir_ + "/as.log");
        ASSERT_EQ(assembled.exitCode, 0) << assembled.output;
        std::vector<std::string> rules;
        for (const std::string& found : forbiddenFound(object, outDir_ + "/d.log")) {
            rules.push_back(found.substr(0, found.find(':')));
        }
        EXPECT_EQ(rules, testCase.rulesFound);
    }
}
#endif

#ifdef K47_BOARD_BUNDLE
// Builds a whole HTTP request as text. An empty token leaves the Authorization line out, for the
// requests made without one. The length counts the bytes of the body, 35 for the command sent
// below, and the empty line ends the headers.
std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
    std::string text =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST") {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    return text + "\r\n" + body;
}

// The 32-bit remote of the bundle serves its page and hands a command to the 32-bit
// controller of this build, on the simulated board, which carries it out once.
TEST_F(BoardBuildTest, TheBundlesRemoteDrivesAControllerOfTheSameBuild) {
    CommandResult format =
        runCommand("objdump -f " + shellQuoted(program("k47c1-remote")), outDir_ + "/f.log");
    EXPECT_NE(format.output.find("elf32-i386"), std::string::npos) << format.output;

    // Declared before the remote, which works in its directories, and so destroyed after it.
    ProgramRun controller(simProgram({{"K47_SIM_SPEED", "50"}, {"K47_SIM_HALT_AFTER", "never"}}));
    controller.start();
    ASSERT_TRUE(controller.waitUntilReady());
    ProgramRun::Options options;
    options.program = program("k47c1-remote");
    options.withPicture = false;
    const std::string tokenPath = controller.rootDir() + "/token";
    // Port 0 lets the system choose a free one, so that tests running side by side do not collide;
    // the number has to be read from the remote's output.
    options.arguments = {"-d", controller.workDir(), "-k",    tokenPath,
                         "-l", "127.0.0.1:0",        "--log", controller.rootDir() + "/stdout"};
    ProgramRun remote(options);
    remote.start();
    const std::regex ready("open http://127\\.0\\.0\\.1:([0-9]+)/");
    int port = -1;
    ASSERT_TRUE(remote.waitFor([&] {
        std::smatch match;
        std::string out = remote.stdoutText();
        if (std::regex_search(out, match, ready)) port = std::stoi(match[1]);
        // Also ends the wait when the remote has exited, so that the check below fails at once and
        // shows what it printed.
        return port > 0 || !remote.running();
    }));
    ASSERT_GT(port, 0) << remote.stdoutText() << remote.stderrText();
    // The test does not write this file: it is read only after the remote has announced its
    // address, and its first line is the token.
    std::string token = readFile(tokenPath);
    token = token.substr(0, token.find('\n'));

    std::string page = exchangeHttp(port, request("GET", "/", ""));
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("<html"), std::string::npos);
    // The page is served without the token, the state is not.
    EXPECT_EQ(exchangeHttp(port, request("GET", "/api/state", "")).rfind("HTTP/1.1 401", 0), 0u);

    std::string sent = exchangeHttp(
        port, request("POST", "/api/commands", token, R"({"motion": "forward", "seconds": 1})"));
    // 202 means accepted, not carried out, so the state is asked for again and again until it says
    // done.
    EXPECT_EQ(sent.rfind("HTTP/1.1 202", 0), 0u) << sent;
    EXPECT_TRUE(controller.waitFor([&] {
        return exchangeHttp(port, request("GET", "/api/state", token)).find(R"("state":"done")") !=
               std::string::npos;
    })) << exchangeHttp(port, request("GET", "/api/state", token));
    // Exactly one in the controller's output and one matching wheel pulse in its calls: a command
    // taken twice would give two.
    EXPECT_EQ(countOf(controller.stdoutText(), "commandsLine='xxxxxx002xx"), 1)
        << controller.stdoutText();
    EXPECT_EQ(controller.countCalls("mraa_pwm_pulsewidth_us 6 2000"), 1);
}
#endif

}  // namespace
