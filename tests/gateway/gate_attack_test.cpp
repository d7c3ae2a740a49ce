// huxgate against clients that misbehave on purpose or by accident: raw
// MBAP bytes on loopback sockets where the bytes matter, pymodbus where a
// real client's habits do, and simulated controllers that are slow or
// silent. What must hold: a frame is exactly what its header says, nothing
// of a refused frame is performed, a connection stays in step after an
// error it survives, no client holds up the others, and a write the gateway
// has given up on is never carried out later.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/gateway/gate_fixture.h"

namespace {

using namespace gatetest;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

int64_t MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The MBAP header as given, unit id included, right or wrong.
Bytes Header(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit = 1) {
    return {static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction),
            static_cast<uint8_t>(protocol >> 8),
            static_cast<uint8_t>(protocol),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            unit};
}

// A frame whose header is right for its PDU.
Bytes Frame(uint16_t transaction, const Bytes &pdu, uint8_t unit = 1) {
    return Header(transaction, 0, static_cast<uint16_t>(pdu.size() + 1), unit) + pdu;
}

Bytes ReadHolding(uint16_t address, uint16_t count) {
    return {0x03, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

Bytes WriteRegister(uint16_t address, uint16_t value) {
    return {0x06, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// The answers: a read of holding registers, and an exception.
Bytes ReadAnswer(uint16_t transaction, const std::vector<uint16_t> &values) {
    Bytes pdu = {0x03, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        pdu.push_back(static_cast<uint8_t>(v >> 8));
        pdu.push_back(static_cast<uint8_t>(v));
    }
    return Frame(transaction, pdu);
}

Bytes Exception(uint16_t transaction, uint8_t function, uint8_t code) {
    return Frame(transaction, {static_cast<uint8_t>(function | 0x80), code});
}

// One holding register of the maps (holding N on MW00040 + 2N) as the
// simulated controller's memory holds it.
uint16_t Register(const ps4sim::Simulator &sim, int address) {
    const ps4sim::Bytes b = sim.Peek(static_cast<uint16_t>(kMarker + 40 + 2 * address), 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// A TCP connection to the gateway, by address literal (no lookup).
class Conn {
  public:
    // `receiveBuffer` > 0: SO_RCVBUF, set before connecting.
    Conn(const std::string &host, int port, int receiveBuffer = 0) {
        sockaddr_storage addr{};
        socklen_t length = 0;
        auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof *v6;
        } else {
            ADD_FAILURE() << "not an address literal: " << host;
            return;
        }
        fd = socket(addr.ss_family, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), length) != 0) {
            ADD_FAILURE() << "connect to " << host << " port " << port << ": " << std::strerror(errno);
        }
    }
    ~Conn() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    bool Send(const Bytes &bytes) const {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // The next whole answer, cut by its header's length, if it comes within
    // `ms`; empty when none did (`closed` tells whether the gateway closed).
    Bytes Next(int ms) {
        const auto deadline = Clock::now() + milliseconds(ms);
        while (!WholeFrame()) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (closed || left < 0 || !Receive(static_cast<int>(left))) {
                return {};
            }
        }
        const size_t n = 6 + static_cast<size_t>(in_[4] << 8 | in_[5]);
        Bytes frame(in_.begin(), in_.begin() + static_cast<long>(n));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
        return frame;
    }

    // Everything that arrives until the gateway closes or `ms` pass.
    Bytes Rest(int ms) {
        const auto deadline = Clock::now() + milliseconds(ms);
        while (!closed) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left < 0 || !Receive(static_cast<int>(left))) {
                break;
            }
        }
        Bytes rest;
        rest.swap(in_);
        return rest;
    }

    int fd = -1;
    bool closed = false; // the gateway closed (an orderly end or a reset)

  private:
    bool WholeFrame() const {
        return in_.size() >= 7 && in_.size() >= 6 + static_cast<size_t>(in_[4] << 8 | in_[5]);
    }

    // Waits up to `ms` for bytes; false when none came.
    bool Receive(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        uint8_t buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        in_.insert(in_.end(), buf, buf + n);
        return true;
    }

    Bytes in_;
};

class GateAttack : public ::testing::Test {
  protected:
    void TearDown() override {
        if (started_) {
            StopGate();
        }
    }
    // Starts huxgate with its client events logged; false (and a failure)
    // when it does not serve.
    bool Start(const std::string &toml) {
        started_ = gate.Start(toml, {"--log-level", "debug"});
        EXPECT_TRUE(started_) << gate.Log();
        return started_;
    }
    void StopGate() {
        EXPECT_EQ(gate.Stop(), 0) << gate.Log();
        started_ = false;
    }
    Sim sim1;
    Gate gate;
    bool started_ = false;
};

// The tests whose outcome depends on how fast things happen.
class GateAttackTiming : public GateAttack {};

TEST_F(GateAttack, AWriteSmuggledInsideAReadFrameIsNeverPerformed) {
    sim1.sim.Poke(kMarker + 40, {0x21, 0x43});
    ASSERT_TRUE(Start(OneController(sim1.sim.DriverName())));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0x4321})) << gate.Log();
    Conn c(gate.host, gate.port);
    // Length 18: the unit id, a read of holding 0 (5 bytes) and a whole
    // function 6 frame writing 0xBEEF to holding 5 (12 bytes).
    const Bytes inner = Frame(0x0002, WriteRegister(5, 0xBEEF));
    ASSERT_EQ(inner.size(), 12u);
    ASSERT_TRUE(c.Send(Header(0x1234, 0, 18) + ReadHolding(0, 1) + inner));
    EXPECT_EQ(c.Next(2000), Exception(0x1234, 0x03, 0x03));
    // A write of this connection's own runs after anything the frame had
    // set going: once it is confirmed, the smuggled one would be too.
    ASSERT_TRUE(c.Send(Frame(0x0003, WriteRegister(6, 0x0101))));
    EXPECT_EQ(c.Next(3000), Frame(0x0003, WriteRegister(6, 0x0101))) << "one answer to the frame, no more";
    ASSERT_TRUE(c.Send(Frame(0x0004, ReadHolding(0, 1))));
    EXPECT_EQ(c.Next(2000), ReadAnswer(0x0004, {0x4321}));
    EXPECT_EQ(Register(sim1.sim, 5), 0);
    EXPECT_EQ(Register(sim1.sim, 6), 0x0101);
    EXPECT_EQ(gate.Holding(1, 5, 1), (std::vector<int>{0}));
}

