/*
 * Parses "HOST:PORT" text and resolves it to socket addresses. ParseHostPort splits the text,
 * checks a bracketed host as IPv6 or an unbracketed one through CheckUnbracketedHost (strict IPv4,
 * then refusal of anything numeric-looking, then the host name grammar), and reads the port with
 * ParsePort. Resolve runs the stored host through CheckHost again, sets getaddrinfo's family and
 * flags from the HostKind found, and copies each returned address into an Endpoint, dropping
 * byte-identical repeats. Quote makes any user text printable for error messages, and the two Text
 * methods render addresses for logs.
 */
#include "hostapp/huxgate/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace hg {
namespace {

// Set by the host checks; Resolve turns IPv4 into AF_INET and IPv6 into AF_INET6, both with
// AI_NUMERICHOST, and Name into AF_UNSPEC.
enum class HostKind { IPv4, IPv6, Name };

const char kNeedsBrackets[] = "an IPv6 address needs brackets, e.g. [::1]:1502";

// `text` in single quotes for a message, control and non-ASCII bytes as
// \xNN and cut after 64 bytes, so whatever was written cannot garble a log.
std::string Quote(const std::string &text) {
    // A 70-byte text shows its first 64 bytes followed by "...".
    constexpr size_t kMax = 64;
    std::string q = "'";
    for (size_t i = 0; i < text.size() && i < kMax; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab (0x09), DEL (0x7f) and every byte from 0x80 up become "\xNN"; the cast to unsigned
        // char keeps high bytes from comparing as negative.
        if (c < 0x20 || c >= 0x7f) {
            // Room for the backslash, 'x', two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            q += hex;
        } else {
            q += static_cast<char>(c);
        }
    }
    if (text.size() > kMax) {
        q += "...";
    }
    return q + "'";
}

bool IsIPv4(const std::string &host) {
    in_addr a{};
    // inet_pton with AF_INET takes only the four-part dotted decimal form, so "127.1" fails here.
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIPv6(const std::string &host) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A label the resolver's numeric parser (inet_aton) takes for a number:
// decimal, octal with a leading 0, or hexadecimal with 0x.
bool IsNumberLabel(const std::string &label) {
    // "0x" followed by nothing also counts as a number, since all_of over an empty range is true.
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
    }
    return !label.empty() && std::all_of(label.begin(), label.end(), IsDigit);
}

// True when every dot-separated part is a number (empty parts aside): such
// a host is meant as an IPv4 address, and one that is not a strict a.b.c.d
// would be read in the resolver's lenient forms ("127.1", "0x7f000001") or,
// refused there, looked up as a name.
bool LooksNumeric(const std::string &host) {
    bool any = false;
    size_t start = 0;
    // The `<=` lets a trailing dot yield one last empty label, which is skipped, so "1." still
    // looks numeric.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos) {
            dot = host.size();
        }
        const std::string label = host.substr(start, dot - start);
        if (!label.empty()) {
            if (!IsNumberLabel(label)) {
                return false;
            }
            any = true;
        }
        start = dot + 1;
    }
    // A host made only of dots has no label and returns false; CheckName then refuses it for its
    // empty labels.
    return any;
}

// A host name as DNS and /etc/hosts write it: labels of letters, digits and
// hyphens (not first or last), 1..63 each, 253 in all.
bool CheckName(const std::string &host, std::string *why) {
    // Built once up front so every refusal below starts with the same phrase.
    const std::string bad = "host " + Quote(host) + " is not a valid host name";
    for (const char c : host) {
        // Characters are checked before lengths, so "a_b" is reported for '_' and not for some
        // later rule.
        if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '.') {
            *why = bad + " (" + Quote(std::string(1, c)) + " is not allowed)";
            return false;
        }
    }
    if (host.size() > 253) {
        *why = bad + " (longer than 253 characters)";
        return false;
    }
    size_t start = 0;
    // Same splitting as LooksNumeric, but here an empty label is an error, so "a..b", ".a" and a
    // trailing dot as in "host." are all refused.
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos) {
            dot = host.size();
        }
        const size_t length = dot - start;
        if (length == 0) {
            *why = bad + " (an empty label)";
            return false;
        }
        if (length > 63) {
            *why = bad + " (a label longer than 63 characters)";
            return false;
        }
        // host[dot - 1] is in range because the length is at least 1 at this point.
        if (host[start] == '-' || host[dot - 1] == '-') {
            *why = bad + " (a label starts or ends with '-')";
            return false;
        }
        start = dot + 1;
    }
    return true;
}

