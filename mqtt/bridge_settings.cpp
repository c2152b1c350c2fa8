/*
 * Turns the program's arguments into BridgeSettings and checks the texts that settings are made
 * of: ids, topic prefixes, broker addresses and login lines. parseArguments drives it and returns
 * 0 to go on, -1 after printing help or the version, and usageStatus after an error. The address
 * and login parsers only hand back an error text, and parseArguments prints the one for the
 * address through usageError. The login file is merely named here; parseLoginText works on text
 * its caller has already read. Ids, prefix levels and host names share the alphabet of
 * isIdCharacter.
 */
#include "bridge_settings.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "program_info.h"

namespace mqttbridge {
namespace {

constexpr size_t maxIdLength = 64;
constexpr size_t maxPrefixLength = 128;
constexpr size_t maxLoginValueLength = 1024;
constexpr unsigned maxExpireAfterS = 3600;
constexpr const char* defaultDiscoveryPrefix = "homeassistant";
constexpr int usageStatus = 2;

constexpr const char* usageText =
    "usage: k47c1-mqtt [-d DIR] [-b HOST[:PORT]] [-i ID] [-p PREFIX] [-a LOGIN_FILE]\n"
    "                  [-s STATE_DIR] [-e SECONDS] [--discovery[=PREFIX]] [--discovery-remove]\n"
    "  -d, --dir DIR: the controller's working directory (default: the current directory)\n"
    "  -b, --broker HOST:PORT: the broker (default localhost:1883, 8883 with a CA file)\n"
    "  -i, --id ID: the vehicle's name on the broker (default: the host name); letters,\n"
    "      digits, - and _\n"
    "  -p, --prefix PREFIX: the topics' first levels (default k47c1); topics are PREFIX/ID/...\n"
    "  -a, --login LOGIN_FILE: private (mode 0600) lines user=NAME, password=SECRET,\n"
    "      cafile=PATH\n"
    "  -s, --state-dir STATE_DIR: where the ids of the last 10 minutes are kept\n"
    "      (default /var/lib/k47c1)\n"
    "  -e, --expire-after SECONDS: a command not handed over this long after it came expires\n"
    "      (default 10)\n"
    "  --discovery: Home Assistant discovery configs under PREFIX (default homeassistant)\n"
    "  --discovery-remove: remove them (the vehicle is retired), then end\n"
    "  -h, --help: show this help; --version: show the version\n";

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Five digits at most keep atoi within int: 99999 is still converted, then refused by the range.
// On that failure port already holds the refused number, so callers must go by the return value.
bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    // Text of blanks only ends here; substr would throw if it were given npos as its start.
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// An empty message prints the whole usage text, any other just one line. The status is returned so
// that callers can print and leave in one statement.
int usageError(const std::string& message) {
    if (message.empty()) {
        fputs(usageText, stderr);
    } else {
        fprintf(stderr, "k47c1-mqtt: %s\n", message.c_str());
    }
    return usageStatus;
}

}  // namespace

// The id becomes one level of the topics, so the alphabet keeps out '/', which would add a level,
// and the MQTT wildcards '+' and '#'.
bool isValidVehicleId(const std::string& id) {
    return !id.empty() && id.size() <= maxIdLength &&
           std::all_of(id.begin(), id.end(), isIdCharacter);
}

// Checks one level per round: "a/b" gives "a", then "b". An empty level is refused, so "/a",
// "a//b" and "a/" all fail. For "a/" the last start equals the size, where substr returns an empty
// string rather than throwing.
bool isValidPrefix(const std::string& prefix) {
    if (prefix.empty() || prefix.size() > maxPrefixLength) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = prefix.find('/', start);
        std::string level =
            prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (level.empty() || !std::all_of(level.begin(), level.end(), isIdCharacter)) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Port 0 on success means that the text named no port. On failure host and port may already have
// been changed.
bool parseBrokerAddress(const std::string& text, std::string& host, int& port, std::string& error) {
    port = 0;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // A close of 1 is "[]", brackets with nothing between them.
        if (close == std::string::npos || close == 1) {
            error = "broker: " + text + " has no address between [ and ]";
            return false;
        }
        // For "[::1]:8883" close is 4, so the host is "::1" and the port text starts at 6.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                error = "broker: expected :PORT after ]";
                return false;
            }
            // "[::1]:" leaves this empty, and parsePort refuses it.
            portText = text.substr(close + 2);
            if (!parsePort(portText, port)) {
                error = "broker: the port must be 1 to 65535";
                return false;
            }
        }
        return true;
    }
    size_t colon = text.find(':');
    // Without a colon substr takes the whole text. A bare "::1" has its first colon at 0, so the
    // host is empty and the error points to the bracket form.
    host = text.substr(0, colon);
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), [](char c) {
            return isIdCharacter(c) || c == '.';
        })) {
        error = "broker: give HOST[:PORT], an IPv6 address as [ADDRESS]:PORT";
        return false;
    }
    if (colon != std::string::npos && !parsePort(text.substr(colon + 1), port)) {
        error = "broker: the port must be 1 to 65535";
        return false;
    }
    return true;
}