TEST_F(GateAttack, UnservedFunctionsCarryingDataAreAnsweredOneAndTheConnectionStaysInStep) {
    sim1.sim.Poke(kMarker + 40, {7, 0, 8, 0});
    ASSERT_TRUE(Start(OneController(sim1.sim.DriverName())));
    ASSERT_TRUE(gate.WaitFor(1, 0, {7, 8})) << gate.Log();
    EXPECT_EQ(gate.Client(1, "rdi 1 0 , rh 0 2 , rdi 4 0 , rh 0 2"),
              (std::vector<std::string>{"exception 1", "7 8", "exception 1", "7 8"}));
    struct Case {
        const char *what;
        Bytes pdu;
    };
    const Case cases[] = {
        {"diagnostics, return query data", {0x08, 0x00, 0x00, 0x12, 0x34}},
        {"read device identification", {0x2B, 0x0E, 0x01, 0x00}},
        {"read file record", {0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}},
        {"a user function", {0x41, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}},
    };
    Conn c(gate.host, gate.port);
    uint16_t transaction = 0x0100;
    for (const Case &k : cases) {
        // Both frames in one segment: the read starts where the header says
        // the first frame ends, whatever its data.
        ASSERT_TRUE(c.Send(Frame(transaction, k.pdu) + Frame(transaction + 1, ReadHolding(0, 2))));
        EXPECT_EQ(c.Next(2000), Exception(transaction, k.pdu[0], 0x01)) << k.what;
        EXPECT_EQ(c.Next(2000), ReadAnswer(transaction + 1, {7, 8})) << k.what;
        transaction = static_cast<uint16_t>(transaction + 2);
    }
}