// The host as written outside brackets: an IPv4 address or a host name.
bool CheckUnbracketedHost(const std::string &host, HostKind *kind, std::string *why) {
    if (host.empty()) {
        *why = "missing host before ':'";
        return false;
    }
    if (IsIPv4(host)) {
        *kind = HostKind::IPv4;
        return true;
    }
    if (LooksNumeric(host)) {
        *why = "host " + Quote(host) + " is not an IPv4 address (write a.b.c.d in decimal)";
        return false;
    }
    if (!CheckName(host, why)) {
        return false;
    }
    *kind = HostKind::Name;
    return true;
}

// HostPort::host as stored: an IPv6 address (without brackets), an IPv4
// address or a host name.
bool CheckHost(const std::string &host, HostKind *kind, std::string *why) {
    // Neither a host name nor an IPv4 address can hold ':', so any colon means the stored host
    // must be an IPv6 literal such as "::1".
    if (host.find(':') != std::string::npos) {
        if (!IsIPv6(host)) {
            *why = "host " + Quote(host) + " is not an IPv6 address";
            return false;
        }
        *kind = HostKind::IPv6;
        return true;
    }
    if (host.empty()) {
        *why = "missing host";
        return false;
    }
    return CheckUnbracketedHost(host, kind, why);
}

bool ParsePort(const std::string &text, int *port, std::string *why) {
    if (text.empty()) {
        *why = "missing port after ':'";
        return false;
    }
    if (!std::all_of(text.begin(), text.end(), IsDigit)) {
        *why = "port " + Quote(text) + " is not a number";
        return false;
    }
    // The bound is checked after every digit, so a long run of digits stops early and never
    // overflows: "65536" reaches 6553, then 65536 and is refused, while "0080" is accepted as 80.
    long value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        if (value > 65535) {
            // Only digits get here, so no Quote is needed; the text is only cut at 20 characters.
            const std::string shown = text.size() > 20 ? text.substr(0, 20) + "..." : text;
            *why = "port " + shown + " is outside 0..65535";
            return false;
        }
    }
    *port = static_cast<int>(value);
    return true;
}

std::string Message(int code, int saved_errno) {
    // With EAI_SYSTEM the cause is in errno, which the caller saved right after getaddrinfo.
    if (code == EAI_SYSTEM) {
        return std::system_category().message(saved_errno);
    }
    return gai_strerror(code);
}

} // namespace

// The storage is copied into a typed struct before its fields are read, and only when `length`
// shows the full struct was filled.
std::string Endpoint::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, &addr, sizeof in);
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) {
            return "(bad IPv4 address)";
        }
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (addr.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &addr, sizeof in6);
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) {
            return "(bad IPv6 address)";
        }
        std::string host = text;
        // A nonzero scope id (as link-local addresses carry) is appended numerically, as in
        // "[fe80::1%2]:1502".
        if (in6.sin6_scope_id != 0) {
            host += "%" + std::to_string(in6.sin6_scope_id);
        }
        return "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    if (length == 0) {
        return "(no address)";
    }
    return "(address family " + std::to_string(addr.ss_family) + ")";
}

std::string HostPort::Text() const {
    const std::string port_text = ":" + std::to_string(port);
    // Same rule as CheckHost: a colon marks IPv6, which needs brackets before the port.
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]" + port_text;
    }
    return host + port_text;
}

