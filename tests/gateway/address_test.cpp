// "HOST:PORT" addresses: what is accepted and how it reads back, what is
// refused and why, and what the accepted ones resolve to. Only loopback and
// wildcard addresses and "localhost" (from /etc/hosts) are ever resolved:
// refusals that reach Resolve are all hosts the resolver would read as
// numbers, so even a missing check could not send a name query out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hostapp/huxgate/address.h"

namespace hg {
namespace {

// Each accepted text is parsed, its host and port checked, written back with Text() and parsed
// again. Text() restores the brackets around IPv6 hosts and drops leading port zeros
// ("broker:01883" becomes "broker:1883").
TEST(GateAddress, ParsesHostsAndPortsAndWritesThemBack) {
    struct Case {
        std::string text, host;
        int port;
        std::string written; // Text()
    };
    // label63 is the longest accepted label. name253 has 3×63 + 3 dots + 61 = 253 characters, the
    // longest accepted name; the refusals use 64 and 254.
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const Case cases[] = {
        {"127.0.0.1:1502", "127.0.0.1", 1502, "127.0.0.1:1502"},
        {"localhost:1502", "localhost", 1502, "localhost:1502"},
        {"[::1]:1502", "::1", 1502, "[::1]:1502"},
        {"[::]:0", "::", 0, "[::]:0"},
        {"0.0.0.0:65535", "0.0.0.0", 65535, "0.0.0.0:65535"},
        {"255.255.255.255:1", "255.255.255.255", 1, "255.255.255.255:1"},
        {"[fe80::1]:502", "fe80::1", 502, "[fe80::1]:502"},
        {"[::ffff:127.0.0.1]:502", "::ffff:127.0.0.1", 502, "[::ffff:127.0.0.1]:502"},
        {"plc-gw.Example.net:502", "plc-gw.Example.net", 502, "plc-gw.Example.net:502"},
        {"3com.example:80", "3com.example", 80, "3com.example:80"},       // a label may start with a digit
        {"0xcafe.example:80", "0xcafe.example", 80, "0xcafe.example:80"}, // not every label a number
        {"broker:01883", "broker", 1883, "broker:1883"},                  // leading zeros are decimal
        {label63 + ":1", label63, 1, label63 + ":1"},
        {name253 + ":1", name253, 1, name253 + ":1"},
    };
    for (const Case &c : cases) {
        HostPort hp;
        std::string why;
        ASSERT_TRUE(ParseHostPort(c.text, &hp, &why)) << c.text << ": " << why;
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
        EXPECT_EQ(hp.Text(), c.written) << c.text;
        HostPort again;
        // Parsing Text() again proves the written form is itself accepted and names the same host
        // and port.
        ASSERT_TRUE(ParseHostPort(hp.Text(), &again, &why)) << hp.Text() << ": " << why;
        EXPECT_EQ(again.host, hp.host);
        EXPECT_EQ(again.port, hp.port);
    }
}

// Only a substring of `why` is checked, so a reason may carry more text. The quoted host or port
// inside it must match the case.
TEST(GateAddress, RefusesBadTextsAndSaysWhy) {
    struct Case {
        std::string text;
        const char *reason; // contained in `why`
    };
    // Cases run from missing parts, through IPv6 bracket rules and numeric hosts that are not a
    // dotted IPv4 address, to port ranges and host-name character and label rules. Bytes outside
    // printable text are written as \xNN in `why`.
    const Case cases[] = {
        {"", "missing HOST:PORT"},
        {"localhost", "missing :PORT"},
        {"127.0.0.1", "missing :PORT"},
        {":1502", "missing host"},
        {"127.0.0.1:", "missing port"},
        // IPv6 without brackets: where the address ends is not knowable.
        {"::1:1502", "IPv6 address needs brackets"},
        {"::1", "IPv6 address needs brackets"},
        {"fe80::1:1502", "IPv6 address needs brackets"},
        {"[::1]", "missing :PORT"},
        {"[::1]1502", "expected ':' after ']'"},
        {"[::1:1502", "missing ']'"},
        {"[]:1502", "missing host"},
        {"[127.0.0.1]:1502", "'127.0.0.1' in brackets is not an IPv6 address"},
        {"[localhost]:1502", "is not an IPv6 address"},
        {"[fe80::1%eth0]:1502", "is not an IPv6 address"},
        {"[::1]:1502:", "port '1502:' is not a number"},
        // Numbers the resolver would read in inet_aton's lenient forms.
        {"0x7f000001:1502", "host '0x7f000001' is not an IPv4 address"},
        {"127.1:1502", "host '127.1' is not an IPv4 address"},
        {"2130706433:1502", "host '2130706433' is not an IPv4 address"},
        {"0177.0.0.1:1502", "not an IPv4 address"},
        {"010.0.0.1:1502", "not an IPv4 address"},
        {"0x7f.0.0.1:1502", "not an IPv4 address"},
        {"1.2.3:1502", "not an IPv4 address"},
        // Numbers the resolver would refuse and then look up as names.
        {"256.1.1.1:1502", "not an IPv4 address"},
        {"1.2.3.4.5:1502", "not an IPv4 address"},
        {"127.0.0.1.:1502", "not an IPv4 address"},
        {"127.0.0.1:99999", "port 99999 is outside 0..65535"},
        {"127.0.0.1:65536", "port 65536 is outside 0..65535"},
        {"127.0.0.1:99999999999999999999999999", "is outside 0..65535"},
        {"127.0.0.1:abc", "port 'abc' is not a number"},
        {"127.0.0.1:1502x", "port '1502x' is not a number"},
        {"127.0.0.1:1502 ", "port '1502 ' is not a number"},
        {"127.0.0.1: 1502", "is not a number"},
        {"127.0.0.1:-1", "port '-1' is not a number"},
        {"127.0.0.1:+1502", "is not a number"},
        {"127.0.0.1:0x5de", "is not a number"},
        {"bad_name:1502", "host 'bad_name' is not a valid host name ('_' is not allowed)"},
        {"my host:1502", "(' ' is not allowed)"},
        {" localhost:1502", "(' ' is not allowed)"},
        {"host!:1502", "('!' is not allowed)"},
        {"h\xc3\xa9:1502", "host 'h\\xc3\\xa9' is not a valid host name"},
        {std::string("host\n", 5) + ":1502", "host 'host\\x0a' is not a valid host name"},
        {"a..b:1502", "(an empty label)"},
        {".a:1502", "(an empty label)"},
        {"localhost.:1502", "(an empty label)"},
        {"-a:1502", "(a label starts or ends with '-')"},
        {"a-.b:1502", "(a label starts or ends with '-')"},
        {std::string(64, 'a') + ":1", "(a label longer than 63 characters)"},
        {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
             std::string(62, 'a') + ":1",
         "(longer than 253 characters)"},
    };
    for (const Case &c : cases) {
        // Presetting "kept" and 7 shows that a refusal writes nothing into hp, not even part of
        // it.
        HostPort hp{"kept", 7};
        std::string why;
        EXPECT_FALSE(ParseHostPort(c.text, &hp, &why)) << c.text;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
        EXPECT_EQ(hp.host, "kept") << c.text;
        EXPECT_EQ(hp.port, 7) << c.text;
    }
}

// Fills a sockaddr_in with the port in network order, then copies it into the Endpoint's storage
// with the IPv4 length. The EXPECT flags a literal inet_pton rejects.
Endpoint V4(const char *address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, address, &in.sin_addr), 1);
    Endpoint e;
    std::memcpy(&e.addr, &in, sizeof in);
    e.length = sizeof in;
    return e;
}