TEST_F(GateAttack, BrokenHeadersCloseAndPdusThatDisagreeWithTheirHeaderGetThree) {
    // Holding 0 and 1 hold 7 and 8; every write below would change memory.
    sim1.sim.Poke(kMarker + 40, {7, 0, 8, 0});
    // Requests are given long to complete, so a close within a second is
    // the header's doing.
    ASSERT_TRUE(Start(OneController(sim1.sim.DriverName(), "", "request_timeout_ms = 5000\n")));
    ASSERT_TRUE(gate.WaitFor(1, 0, {7, 8})) << gate.Log();
    const ps4sim::Bytes before = sim1.sim.Peek(kMarker, 256);

    const Bytes write9 = WriteRegister(9, 0x1111);
    struct Case {
        const char *what;
        Bytes request;
        Bytes answer; // empty: the connection is closed with no answer
    };
    const Case cases[] = {
        {"protocol id 1", Header(1, 1, 6) + write9, {}},
        {"length 0", Header(2, 0, 0) + write9, {}},
        {"length 1", Header(3, 0, 1) + write9, {}},
        {"length 255", Header(4, 0, 255) + write9 + Bytes(249, 0), {}},
        {"length 0xFFFF", Header(5, 0, 0xFFFF) + write9, {}},
        {"function 16 cut short of its byte count", Header(6, 0, 9) + Bytes{0x10, 0, 8, 0, 2, 4, 0xAA, 0xAA},
         Exception(6, 0x10, 3)},
        {"function 16 with bytes past its byte count",
         Header(7, 0, 13) + Bytes{0x10, 0, 8, 0, 2, 4, 0xAA, 0xAA, 0xBB, 0xBB, 0xCC, 0xCC},
         Exception(7, 0x10, 3)},
        {"function 16 whose byte count does not match its quantity",
         Frame(8, {0x10, 0, 8, 0, 2, 2, 0xAA, 0xAA}), Exception(8, 0x10, 3)},
        {"function 16, 124 registers, byte count 2", Frame(9, {0x10, 0, 0, 0, 124, 2, 0x12, 0x34}),
         Exception(9, 0x10, 3)},
        {"function 16, 124 registers, byte count 248 with 2 bytes",
         Frame(10, {0x10, 0, 0, 0, 124, 248, 0x12, 0x34}), Exception(10, 0x10, 3)},
        {"function 6 with a byte more", Frame(11, write9 + Bytes{0}), Exception(11, 0x06, 3)},
        {"function 6 a byte short", Frame(12, {0x06, 0, 9, 0x11}), Exception(12, 0x06, 3)},
        {"function 5 with a byte more", Frame(13, {0x05, 0, 0, 0xFF, 0, 0}), Exception(13, 0x05, 3)},
        {"function 15 whose byte count does not match its quantity",
         Frame(14, {0x0F, 0, 0, 0, 8, 2, 0xFF, 0xFF}), Exception(14, 0x0F, 3)},
        {"function 3 with a byte more", Frame(15, ReadHolding(0, 1) + Bytes{0}), Exception(15, 0x03, 3)},
        {"function 3 a byte short", Frame(16, {0x03, 0, 0, 0}), Exception(16, 0x03, 3)},
        {"function 0x86", Frame(17, {0x86, 0, 9, 0x11, 0x11}), Bytes{0, 17, 0, 0, 0, 3, 1, 0x86, 0x01}},
        {"function 0xFF", Frame(18, {0xFF}), Bytes{0, 18, 0, 0, 0, 3, 1, 0xFF, 0x01}},
    };
    for (const Case &k : cases) {
        Conn c(gate.host, gate.port);
        // A read right behind, in the same segment: answered in step, or
        // never when the connection is closed.
        ASSERT_TRUE(c.Send(k.request + Frame(0x7777, ReadHolding(0, 2)))) << k.what;
        if (k.answer.empty()) {
            EXPECT_EQ(c.Rest(1000), Bytes{}) << k.what;
            EXPECT_TRUE(c.closed) << k.what;
        } else {
            EXPECT_EQ(c.Next(2000), k.answer) << k.what;
            EXPECT_EQ(c.Next(2000), ReadAnswer(0x7777, {7, 8})) << k.what;
        }
    }
    // Writes run in order: once this one is confirmed, any that one of the
    // frames above had set going would have been performed too.
    Conn last(gate.host, gate.port);
    ASSERT_TRUE(last.Send(Frame(0x0100, WriteRegister(39, 0x0102))));
    EXPECT_EQ(last.Next(3000), Frame(0x0100, WriteRegister(39, 0x0102)));
    ps4sim::Bytes expected = before;
    expected[40 + 78] = 0x02;
    expected[40 + 79] = 0x01;
    EXPECT_EQ(sim1.sim.Peek(kMarker, 256), expected);
}