// Takes the first label only: "van.local" gives "van". An empty result means that the label is no
// valid id, which parseArguments turns into a request for -i.
std::string vehicleIdFromHostName(const std::string& hostName) {
    std::string id = hostName.substr(0, hostName.find('.'));
    return isValidVehicleId(id) ? id : "";
}

// Goes line by line and stops at the first bad one, leaving in login what was read before it. A
// setting given twice takes its last value. Errors carry the line number but never the value,
// which may be a secret.
bool parseLoginText(const std::string& text, BrokerLogin& login, std::string& error) {
    login = BrokerLogin();
    size_t start = 0;
    int lineNumber = 0;
    bool anySetting = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline; start then passes the size and ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // A file written on Windows ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Used only to spot blank lines and comments. The split below works on line itself, so
        // that spaces at the end of a password survive.
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') continue;
        // The first '=' divides, so "password=a=b" gives the password "a=b".
        size_t equals = line.find('=');
        std::string where = "line " + std::to_string(lineNumber);
        if (equals == std::string::npos) {
            error = where + ": expected NAME=VALUE";
            return false;
        }
        std::string key = trimmed(line.substr(0, equals));
        std::string value = line.substr(equals + 1);
        // Blanks before the value go for every setting, the password included. If there is nothing
        // but blanks, npos is cut down to the size and the value becomes empty, to be refused
        // below.
        value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
        // A password is kept as written: a trailing space may be part of it.
        if (key != "password") value = trimmed(value);
        std::string* field = key == "user"       ? &login.user
                             : key == "password" ? &login.password
                             : key == "cafile"   ? &login.caFile
                                                 : nullptr;
        if (field == nullptr) {
            // Only a name of our own is echoed: the line may be a secret in the wrong place.
            error = where + ": unknown setting; the settings are user, password and cafile";
            return false;
        }
        bool printable = std::all_of(value.begin(), value.end(),
                                     [](char c) { return (unsigned char)c >= ' ' && c != 127; });
        // No empty value gets past this, so in the checks after the loop an empty field means that
        // the setting was not given.
        if (value.empty() || value.size() > maxLoginValueLength || !printable) {
            error = where + ": " + key + " must be 1 to " + std::to_string(maxLoginValueLength) +
                    " bytes of printable characters";
            return false;
        }
        *field = value;
        anySetting = true;
    }
    // Text with only blank lines and comments ends here.
    if (!anySetting) {
        error = "sets nothing; give user= and password=, or cafile=";
        return false;
    }
    // User and password come as a pair or not at all; a cafile alone passes both checks.
    if (!login.password.empty() && login.user.empty()) {
        error = "a password needs a user";
        return false;
    }
    if (!login.user.empty() && login.password.empty()) {
        error = "the user has no password; give password=";
        return false;
    }
    return true;
}

bool isLoopbackHost(const std::string& host) {
    // An address, not a name that merely starts like one.
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return (ntohl(address.s_addr) >> 24) == 127;
    // Names are compared as text and never looked up.
    return host == "localhost" || host == "::1";
}

