// The links between the README and the pages under docs/: every relative link and picture
// names a file of the tree, and every #anchor a heading of its page as GitHub names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temporary_directory.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct BrokenLink {
    std::string file;  // relative to the tree's top
    int line;
    std::string target;
    std::string why;
};

std::ostream& operator<<(std::ostream& out, const BrokenLink& link) {
    return out << link.file << ":" << link.line << ": " << link.target << ": " << link.why;
}

// A page's lines that are prose: fenced and indented code blocks become empty lines, so
// that line numbers stay, and inline code spans are blanked out.
std::vector<std::string> proseLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    std::string fence;  // the open fence's marker, "" outside one
    bool previousBlankOrCode = true;
    bool inList = false;
    static const std::regex listItem(R"(^\s*([-*+]|\d+[.)])\s)");
    static const std::regex codeSpan("(`+)[^`]*?\\1");
    while (std::getline(in, line)) {
        std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (!fence.empty()) {
            if (trimmed.compare(0, fence.size(), fence) == 0) fence.clear();
            lines.push_back("");
            continue;
        }
        if (trimmed.compare(0, 3, "```") == 0 || trimmed.compare(0, 3, "~~~") == 0) {
            fence = trimmed.substr(0, 3);
            lines.push_back("");
            continue;
        }
        bool blank = trimmed.empty();
        // A list lasts until a paragraph that is not indented; an indented line within it
        // goes on its item, elsewhere an indented line after a blank one is code.
        if (std::regex_search(line, listItem)) {
            inList = true;
        } else if (!blank && line[0] != ' ') {
            inList = false;
        }
        bool code = !blank && line.compare(0, 4, "    ") == 0 && previousBlankOrCode && !inList;
        previousBlankOrCode = blank || code;
        lines.push_back(code ? "" : std::regex_replace(line, codeSpan, ""));
    }
    return lines;
}