TEST_F(GateAttackTiming, StuckSlowAndHalfSentClientsDoNotDelayAReader) {
    sim1.sim.Poke(kMarker + 40, {7, 0, 8, 0});
    constexpr int kRequestTimeoutMs = 1500;
    ASSERT_TRUE(Start(OneController(sim1.sim.DriverName(), "",
                                    "request_timeout_ms = " + std::to_string(kRequestTimeoutMs) + "\n")));
    ASSERT_TRUE(gate.WaitFor(1, 0, {7, 8})) << gate.Log();
    const auto t0 = Clock::now();

    // Reads of 40 registers back to back, no answer ever read, into a small
    // receive buffer: its answers pile up at the gateway.
    std::atomic<bool> stuckClosed{false};
    std::thread stuck([&] {
        Conn c(gate.host, gate.port, 2048);
        Bytes batch;
        for (int i = 0; i < 64; ++i) {
            batch = batch + Frame(static_cast<uint16_t>(i), ReadHolding(0, 40));
        }
        size_t at = 0; // within the batch, so that frames stay whole
        while (MsSince(t0) < 6000) {
            const ssize_t n = send(c.fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            if (n <= 0) {
                stuckClosed = true; // reset or broken pipe: the gateway closed it
                return;
            }
            at = (at + static_cast<size_t>(n)) % batch.size();
        }
    });
    // A whole request, a byte every 0.3 s: it is not whole in time.
    std::atomic<int64_t> tricklerClosedMs{-1};
    std::thread trickler([&] {
        Conn c(gate.host, gate.port);
        const Bytes request = Frame(0x0900, ReadHolding(0, 2));
        const auto first = Clock::now();
        for (uint8_t byte : request) {
            if (!c.Send({byte}) || !c.Rest(300).empty() || c.closed) {
                break;
            }
        }
        if (c.closed) {
            tricklerClosedMs = MsSince(first);
        }
    });
    // Three clients that send a header and never the rest.
    int64_t halfClosedMs[3] = {-1, -1, -1};
    std::vector<std::thread> halves;
    for (int i = 0; i < 3; ++i) {
        halves.emplace_back([&, i] {
            Conn c(gate.host, gate.port);
            const auto sent = Clock::now();
            if (c.Send(Header(static_cast<uint16_t>(0x0A00 + i), 0, 6)) && c.Rest(4000).empty() && c.closed) {
                halfClosedMs[i] = MsSince(sent);
            }
        });
    }

    // Meanwhile a reader, one request at a time for three seconds.
    Conn reader(gate.host, gate.port);
    int reads = 0;
    int wrong = 0;
    int64_t slowest = 0;
    while (MsSince(t0) < 3000) {
        const uint16_t transaction = static_cast<uint16_t>(reads);
        const auto sent = Clock::now();
        ASSERT_TRUE(reader.Send(Frame(transaction, ReadHolding(0, 2))));
        const Bytes answer = reader.Next(2000);
        slowest = std::max(slowest, MsSince(sent));
        wrong += answer != ReadAnswer(transaction, {7, 8});
        ++reads;
        std::this_thread::sleep_for(milliseconds(10));
    }
    stuck.join();
    trickler.join();
    for (std::thread &t : halves) {
        t.join();
    }
    EXPECT_GT(reads, 20);
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(slowest, 200) << "the slowest of " << reads << " reads, ms";
    EXPECT_TRUE(stuckClosed) << gate.Log();
    EXPECT_GE(tricklerClosedMs, kRequestTimeoutMs - 50) << "closed only when the request ran out of time";
    EXPECT_LT(tricklerClosedMs, kRequestTimeoutMs + 1000) << gate.Log();
    for (int64_t ms : halfClosedMs) {
        EXPECT_GE(ms, kRequestTimeoutMs - 50);
        EXPECT_LT(ms, kRequestTimeoutMs + 1000) << gate.Log();
    }
}

// Outcome of a write: its echo, or the exception code.
struct WriteOutcome {
    int code = -1; // 0 confirmed, else the exception code; -1 no answer
    Clock::time_point sent;
    Clock::time_point answered;
};

TEST_F(GateAttackTiming, WritersBackToBackDoNotStarveThePollOfASlowLine) {
    ps4sim::Config paced;
    paced.pace = true;
    paced.baud = 9600;
    Sim slow(paced);
    slow.sim.Poke(kMarker + 40, {7, 0, 8, 0});
    constexpr int kMaxAgeMs = 1000;
    ASSERT_TRUE(Start("[[controller]]\nname = \"slow\"\nunit = 1\nport = \"" + slow.sim.DriverName() +
                      "\"\npoll_ms = 50\nmax_age_ms = " + std::to_string(kMaxAgeMs) +
                      "\n[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 4\n"));
    ASSERT_TRUE(gate.WaitFor(1, 0, {7, 8})) << gate.Log();
    const auto t0 = Clock::now();
    std::vector<WriteOutcome> writes[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            Conn c(gate.host, gate.port);
            for (uint16_t value = 1; MsSince(t0) < 3000; ++value) {
                const Bytes request = Frame(value, WriteRegister(static_cast<uint16_t>(2 + w), value));
                WriteOutcome o;
                o.sent = Clock::now();
                if (!c.Send(request)) {
                    break;
                }
                const Bytes answer = c.Next(5000);
                o.answered = Clock::now();
                if (answer == request) {
                    o.code = 0;
                } else if (answer.size() == 9 && answer[7] == 0x86) {
                    o.code = answer[8];
                }
                writes[w].push_back(o);
                if (o.code < 0) {
                    break;
                }
            }
        });
    }
    int reads = 0;
    std::vector<std::string> wrong;
    Conn reader(gate.host, gate.port);
    while (MsSince(t0) < 3000) {
        const uint16_t transaction = static_cast<uint16_t>(reads++);
        ASSERT_TRUE(reader.Send(Frame(transaction, ReadHolding(0, 2))));
        const Bytes answer = reader.Next(2000);
        if (answer != ReadAnswer(transaction, {7, 8})) {
            wrong.push_back("at " + std::to_string(MsSince(t0)) + " ms: " +
                            (answer.size() == 9 ? "exception " + std::to_string(answer[8]) : "no answer"));
        }
        std::this_thread::sleep_for(milliseconds(25));
    }
    for (std::thread &t : writers) {
        t.join();
    }
    EXPECT_GT(reads, 50);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << reads << " reads without the values, the first "
                               << wrong.front();
    for (int w = 0; w < 2; ++w) {
        int confirmed = 0;
        int64_t longestFailing = 0;
        Clock::time_point failingSince{};
        bool failing = false;
        for (const WriteOutcome &o : writes[w]) {
            EXPECT_TRUE(o.code == 0 || o.code == 0x06 || o.code == 0x0B) << "writer " << w << ": " << o.code;
            confirmed += o.code == 0;
            if (o.code == 0x0B) {
                failingSince = failing ? failingSince : o.sent;
                failing = true;
                longestFailing =
                    std::max(longestFailing,
                             std::chrono::duration_cast<milliseconds>(o.answered - failingSince).count());
            } else {
                failing = false;
            }
        }
        EXPECT_GT(confirmed, 0) << "writer " << w;
        EXPECT_LT(longestFailing, kMaxAgeMs) << "writer " << w << ": the longest run of 0B answers, ms";
    }
    StopGate(); // while its line is still there
}