// Same as V4 for IPv6, with an optional scope id that Text() prints after '%'.
Endpoint V6(const char *address, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, address, &in6.sin6_addr), 1);
    Endpoint e;
    std::memcpy(&e.addr, &in6, sizeof in6);
    e.length = sizeof in6;
    return e;
}

// Each port was stored with htons, so Text() printing 1502 and 65535 shows it converts back. An
// empty Endpoint prints "(no address)".
TEST(GateAddress, EndpointTextReadsThePortInNetworkOrder) {
    EXPECT_EQ(V4("127.0.0.1", 1502).Text(), "127.0.0.1:1502");
    EXPECT_EQ(V4("10.1.2.3", 0).Text(), "10.1.2.3:0");
    EXPECT_EQ(V6("::1", 1502).Text(), "[::1]:1502");
    EXPECT_EQ(V6("fe80::1", 65535, 2).Text(), "[fe80::1%2]:65535");
    EXPECT_EQ(Endpoint{}.Text(), "(no address)");
}

// Turns endpoints into their Text() strings so results compare as plain strings.
std::vector<std::string> Texts(const std::vector<Endpoint> &endpoints) {
    std::vector<std::string> texts;
    for (const Endpoint &e : endpoints) {
        texts.push_back(e.Text());
    }
    return texts;
}

