// What k47c1-mqtt is told: where the broker is, who the vehicle is on it, and how it signs
// in. Each check gives a message that names what is wrong, never a secret.
#pragma once

#include <string>

namespace mqttbridge {

constexpr int defaultPort = 1883;
constexpr int defaultTlsPort = 8883;

// The broker login, from the settings file; every field may be empty.
struct BrokerLogin {
    std::string user;
    std::string password;
    std::string caFile;  // with it, TLS, and the broker must prove its name by this CA
};

struct BridgeSettings {
    std::string dir = ".";  // the controller's working directory
    std::string host = "localhost";
    int port = 0;  // 0: the default, 1883, or 8883 with TLS
    std::string vehicleId;
    std::string prefix = "k47c1";
    std::string loginFile;  // empty: no login
    BrokerLogin login;
    // Where the ids of the last commands are kept across a restart.
    std::string stateDir = "/var/lib/k47c1";
    // A command not handed over within this many seconds of its coming is not run.
    unsigned expireAfterS = 10;
    std::string discoveryPrefix;   // empty: no Home Assistant discovery
    bool discoveryRemove = false;  // remove the discovery configs, then end
};

// Only letters, digits, '-' and '_', 1 to 64 of them: a single topic level.
bool isValidVehicleId(const std::string& id);

// Topic levels made of the vehicle id's characters, separated by single '/'.
bool isValidPrefix(const std::string& prefix);

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; port 0 when none is given.
bool parseBrokerAddress(const std::string& text, std::string& host, int& port, std::string& error);

// The vehicle id a host name gives: the name up to its first dot, when that is a valid id.
std::string vehicleIdFromHostName(const std::string& hostName);

// Lines "user=NAME", "password=SECRET" and "cafile=PATH"; blank lines and lines that start
// with '#' are skipped. The password is kept as written after the '=' and the blanks that
// follow it, trailing spaces included. A text that sets nothing, or a user without a
// password, is refused.
bool parseLoginText(const std::string& text, BrokerLogin& login, std::string& error);

// Whether host names this machine, so that nothing sent to it leaves it.
bool isLoopbackHost(const std::string& host);

// Reads argv into settings (without the login file's content): 0 to go on, -1 when the
// help was asked for and printed, else the exit status for bad usage, its message printed.
int parseArguments(int argc, char** argv, BridgeSettings& settings);

}  // namespace mqttbridge
