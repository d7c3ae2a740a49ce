// gate_bench: the gateway's figures.
//
//   poll    the poll cycle against a simulated controller paced at 9600 bit/s,
//           64 word gates mapped: gates refreshed per second beside the wire
//           bound of the coalesced block reads (bytes on the wire x 10 / 9600).
//   serve   requests served from the cache to 8 clients, unpaced, beside a
//           plain libmodbus TCP server answering from memory, same run.
//   attack  one client's request latency alone, then beside a client that
//           sends reads and never takes their answers and three clients that
//           send half a request, in three interleaved rounds: p50, p99 and
//           the p99 ratio.
//   mqtt    the MQTT front against a local mosquitto: its publish rate
//           beside mosquitto_pub, a change's latency to a subscriber at
//           9600 bit/s, the memory of a full outage queue (gate_bench_mqtt.cpp;
//           not part of all).
//   http    the HTTP front: REST reads beside the Modbus front's rate, the
//           time of a /metrics scrape with 16 controllers and 1,000 gates,
//           and the Modbus front's rate with the HTTP front scraped once a
//           second (gate_bench_http.cpp; not part of all).
//   classes a hot class beside a cold one on the paced line: the hot data's
//           age against one class as busy, and the wire efficiency
//           (gate_bench_classes.cpp).
//
//   gate_bench [poll|serve|attack|mqtt|http|all] [--seconds N] [--mqtt rate|latency|queue|all]
//              [--http rest|metrics|beside|all]
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/gate_bench_classes.h"
#include "bench/stats.h"
#include "hostapp/client/library.h"
#include "hostapp/client/session.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/core.h"
#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/core/plan.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "sim/simulator.h"
#if defined(GATE_BENCH_MQTT)
#include "bench/gate_bench_mqtt.h"
#endif
#if defined(GATE_BENCH_HTTP)
#include "bench/gate_bench_http.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string WordGates(const std::string &port, int pollMs, const std::string &extra = "") {
    return "[[controller]]\nname = \"bench\"\nport = \"" + port + "\"\npoll_ms = " + std::to_string(pollMs) +
           "\n" + extra + "[[controller.holding]]\naddress = 0\ngate = \"MW00000\"\ncount = 64\n";
}

