/*
 * Judges request header text by value alone: nothing is kept between calls, and each answer is a
 * bool or a string in which empty mostly means "none" or "not valid". Header values are split,
 * stripped of blanks and lowercased before they are compared, so case and spacing do not decide.
 * Addresses are parsed to bytes and written back by the system's own routines, which gives one
 * spelling per address; forwardedClient relies on that to compare entries as plain text.
 */
#include "request_checks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace remote {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isPort(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Splits "name[:port]" or "[v6][:port]"; false when it is neither.
bool splitHost(const std::string& host, std::string& name, std::string& port, bool& bracketed) {
    bracketed = !host.empty() && host[0] == '[';
    // "[::1]:8080" gives the name "::1" and the port "8080"; after the bracket only a colon and a
    // port may follow.
    if (bracketed) {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        std::string rest = host.substr(close + 1);
        if (rest.empty()) return true;
        if (rest[0] != ':') return false;
        port = rest.substr(1);
        return isPort(port);
    }
    // The first colon splits, so an IPv6 address without brackets fails: "::1" has an empty name,
    // and "1::2" leaves ":2", which is no port.
    size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon == std::string::npos) return !name.empty();
    port = host.substr(colon + 1);
    return !name.empty() && isPort(port);
}

}  // namespace

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    // Without this, substr would throw on text that is empty or all blanks.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isAllowedHost(const std::string& host, const std::vector<std::string>& allowedNames) {
    std::string name;
    std::string port;
    bool bracketed = false;
    // Text beyond a NUL would be missed by the address's parser.
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return c > ' ' && c < 127; }))
        return false;
    // An empty host gets past the character test, which holds for no characters, and is refused
    // here for its empty name.
    if (!splitHost(host, name, port, bracketed)) return false;
    unsigned char address[16];
    // Brackets are for IPv6 alone: "[localhost]" is refused without a look at the names.
    if (bracketed) return inet_pton(AF_INET6, name.c_str(), address) == 1;
    if (inet_pton(AF_INET, name.c_str(), address) == 1) return true;
    name = lowercase(name);
    if (name == "localhost") return true;
    return std::any_of(allowedNames.begin(), allowedNames.end(),
                       [&](const std::string& allowed) { return lowercase(allowed) == name; });
}

bool isSameOrigin(const std::string& origin, const std::string& host) {
    // A browser leaves the default port out of the origin.
    auto withoutDefaultPort = [](std::string text) {
        const std::string defaultPort = ":80";
        if (text.size() > defaultPort.size() &&
            text.compare(text.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
            text.erase(text.size() - defaultPort.size());
        }
        return lowercase(text);
    };
    return withoutDefaultPort(origin) == "http://" + withoutDefaultPort(host);
}

bool isJsonContentType(const std::string& contentType) {
    return lowercase(trimmed(contentType.substr(0, contentType.find(';')))) == "application/json";
}

std::string sessionIdFromCookies(const std::string& cookieHeader) {
    // The equals sign is part of the prefix, so a cookie whose name merely starts the same does
    // not match.
    const std::string prefix = std::string(sessionCookieName) + "=";
    size_t start = 0;
    // After a trailing semicolon start equals the size, where substr still gives an empty string.
    while (start <= cookieHeader.size()) {
        size_t end = cookieHeader.find(';', start);
        std::string cookie = trimmed(cookieHeader.substr(start, end - start));
        if (cookie.compare(0, prefix.size(), prefix) == 0) return cookie.substr(prefix.size());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

// The scheme matches in any case, but the token keeps its own.
std::string bearerToken(const std::string& authorization) {
    const std::string scheme = "bearer ";
    if (authorization.size() <= scheme.size() ||
        lowercase(authorization.substr(0, scheme.size())) != scheme) {
        return "";
    }
    return trimmed(authorization.substr(scheme.size()));
}

std::string addressGroup(const std::string& address) {
    in6_addr v6;
    if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return address;
    }
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    // Clears the lower 64 bits, so "1:2:3:4:5:6:7:8" becomes "1:2:3:4::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

std::string canonicalAddress(const std::string& address) {
    unsigned char bytes[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        return inet_ntop(AF_INET, bytes, text, sizeof text) ? text : "";
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return "";
    in6_addr v6;
    std::memcpy(&v6, bytes, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        return inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) ? text : "";
    }
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
}

// Walks from the right, passing over entries found in trustedProxies, which must be spelled as
// canonicalAddress writes them. If all are proxies, the leftmost is returned.
std::string forwardedClient(const std::string& forwardedFor,
                            const std::vector<std::string>& trustedProxies) {
    size_t end = forwardedFor.size();
    while (true) {
        size_t comma = forwardedFor.rfind(',', end == 0 ? 0 : end - 1);
        // With a comma at position 0, end becomes 0; without the test for that, the same comma
        // would be found again and the loop would not end.
        size_t start = comma == std::string::npos || end == 0 ? 0 : comma + 1;
        std::string entry = canonicalAddress(trimmed(forwardedFor.substr(start, end - start)));
        // What was put before the last stranger's entry is the stranger's to make up.
        if (entry.empty()) return "";
        if (std::find(trustedProxies.begin(), trustedProxies.end(), entry) ==
                trustedProxies.end() ||
            start == 0) {
            return entry;
        }
        end = comma;
    }
}

}  // namespace remote
