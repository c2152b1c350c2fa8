// The pure parts of the checks that every request passes: which Host names are ours,
// whether an Origin is our own, the body's type, the credentials a request carries.
#pragma once

#include <string>
#include <vector>

namespace remote {

// True for a Host header naming an IP address, localhost, or one of allowedNames (any
// case), with or without a port. A DNS rebinding attack needs a name of its own; it gets
// 403 instead.
bool isAllowedHost(const std::string& host, const std::vector<std::string>& allowedNames);

// True when origin is the server's own origin as a browser that asked for host sees it.
bool isSameOrigin(const std::string& origin, const std::string& host);

// text without the blanks and tabs at either end, as a header field's value is read.
std::string trimmed(const std::string& text);

// application/json, with parameters or without.
bool isJsonContentType(const std::string& contentType);

constexpr const char* sessionCookieName = "k47c1_session";

// The session id in a Cookie header; empty when there is none.
std::string sessionIdFromCookies(const std::string& cookieHeader);

// The token of an "Authorization: Bearer TOKEN" header; empty when there is none.
std::string bearerToken(const std::string& authorization);

// The part of a client's address that limits count by: an IPv4 address (also one mapped
// into IPv6), or the /64 of an IPv6 address, whose rest a host on that network picks at will.
std::string addressGroup(const std::string& address);

// address as the server writes a peer's: an IPv4 address (also one mapped into IPv6) in
// dotted form, an IPv6 address in its shortest form; empty when it is neither.
std::string canonicalAddress(const std::string& address);

// The client that an X-Forwarded-For list (entries joined by commas, as the proxies that
// we trust appended them) names: its last entry that is not one of trustedProxies, an
// address; empty when that entry is no address or the list is empty.
std::string forwardedClient(const std::string& forwardedFor,
                            const std::vector<std::string>& trustedProxies);

}  // namespace remote