// Settings are written as the options come, so a repeated option takes its last value and an error
// leaves the earlier ones set. Defaults that depend on several options wait until the loop is
// over.
int parseArguments(int argc, char** argv, BridgeSettings& settings) {
    static const option longOptions[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"broker", required_argument, nullptr, 'b'},
        {"id", required_argument, nullptr, 'i'},
        {"prefix", required_argument, nullptr, 'p'},
        {"login", required_argument, nullptr, 'a'},
        {"state-dir", required_argument, nullptr, 's'},
        {"expire-after", required_argument, nullptr, 'e'},
        {"discovery", optional_argument, nullptr, 'D'},
        {"discovery-remove", no_argument, nullptr, 'R'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Together with the ':' that opens the option string, this keeps getopt_long from printing
    // messages of its own and makes it return ':' for an option without its value.
    opterr = 0;
    int option;
    std::string error;
    while ((option = getopt_long(argc, argv, ":d:b:i:p:a:s:e:h", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'd':
                settings.dir = optarg;
                break;
            case 'b':
                if (!parseBrokerAddress(optarg, settings.host, settings.port, error)) {
                    return usageError(error);
                }
                break;
            case 'i':
                if (!isValidVehicleId(optarg)) {
                    return usageError("id: 1 to 64 letters, digits, '-' and '_'");
                }
                settings.vehicleId = optarg;
                break;
            case 'p':
                if (!isValidPrefix(optarg)) {
                    return usageError(
                        "prefix: topic levels of letters, digits, '-' and '_', joined by '/'");
                }
                settings.prefix = optarg;
                break;
            case 'a':
                settings.loginFile = optarg;
                break;
            case 's':
                // An empty value can come from "--state-dir=".
                if (*optarg == '\0') return usageError("state dir: give a directory");
                settings.stateDir = optarg;
                break;
            case 'e': {
                std::string text = optarg;
                bool digits = !text.empty() && text.size() <= 4 &&
                              std::all_of(text.begin(), text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
                // Four digits cannot overflow atoi. Text that is no number becomes 0, so it is
                // refused by the same range test as "0" or "9999".
                unsigned seconds = digits ? unsigned(std::atoi(text.c_str())) : 0;
                if (seconds < 1 || seconds > maxExpireAfterS) {
                    return usageError("expire after: 1 to " + std::to_string(maxExpireAfterS) +
                                      " seconds");
                }
                settings.expireAfterS = seconds;
                break;
            }
            case 'D':
                // An optional value counts only when joined by '='. In "--discovery home" the
                // default prefix is taken, and "home" is left over for the optind test to refuse.
                settings.discoveryPrefix = optarg != nullptr ? optarg : defaultDiscoveryPrefix;
                if (!isValidPrefix(settings.discoveryPrefix)) {
                    return usageError(
                        "discovery: topic levels of letters, digits, '-' and '_', joined by '/'");
                }
                break;
            case 'R':
                settings.discoveryRemove = true;
                break;
            case 'h':
                fputs(usageText, stdout);
                return -1;
            case 'V':
                programinfo::printVersion("k47c1-mqtt");
                return -1;
            case ':':
                // For a long option optopt holds the letter from the table, so "--dir" without a
                // value is reported as -d.
                return usageError(std::string("option -") + char(optopt) + " needs a value");
            default:
                return usageError("");
        }
    }
    // Words that belong to no option are an error.
    if (optind != argc) return usageError("");
    // Done after the loop so that a prefix from --discovery counts whether it stands before or
    // after --discovery-remove.
    if (settings.discoveryRemove && settings.discoveryPrefix.empty())
        settings.discoveryPrefix = defaultDiscoveryPrefix;
    // The host name is asked for only without -i, so an unsuitable one does no harm when an id is
    // given.
    if (settings.vehicleId.empty()) {
        // The zeroed buffer and the size less one keep a terminator even if the name is cut short.
        char name[HOST_NAME_MAX + 1] = {};
        if (gethostname(name, sizeof name - 1) == 0)
            settings.vehicleId = vehicleIdFromHostName(name);
        // Covers both a failed gethostname and a name that makes no valid id.
        if (settings.vehicleId.empty()) {
            return usageError("the host name is no vehicle id; give one with -i ID");
        }
    }
    return 0;
}

}  // namespace mqttbridge