// The poll cycle of one controller, in this process, with the built driver.
int BenchPoll(double seconds) {
    ps4sim::Config simConfig;
    simConfig.pace = true;
    simConfig.baud = 9600;
    ps4sim::Simulator sim(simConfig);
    std::string error;
    if (!sim.OpenPty(&error) || !sim.Start(&error)) {
        std::fprintf(stderr, "sim: %s\n", error.c_str());
        return 1;
    }
    hc::DriverLibrary library;
    if (!hc::LoadDriver(HUXGATE_BENCH_DRIVER, &library, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    hg::SetLogLevel(hg::Level::Warning);
    hg::Config config;
    hg::modbus::Settings modbus;
    hg::modbus::ModbusConfig modbusConfig(&modbus);
    if (!hg::ParseConfig(WordGates(sim.DriverName(), 10), "bench", hg::ParseGateLocally, {&modbusConfig},
                         &config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    hg::Core core(config, library.entry, {sim.DriverName()});
    const std::vector<hg::PollBlock> &blocks = core.Cache(0).Blocks();
    uint32_t wire = 0;
    for (const hg::PollBlock &b : blocks) {
        wire += hg::WireBytes(b);
    }
    if (!core.Start(0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    core.Run();
    const hg::Line &line = core.LineOf(0);
    while (line.Cycles() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint64_t c0 = line.Cycles();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t c1 = line.Cycles();
    const double elapsed = Seconds(Clock::now() - t0);
    core.Stop(); // the driver's end comes once, after every mode: it ends it for the process
    sim.Stop();
    const double gatesPerSecond = static_cast<double>(c1 - c0) * 64 / elapsed;
    const double bound = 64.0 / (wire * 10.0 / 9600.0);
    std::printf("poll: 64 word gates, %zu block reads, %u bytes on the wire a cycle, 9600 bit/s paced\n",
                blocks.size(), wire);
    std::printf("poll: %llu cycles in %.2f s: %.1f gates/s; wire bound %.1f gates/s; ratio %.3f\n",
                static_cast<unsigned long long>(c1 - c0), elapsed, gatesPerSecond, bound,
                gatesPerSecond / bound);
    return 0;
}

// A plain libmodbus TCP server answering from memory: the usual select loop
// over the connections. Runs until killed.
[[noreturn]] void PlainServer(int port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *mapping = modbus_mapping_new(0, 0, 64, 0);
    for (int i = 0; i < 64; ++i) {
        mapping->tab_registers[i] = static_cast<uint16_t>(i);
    }
    const int listenFd = modbus_tcp_listen(ctx, 64);
    std::vector<pollfd> fds = {{listenFd, POLLIN, 0}};
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) {
            continue;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            modbus_set_socket(ctx, fds[i].fd);
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, mapping);
            } else if (n < 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[0].revents != 0) {
            const int fd = accept(listenFd, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        std::vector<pollfd> open;
        for (const pollfd &p : fds) {
            if (p.fd >= 0) {
                open.push_back({p.fd, POLLIN, 0});
            }
        }
        fds.swap(open);
    }
}

pid_t Spawn(const std::vector<std::string> &args, const std::string &errPath) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// 8 clients reading 8 holding registers as fast as answers come: requests/s.
double Load(const char *name, int port, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0}, failed{0};
    std::atomic<int> lastErrno{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            modbus_set_slave(ctx, 1);
            uint16_t regs[8];
            uint64_t n = 0, bad = 0;
            if (modbus_connect(ctx) == 0) {
                while (!stop) {
                    if (modbus_read_registers(ctx, 0, 8, regs) == 8) {
                        ++n;
                    } else {
                        ++bad;
                        lastErrno = errno;
                    }
                }
                modbus_close(ctx);
            }
            modbus_free(ctx);
            total += n;
            failed += bad;
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : clients) {
        t.join();
    }
    if (failed != 0) {
        std::printf("serve: %s: %llu requests failed (%s)\n", name,
                    static_cast<unsigned long long>(failed.load()), modbus_strerror(lastErrno));
    }
    return static_cast<double>(total) / Seconds(Clock::now() - t0);
}

bool WaitServing(int port) {
    for (int i = 0; i < 200; ++i) {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        uint16_t regs[8];
        const bool ok = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, 8, regs) == 8;
        modbus_close(ctx);
        modbus_free(ctx);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The huxgate program serving the 64 words from a simulated controller of
// its own, from the cache: an age limit long enough that a busy machine
// never makes it stale. Its stderr goes to `base`.gate.err.
pid_t SpawnGate(int port, const std::string &base) {
    const std::string config = base + ".toml";
    std::ofstream(config) << "[modbus]\nmax_clients = 16\n" << WordGates("sim", 100, "max_age_ms = 60000\n");
    return Spawn({HUXGATE_BENCH_GATE, "--config", config, "--driver", HUXGATE_BENCH_DRIVER, "--listen",
                  "127.0.0.1:" + std::to_string(port), "--log-level", "warning"},
                 base + ".gate.err");
}

// Stops huxgate; its exit code (-1: killed by a signal).
int StopGate(pid_t gate, const std::string &base) {
    int status = 0;
    kill(gate, SIGTERM);
    waitpid(gate, &status, 0);
    std::remove((base + ".toml").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int BenchServe(double seconds) {
    const int gatePort = 15020 + static_cast<int>(getpid() % 1000);
    const int plainPort = gatePort + 1000;
    const std::string dir = "/tmp/gate_bench_" + std::to_string(getpid());
    const pid_t gate = SpawnGate(gatePort, dir);
    const pid_t plain =
        Spawn({"/proc/self/exe", "plain-server", std::to_string(plainPort)}, dir + ".plain.err");
    int status = 0;
    if (!WaitServing(gatePort) || !WaitServing(plainPort)) {
        std::fprintf(stderr, "serve: a server did not come up (see %s.*.err)\n", dir.c_str());
        StopGate(gate, dir);
        kill(plain, SIGKILL);
        waitpid(plain, &status, 0);
        return 1;
    }
    // Alternate the two, three rounds each; the best round of each counts.
    double bestGate = 0, bestPlain = 0;
    for (int round = 0; round < 3; ++round) {
        const double g = Load("huxgate", gatePort, seconds / 3);
        const double p = Load("plain libmodbus", plainPort, seconds / 3);
        std::printf("serve: round %d: huxgate %.0f requests/s, plain libmodbus %.0f requests/s\n", round + 1,
                    g, p);
        bestGate = std::max(bestGate, g);
        bestPlain = std::max(bestPlain, p);
    }
    const int gateExit = StopGate(gate, dir);
    kill(plain, SIGKILL);
    waitpid(plain, &status, 0);
    std::printf("serve: 8 clients, 8 registers a request: huxgate %.0f requests/s, plain libmodbus %.0f "
                "requests/s; ratio %.3f (goal >= 0.9; huxgate exit %d)\n",
                bestGate, bestPlain, bestGate / bestPlain, gateExit);
    return gateExit == 0 ? 0 : 1;
}

// A read of 8 holding registers from 0 of unit 1, as it goes on the wire.
void PutReadRequest(uint16_t transaction, uint8_t *out) {
    const auto hi = static_cast<uint8_t>(transaction >> 8), lo = static_cast<uint8_t>(transaction);
    const uint8_t frame[12] = {hi, lo, 0, 0, 0, 6, 1, 3, 0, 0, 0, 8};
    std::memcpy(out, frame, sizeof frame);
}

// A blocking TCP connection to the loopback port; -1 when refused. A receive
// buffer of `rcvBuf` bytes (0: the system's) is set before the connection,
// so that the window the server sees is that small.
int ConnectLoopback(int port, int rcvBuf) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (rcvBuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct AttackCounts {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> closed{0};    // by huxgate
    std::atomic<uint64_t> refused{0};   // connections that failed
    std::atomic<uint64_t> bytesSent{0}; // the non-reading client
    std::atomic<int64_t> closeNs{0};    // half frames: from the header to the close, summed
};

// Sends reads back to back and never reads an answer, so that the answers
// pile up in the socket buffers and then in huxgate; connects again whenever
// huxgate closes the connection.
void NonReader(int port, const std::atomic<bool> &stop, AttackCounts &counts) {
    constexpr size_t kBurst = 64;
    std::vector<uint8_t> burst(kBurst * 12);
    for (size_t i = 0; i < kBurst; ++i) {
        PutReadRequest(static_cast<uint16_t>(i), &burst[i * 12]);
    }
    while (!stop) {
        const int fd = ConnectLoopback(port, 4096);
        if (fd < 0) {
            ++counts.refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++counts.connections;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t offset = 0;
        bool closed = false;
        while (!stop && !closed) {
            const ssize_t n = send(fd, burst.data() + offset, burst.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                counts.bytesSent += static_cast<uint64_t>(n);
                offset = (offset + static_cast<size_t>(n)) % burst.size();
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd, POLLOUT | POLLRDHUP, 0};
                if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
                    closed = true;
                }
            } else {
                closed = true;
            }
        }
        counts.closed += closed ? 1 : 0;
        close(fd);
    }
}

// Sends a request's 7-byte header, whose length announces 5 bytes more that
// never come, and waits for huxgate to close the connection; then again.
void HalfFrame(int port, const std::atomic<bool> &stop, AttackCounts &counts) {
    const uint8_t header[7] = {0, 1, 0, 0, 0, 6, 1};
    while (!stop) {
        const int fd = ConnectLoopback(port, 0);
        if (fd < 0) {
            ++counts.refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++counts.connections;
        const int64_t t0 = bench::NowNs();
        bool closed = send(fd, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header);
        while (!stop && !closed) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t answer[256];
                closed = recv(fd, answer, sizeof answer, 0) <= 0; // an answer would be read and ignored
            }
        }
        if (closed) {
            ++counts.closed;
            counts.closeNs += bench::NowNs() - t0;
        }
        close(fd);
    }
}

// One client reading 8 holding registers, one request at a time, for
// `seconds`: the latency of each. A request without an answer within 2 s
// counts as failed and the client connects again.
bench::Run ReaderRun(int port, double seconds) {
    bench::Run run;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 2, 0);
    bool connected = modbus_connect(ctx) == 0;
    uint16_t regs[8];
    const int64_t start = bench::NowNs();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    run.Reserve(static_cast<size_t>(seconds * 20000));
    while (bench::NowNs() < end) {
        if (!connected) {
            connected = modbus_connect(ctx) == 0;
            if (!connected) {
                ++run.failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        const int64_t t0 = bench::NowNs();
        if (modbus_read_registers(ctx, 0, 8, regs) == 8) {
            run.latencyNs.push_back(bench::NowNs() - t0);
            ++run.transactions;
        } else {
            ++run.failures;
            modbus_close(ctx);
            connected = false;
        }
    }
    run.wallNs = bench::NowNs() - start;
    modbus_close(ctx);
    modbus_free(ctx);
    return run;
}

void PrintLatency(const char *what, const bench::Run &run) {
    const bench::Summary s = bench::Summarize(run);
    std::printf("attack: %s: %lld requests (%.0f/s), p50 %.1f us, p99 %.1f us, max %.1f us, %d failed\n",
                what, static_cast<long long>(s.transactions), s.perSecond, s.medianUs, s.p99Us, s.maxUs,
                s.failures);
}

// Three rounds, each the reader alone and then beside the attackers for a
// third of `seconds`: interleaved, so that both see the same share of
// whatever else the machine does. The samples of each side are pooled.
int BenchAttack(double seconds, int nonReaders, int halfFrameClients) {
    const int gatePort = 17020 + static_cast<int>(getpid() % 1000);
    const std::string dir = "/tmp/gate_bench_attack_" + std::to_string(getpid());
    const pid_t gate = SpawnGate(gatePort, dir);
    if (!WaitServing(gatePort)) {
        std::fprintf(stderr, "attack: huxgate did not come up (see %s.gate.err)\n", dir.c_str());
        StopGate(gate, dir);
        return 1;
    }
    const std::string besideText = "beside " + std::to_string(nonReaders) + " non-reading and " +
                                   std::to_string(halfFrameClients) + " half-frame clients";
    ReaderRun(gatePort, 0.3); // warm-up
    bench::Run alone, beside;
    AttackCounts nonReader, halfFrames;
    double attackSeconds = 0;
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        const bench::Run a = ReaderRun(gatePort, seconds / kRounds);
        std::atomic<bool> stop{false};
        std::vector<std::thread> attackers;
        for (int i = 0; i < nonReaders; ++i) {
            attackers.emplace_back(NonReader, gatePort, std::cref(stop), std::ref(nonReader));
        }
        for (int i = 0; i < halfFrameClients; ++i) {
            attackers.emplace_back(HalfFrame, gatePort, std::cref(stop), std::ref(halfFrames));
        }
        const int64_t t0 = bench::NowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bench::Run b = ReaderRun(gatePort, seconds / kRounds);
        stop = true;
        for (auto &t : attackers) {
            t.join();
        }
        attackSeconds += static_cast<double>(bench::NowNs() - t0) / 1e9;
        const bench::Summary sa = bench::Summarize(a), sb = bench::Summarize(b);
        std::printf("attack: round %d: alone p50 %.1f us, p99 %.1f us; %s p50 %.1f us, p99 %.1f us\n", round,
                    sa.medianUs, sa.p99Us, besideText.c_str(), sb.medianUs, sb.p99Us);
        alone.Add(a);
        beside.Add(b);
    }
    const int gateExit = StopGate(gate, dir);

    PrintLatency("one reader alone", alone);
    PrintLatency(besideText.c_str(), beside);
    // Most of what it writes stays in the two sockets' buffers and goes when
    // huxgate closes the connection.
    std::printf("attack: non-reading clients: %llu connections, %llu closed by huxgate, %llu refused, "
                "%.1f MB/s of requests written into their sockets\n",
                static_cast<unsigned long long>(nonReader.connections.load()),
                static_cast<unsigned long long>(nonReader.closed.load()),
                static_cast<unsigned long long>(nonReader.refused.load()),
                static_cast<double>(nonReader.bytesSent.load()) / 1e6 / attackSeconds);
    const uint64_t halfClosed = halfFrames.closed.load();
    std::printf("attack: half-frame clients: %llu connections, %llu closed by huxgate, %llu refused, "
                "closed %.0f ms after the header on average\n",
                static_cast<unsigned long long>(halfFrames.connections.load()),
                static_cast<unsigned long long>(halfClosed),
                static_cast<unsigned long long>(halfFrames.refused.load()),
                halfClosed == 0 ? 0.0 : static_cast<double>(halfFrames.closeNs.load()) / 1e6 / halfClosed);
    const double p99Alone = bench::Summarize(alone).p99Us;
    const double p99Beside = bench::Summarize(beside).p99Us;
    std::printf("attack: p99 beside the attack / alone: %.2f (goal <= 2; huxgate exit %d)\n",
                p99Alone > 0 ? p99Beside / p99Alone : 0.0, gateExit);
    return gateExit == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string what = "all";
    double seconds = 10;
    int plainPort = 0;
    CLI::App app{"gate_bench: the gateway's poll cycle, its requests served from the cache, and its latency "
                 "beside clients that misbehave"};
    app.add_option("what", what,
                   "poll, serve, attack, classes, mqtt, http or all (default all; mqtt and http are not in all)")
        ->check(CLI::IsMember({"poll", "serve", "attack", "classes", "mqtt", "http", "all"}));
    std::string httpPart = "all";
    app.add_option("--http", httpPart, "http: rest, metrics, beside or all (default all)")
        ->check(CLI::IsMember({"rest", "metrics", "beside", "all"}));
    std::string mqttPart = "all";
    app.add_option("--mqtt", mqttPart, "mqtt: rate, latency, queue or all (default all)")
        ->check(CLI::IsMember({"rate", "latency", "queue", "all"}));
    app.add_option("--seconds", seconds, "seconds per measurement (default 10)");
    int nonReaders = 1, halfFrames = 3;
    app.add_option("--non-readers", nonReaders, "attack: clients that never read their answers (default 1)")
        ->check(CLI::Range(0, 8));
    app.add_option("--half-frames", halfFrames, "attack: clients that send half a request (default 3)")
        ->check(CLI::Range(0, 8));
    CLI::App *plain = app.add_subcommand("plain-server", "the plain libmodbus server (run by serve)");
    plain->add_option("port", plainPort)->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (*plain) {
        PlainServer(plainPort);
    }
    signal(SIGPIPE, SIG_IGN);
    int r = 0;
    if (what == "poll" || what == "all") {
        r |= BenchPoll(seconds);
    }
    if (what == "serve" || what == "all") {
        r |= BenchServe(seconds);
    }
    if (what == "attack" || what == "all") {
        r |= BenchAttack(seconds, nonReaders, halfFrames);
    }
    if (what == "mqtt") {
#if defined(GATE_BENCH_MQTT)
        r |= BenchMqtt(seconds, mqttPart);
#else
        std::fprintf(stderr, "mqtt: this build of huxgate has no MQTT front\n");
        r = 1;
#endif
    }
    if (what == "http") {
#if defined(GATE_BENCH_HTTP)
        r |= BenchHttp(seconds, httpPart);
#else
        std::fprintf(stderr, "http: this build of huxgate has no HTTP front\n");
        r = 1;
#endif
    }
    if (what == "classes" || what == "all") {
        r |= BenchClasses(seconds, HUXGATE_BENCH_DRIVER);
    }
    hc::DriverLibrary library;
    std::string error;
    if (hc::LoadDriver(HUXGATE_BENCH_DRIVER, &library, &error)) {
        hc::Session(library.entry).EndHux();
    }
    return r;
}