TEST_F(GateAttackTiming, AWriteThatMissedItsDeadlineIsNeverPerformedLater) {
    // A failing write makes six attempts of a read timeout each (200 ms
    // here), so the first write holds the line well past the second's
    // deadline. Polls are rare, so the first write goes on the line at once.
    ASSERT_TRUE(
        Start("[[controller]]\nname = \"press1\"\nunit = 1\nport = \"" + sim1.sim.DriverName() +
              "\"\ntimeout = 20\npoll_ms = 1000\nmax_age_ms = 5000\nretry_ms = 200\nwrite_timeout_ms = 500\n"
              "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 4\n"));
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << gate.Log();
    std::string error;
    ASSERT_TRUE(sim1.sim.AddFault("drop*1000000", &error)) << error;
    Conn first(gate.host, gate.port);
    Conn second(gate.host, gate.port);
    const Bytes firstWrite = Frame(1, WriteRegister(1, 0x1111));
    ASSERT_TRUE(first.Send(firstWrite));
    std::this_thread::sleep_for(milliseconds(100));
    const auto sent = Clock::now();
    ASSERT_TRUE(second.Send(Frame(2, WriteRegister(2, 0x2222))));
    EXPECT_EQ(second.Next(3000), Exception(2, 0x06, 0x0B));
    const int64_t answeredMs = MsSince(sent);
    EXPECT_GE(answeredMs, 450) << "0B at its deadline, not before";
    EXPECT_LT(answeredMs, 1000) << "0B at its deadline, not once the line is free";
    EXPECT_EQ(first.Next(0), Bytes{}) << "the first write is still on the line";
    // The line comes back while the first write still tries: the first may
    // go through, the second must not.
    sim1.sim.ClearFaults();
    const Bytes firstAnswer = first.Next(5000);
    EXPECT_TRUE(firstAnswer == firstWrite || firstAnswer == Exception(1, 0x06, 0x0B)) << firstAnswer.size();
    sim1.sim.Poke(kMarker + 40, {5, 0});
    ASSERT_TRUE(gate.WaitFor(1, 0, {5})) << "polled again\n" << gate.Log();
    // Writes run in order: once this one is confirmed, a second write left
    // in the queue would have been performed too.
    Conn last(gate.host, gate.port);
    ASSERT_TRUE(last.Send(Frame(3, WriteRegister(3, 0x3333))));
    EXPECT_EQ(last.Next(5000), Frame(3, WriteRegister(3, 0x3333)));
    EXPECT_EQ(Register(sim1.sim, 2), 0);
    EXPECT_EQ(Register(sim1.sim, 3), 0x3333);
}