bool ParseHostPort(const std::string &text, HostPort *out, std::string *why) {
    if (text.empty()) {
        *why = "missing HOST:PORT";
        return false;
    }
    // Everything is built in `result` and moved out only at the end, so `out` stays unchanged on
    // every failure.
    HostPort result;
    std::string port_text;
    if (text[0] == '[') {
        // The first ']' closes the host: "[::1]]:1" gets host "::1" and then fails on the ':'
        // check.
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            *why = "missing ']' after the IPv6 address";
            return false;
        }
        result.host = text.substr(1, close - 1);
        if (result.host.empty()) {
            *why = "missing host inside []";
            return false;
        }
        if (!IsIPv6(result.host)) {
            *why = Quote(result.host) + " in brackets is not an IPv6 address";
            return false;
        }
        if (close + 1 == text.size()) {
            *why = "missing :PORT";
            return false;
        }
        if (text[close + 1] != ':') {
            *why = "expected ':' after ']'";
            return false;
        }
        // Whatever follows "]:" is the port; "[::1]:" leaves it empty and ParsePort reports it
        // missing.
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string::npos) {
            *why = "missing :PORT";
            return false;
        }
        // A second colon means an unbracketed IPv6 address such as "::1:1502", which could not be
        // split unambiguously.
        if (text.find(':', colon + 1) != std::string::npos) {
            *why = kNeedsBrackets;
            return false;
        }
        result.host = text.substr(0, colon);
        HostKind kind = HostKind::Name;
        if (!CheckUnbracketedHost(result.host, &kind, why)) {
            return false;
        }
        port_text = text.substr(colon + 1);
    }
    if (!ParsePort(port_text, &result.port, why)) {
        return false;
    }
    *out = std::move(result);
    return true;
}

bool Resolve(const HostPort &hp, bool passive, std::vector<Endpoint> *out, std::string *why) {
    // A HostPort can be filled without ParseHostPort, so the port range is checked again here.
    if (hp.port < 0 || hp.port > 65535) {
        *why = "port " + std::to_string(hp.port) + " is outside 0..65535";
        return false;
    }
    HostKind kind = HostKind::Name;
    if (!CheckHost(hp.host, &kind, why)) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = kind == HostKind::IPv4 ? AF_INET : kind == HostKind::IPv6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always decimal, so AI_NUMERICSERV needs no services lookup; AI_NUMERICHOST
    // keeps literals from any name lookup.
    hints.ai_flags = AI_NUMERICSERV;
    if (kind != HostKind::Name) {
        hints.ai_flags |= AI_NUMERICHOST;
    }
    if (passive) {
        hints.ai_flags |= AI_PASSIVE;
    }
    const std::string service = std::to_string(hp.port);
    addrinfo *list = nullptr;
    const int code = getaddrinfo(hp.host.c_str(), service.c_str(), &hints, &list);
    // Saved at once because Quote and Message allocate strings before errno is read.
    const int saved_errno = errno;
    if (code != 0) {
        *why = "cannot resolve " + Quote(hp.host) + ": " + Message(code, saved_errno);
        return false;
    }
    // Owns the list from here on, so freeaddrinfo runs on every later return.
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> owner(list, freeaddrinfo);

    std::vector<Endpoint> result;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        // Entries without an address or too long for sockaddr_storage are skipped, not copied.
        if (ai->ai_addr == nullptr || ai->ai_addrlen == 0 || ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Endpoint e;
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        e.length = ai->ai_addrlen;
        // A repeat is an entry of equal length and equal bytes; the first occurrence keeps its
        // place in the resolver's order.
        const bool seen = std::any_of(result.begin(), result.end(), [&e](const Endpoint &r) {
            return r.length == e.length && std::memcmp(&r.addr, &e.addr, e.length) == 0;
        });
        if (!seen) {
            result.push_back(e);
        }
    }
    // Reached when every entry was skipped.
    if (result.empty()) {
        *why = Quote(hp.host) + " has no address";
        return false;
    }
    *out = std::move(result);
    return true;
}

} // namespace hg