// A literal resolves to exactly one endpoint, never more, with the literal's family and that
// family's sockaddr length. This holds for passive and active lookups alike; the wildcards are
// asked passively.
TEST(GateAddress, ResolvesLiteralsToExactlyTheirAddress) {
    struct Case {
        HostPort hp;
        bool passive;
        const char *expected;
        int family;
    };
    const Case cases[] = {
        {{"127.0.0.1", 1502}, false, "127.0.0.1:1502", AF_INET},
        {{"::1", 1502}, false, "[::1]:1502", AF_INET6},
        {{"127.0.0.1", 0}, true, "127.0.0.1:0", AF_INET},
        {{"::1", 0}, true, "[::1]:0", AF_INET6},
        {{"0.0.0.0", 1502}, true, "0.0.0.0:1502", AF_INET},
        {{"::", 1502}, true, "[::]:1502", AF_INET6},
    };
    for (const Case &c : cases) {
        std::vector<Endpoint> out;
        std::string why;
        ASSERT_TRUE(Resolve(c.hp, c.passive, &out, &why)) << c.hp.Text() << ": " << why;
        ASSERT_EQ(out.size(), 1u) << c.hp.Text();
        EXPECT_EQ(out[0].Text(), c.expected);
        EXPECT_EQ(out[0].addr.ss_family, c.family);
        EXPECT_EQ(out[0].length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
}

TEST(GateAddress, ResolvesLocalhostFromTheHostsFile) {
    std::vector<Endpoint> out;
    std::string why;
    ASSERT_TRUE(Resolve({"localhost", 1502}, false, &out, &why)) << why;
    const std::vector<std::string> texts = Texts(out);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1:1502"), texts.end());
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "duplicates";
    for (const std::string &t : texts) {
        EXPECT_TRUE(t == "127.0.0.1:1502" || t == "[::1]:1502") << t;
    }
}

// What Resolve gives for port 0 binds as it is, and the system picks the port.
TEST(GateAddress, ResolvedLoopbackBindsWithPortZero) {
    for (const char *host : {"127.0.0.1", "::1"}) {
        std::vector<Endpoint> out;
        std::string why;
        ASSERT_TRUE(Resolve({host, 0}, true, &out, &why)) << host << ": " << why;
        ASSERT_EQ(out.size(), 1u);
        const int fd = socket(out[0].addr.ss_family, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0) << host;
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&out[0].addr), out[0].length), 0)
            << host << ": " << std::strerror(errno);
        Endpoint bound;
        // getsockname needs the buffer size in `length` beforehand and replaces it with the size
        // it filled.
        bound.length = sizeof bound.addr;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound.addr), &bound.length), 0);
        close(fd);
        const std::string asked = out[0].Text(); // "127.0.0.1:0", "[::1]:0"
        const std::string address = asked.substr(0, asked.size() - 1);
        const std::string text = bound.Text();
        // rfind(address, 0) == 0 is a prefix test: the bound address matches, and the next check
        // shows the system chose a non-zero port.
        EXPECT_EQ(text.rfind(address, 0), 0u) << text;
        EXPECT_NE(text, asked);
    }
}

// Only hosts the resolver would take for numbers: were the check missing,
// they would resolve locally (and the test fail), never go out as queries.
TEST(GateAddress, ResolveRefusesWhatParsingRefuses) {
    // Resolve repeats the parser's checks on a HostPort built directly: lenient numbers, a
    // bracketed host, a scope id, and ports of 65536 or -1.
    struct Case {
        HostPort hp;
        const char *reason;
    };
    const Case cases[] = {
        {{"0x7f000001", 1502}, "host '0x7f000001' is not an IPv4 address"},
        {{"127.1", 1502}, "host '127.1' is not an IPv4 address"},
        {{"2130706433", 1502}, "not an IPv4 address"},
        {{"[::1]", 1502}, "host '[::1]' is not an IPv6 address"},
        {{"fe80::1%1", 1502}, "is not an IPv6 address"},
        {{"127.0.0.1", 65536}, "port 65536 is outside 0..65535"},
        {{"127.0.0.1", -1}, "port -1 is outside 0..65535"},
    };
    for (const Case &c : cases) {
        // `out` starts with one element; its size still being 1 shows a refused Resolve neither
        // clears nor appends to it.
        std::vector<Endpoint> out(1);
        std::string why;
        EXPECT_FALSE(Resolve(c.hp, false, &out, &why)) << c.hp.host;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.hp.host << " -> " << why;
        EXPECT_EQ(out.size(), 1u) << c.hp.host;
    }
}

} // namespace
} // namespace hg