// The anchor GitHub gives a heading's text: lower case, punctuation dropped, each space a
// hyphen; a link in it counts by its text.
std::string anchorOf(std::string heading) {
    static const std::regex link(R"(\[([^\]]*)\]\([^)]*\))");
    heading = std::regex_replace(heading, link, "$1");
    size_t first = heading.find_first_not_of(" \t");
    size_t last = heading.find_last_not_of(" \t");
    heading = first == std::string::npos ? "" : heading.substr(first, last - first + 1);
    std::string anchor;
    for (unsigned char c : heading) {
        if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
            anchor += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

// Every anchor of a page's headings; a repeated heading gets -1, -2... as on GitHub.
std::set<std::string> anchorsOf(const std::string& text) {
    static const std::regex heading(R"(^ {0,3}#{1,6}\s+(.*?)(\s+#+)?\s*$)");
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    // Headings in code blocks are no headings: take them from the prose, with the code
    // spans back in (their text counts in the anchor).
    std::istringstream in(text);
    std::vector<std::string> prose = proseLines(text);
    std::string line;
    for (size_t i = 0; std::getline(in, line) && i < prose.size(); ++i) {
        std::smatch match;
        if (prose[i].empty() || !std::regex_match(line, match, heading)) continue;
        std::string anchor = anchorOf(match[1]);
        int count = seen[anchor]++;
        anchors.insert(count == 0 ? anchor : anchor + "-" + std::to_string(count));
    }
    return anchors;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
            std::isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The links of each file (relative to top) that do not resolve within the tree at top.
std::vector<BrokenLink> brokenLinks(const std::string& top, const std::vector<std::string>& files) {
    // [text](target) or ![alt](target), an optional title after the target; [name]: target.
    static const std::regex inlineLink(R"(\[[^\]]*\]\(\s*<?([^)\s>]*)>?(\s+"[^"]*")?\s*\))");
    static const std::regex referenceLink(R"(^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?)");
    static const std::regex scheme(R"(^([a-zA-Z][a-zA-Z0-9+.-]*:|//))");
    const fs::path root = fs::weakly_canonical(top);
    std::vector<BrokenLink> broken;
    for (const std::string& file : files) {
        std::string text = readFile(top + "/" + file);
        std::vector<std::string> lines = proseLines(text);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::vector<std::string> targets;
            for (std::sregex_iterator it(lines[i].begin(), lines[i].end(), inlineLink), end;
                 it != end; ++it) {
                targets.push_back((*it)[1]);
            }
            std::smatch reference;
            if (std::regex_search(lines[i], reference, referenceLink)) {
                targets.push_back(reference[1]);
            }
            for (const std::string& target : targets) {
                if (std::regex_search(target, scheme)) continue;  // another site's
                auto fail = [&](const std::string& why) {
                    broken.push_back({file, static_cast<int>(i + 1), target, why});
                };
                size_t hash = target.find('#');
                std::string pathPart = percentDecoded(target.substr(0, hash));
                std::string anchor =
                    hash == std::string::npos ? "" : percentDecoded(target.substr(hash + 1));
                if (target.empty()) {
                    fail("an empty link");
                    continue;
                }
                if (!pathPart.empty() && pathPart[0] == '/') {
                    fail("not relative");
                    continue;
                }
                fs::path resolved =
                    pathPart.empty()
                        ? root / file
                        : fs::weakly_canonical(root / fs::path(file).parent_path() / pathPart);
                std::string relative = fs::relative(resolved, root).generic_string();
                if (relative.empty() || relative.compare(0, 2, "..") == 0) {
                    fail("outside the tree");
                    continue;
                }
                std::error_code error;
                if (!fs::exists(resolved, error)) {
                    fail("no such file " + relative);
                    continue;
                }
                if (hash == std::string::npos || resolved.extension() != ".md") continue;
                std::set<std::string> anchors = anchorsOf(readFile(resolved.string()));
                if (anchors.count(anchor) == 0) fail("no heading #" + anchor + " in " + relative);
            }
        }
    }
    return broken;
}

// A page of the fixture tree, with its directories.
void writePage(const std::string& top, const std::string& name, const std::string& text) {
    fs::path path = fs::path(top) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(DocLinksTest, EveryLinkOfTheReadmeAndItsPagesResolves) {
    const std::string top = K47_SOURCE_DIR;
    std::vector<std::string> files{"README.md"};
    for (const fs::directory_entry& entry : fs::directory_iterator(top + "/docs")) {
        if (entry.path().extension() == ".md") {
            files.push_back("docs/" + entry.path().filename().string());
        }
    }
    ASSERT_FALSE(readFile(top + "/README.md").empty());
    ASSERT_GT(files.size(), 1u) << "no page under docs/";
    for (const BrokenLink& link : brokenLinks(top, files)) ADD_FAILURE() << link;
}

// The checker itself, on a small tree: what it must find, and what it must let pass.
TEST(DocLinksTest, FindsEachBrokenLinkAndPassesTheGoodOnes) {
    TemporaryDirectory tree{"k47c1-docs"};
    const std::string top = tree.path();
    writePage(top, "docs/page.md",
              "[Back](../README.md)\n\n# The page\n\n## On the robot's board\n\n"
              "## The log: k47c1-log\n\n## Seeing a run: `k47c1-trace`\n\n"
              "## A [linked](other.md) heading\n\n## Twice\n\n## Twice\n\n"
              "```\n# In a fence\n```\n\n    # In an indented block\n");
    writePage(top, "docs/picture.png", "");
    writePage(top, "docs/sub/inner.md", "# Inner\n");
    writePage(top, "src/main.cpp", "");

    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> broken;  // the targets that it must name, in order
    };
    const std::vector<Case> cases = {
        {"a page", "[p](docs/page.md)", {}},
        {"a missing page", "[p](docs/gone.md)", {"docs/gone.md"}},
        {"a picture", "![a](docs/picture.png)", {}},
        {"a missing picture", "![a](docs/gone.png)", {"docs/gone.png"}},
        {"a directory and a source file", "[d](docs/sub/) [s](src/main.cpp)", {}},
        {"a title after the target", "[p](docs/page.md \"The page\")", {}},
        {"an apostrophe dropped", "[a](docs/page.md#on-the-robots-board)", {}},
        {"a colon dropped", "[a](docs/page.md#the-log-k47c1-log)", {}},
        {"a code span's text kept", "[a](docs/page.md#seeing-a-run-k47c1-trace)", {}},
        {"a link's text kept", "[a](docs/page.md#a-linked-heading)", {}},
        {"a repeated heading", "[a](docs/page.md#twice) [b](docs/page.md#twice-1)", {}},
        {"a repetition too many", "[a](docs/page.md#twice-2)", {"docs/page.md#twice-2"}},
        {"a missing heading", "[a](docs/page.md#the-board)", {"docs/page.md#the-board"}},
        {"a heading in code",
         "[a](docs/page.md#in-a-fence) [b](docs/page.md#in-an-indented-block)",
         {"docs/page.md#in-a-fence", "docs/page.md#in-an-indented-block"}},
        {"this page's own heading", "[a](#source) [b](#elsewhere)", {"#elsewhere"}},
        {"the second of two", "[a](docs/page.md) and [b](docs/nope.md)", {"docs/nope.md"}},
        {"a reference link", "[a]: docs/gone.md", {"docs/gone.md"}},
        {"outside the tree", "[a](../outside.md)", {"../outside.md"}},
        {"an absolute path", "[a](/docs/page.md)", {"/docs/page.md"}},
        {"other sites", "[a](https://example.com/x.md#y) [m](mailto:someone@example.com)", {}},
        {"in a code span", "`[a](docs/gone.md)`", {}},
        {"in a fenced block", "```\n[a](docs/gone.md)\n```", {}},
        {"in an indented block", "Text:\n\n    [a](docs/gone.md)", {}},
        {"in a list item's indented line", "- item\n\n    [a](docs/gone.md)", {"docs/gone.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writePage(top, "source.md", "# Source\n\n" + c.line + "\n");
        std::vector<std::string> targets;
        for (const BrokenLink& link : brokenLinks(top, {"source.md"})) {
            EXPECT_EQ(link.file, "source.md");
            EXPECT_GE(link.line, 3) << link;
            targets.push_back(link.target);
        }
        EXPECT_EQ(targets, c.broken);
    }
    // A page's links are read from where it lies, a heading's among them.
    std::vector<std::string> found;
    for (const BrokenLink& link : brokenLinks(top, {"docs/page.md"})) {
        found.push_back(std::to_string(link.line) + " " + link.target);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"1 ../README.md", "11 other.md"}));
    writePage(top, "README.md", "");
    writePage(top, "docs/other.md", "");
    for (const BrokenLink& link : brokenLinks(top, {"docs/page.md"})) ADD_FAILURE() << link;
}

}  // namespace