TEST(GateListen, BadAddressesExitTwoWithTheReasonAndGoodOnesServe) {
    // Nothing here is a name that could be looked up: no resolver is asked.
    const char *const bad[] = {"[::1",          "::1:1502",        "127.0.0.1:99999",
                               "127.0.0.1:abc", "0x7f000001:1502", "bad_name:1502"};
    for (const char *text : bad) {
        const std::string quoted = std::string("listen '") + text + "': ";
        Gate option;
        option.listen = text;
        EXPECT_FALSE(option.Start(OneController("sim"), {"--check"})) << text;
        EXPECT_EQ(option.exitCode, 2) << text;
        const std::string log = option.Log();
        const auto at = log.find(quoted);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_GT(log.find('\n', at), at + quoted.size()) << "a reason follows\n" << log;

        Gate file;
        file.listen = "";
        EXPECT_FALSE(
            file.Start(OneController("sim", "", "listen = \"" + std::string(text) + "\"\n"), {"--check"}))
            << text;
        EXPECT_EQ(file.exitCode, 2) << text;
        EXPECT_NE(file.Log().find("gate.toml:2: listen must be \"HOST:PORT\": '" + std::string(text) + "': "),
                  std::string::npos)
            << file.Log();
    }

    Sim sim;
    sim.sim.Poke(kMarker + 40, {0x34, 0x12});
    for (const std::string text : {"localhost:0", "[::1]:0", "127.0.0.1:0"}) {
        for (const bool fromFile : {false, true}) {
            const std::string what = text + (fromFile ? " from the file" : " from --listen");
            const std::string server = fromFile ? "listen = \"" + text + "\"\n" : "";
            Gate check;
            check.listen = fromFile ? "" : text;
            EXPECT_FALSE(check.Start(OneController("sim", "", server), {"--check"})) << what;
            EXPECT_EQ(check.exitCode, 0) << what << "\n" << check.Log();

            Gate gate;
            gate.listen = check.listen;
            ASSERT_TRUE(gate.Start(OneController(sim.sim.DriverName(), "", server))) << what << "\n"
                                                                                     << gate.Log();
            EXPECT_EQ(gate.host, text == "[::1]:0" ? "::1" : "127.0.0.1") << what;
            Conn c(gate.host, gate.port);
            Bytes answer;
            for (int i = 0; i < 50 && answer != ReadAnswer(1, {0x1234}); ++i) {
                ASSERT_TRUE(c.Send(Frame(1, ReadHolding(0, 1)))) << what;
                answer = c.Next(2000);
                std::this_thread::sleep_for(milliseconds(50));
            }
            EXPECT_EQ(answer, ReadAnswer(1, {0x1234})) << what << "\n" << gate.Log();
            EXPECT_EQ(gate.Stop(), 0) << what;
        }
    }
}

} // namespace
