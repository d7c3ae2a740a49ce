// Network addresses written as "HOST:PORT": split and checked without any
// lookup, then resolved to the socket addresses to bind or connect to.
// Shared by every front that listens or connects (Modbus TCP, HTTP, MQTT).
#ifndef HUXGATE_ADDRESS_H
#define HUXGATE_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace hg {

// One address a socket binds or connects to.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t length = 0;
    std::string Text() const; // "127.0.0.1:1502", "[::1]:1502" (the port as stored in addr)
};

struct HostPort {
    std::string host;         // as written, without brackets: "localhost", "127.0.0.1", "::1"
    int port = 0;             // 0..65535
    std::string Text() const; // "localhost:1502", "[::1]:1502"
};

// Splits "HOST:PORT": HOST a host name, a dotted IPv4 address, or an IPv6
// address in brackets; PORT a decimal number 0..65535. A host that reads as
// a number but is not a strict a.b.c.d ("127.1", "0x7f000001") is refused,
// as is a name with characters a host name cannot have, so nothing that
// passes here is taken for something other than what it looks like. False
// with the reason in `why` (one short phrase; `out` is then unchanged).
bool ParseHostPort(const std::string &text, HostPort *out, std::string *why);

// Resolves with getaddrinfo (SOCK_STREAM, AI_PASSIVE when `passive`) to
// every address the host names, in the resolver's order, duplicates removed.
// The host is checked as ParseHostPort checks it first, so a refused host
// is never looked up; an address literal never leaves the machine.
// False with the reason in `why`.
bool Resolve(const HostPort &hp, bool passive, std::vector<Endpoint> *out, std::string *why);

} // namespace hg

#endif
