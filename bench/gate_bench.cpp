// gate_bench: the gateway's two figures.
//
//   poll   the poll cycle against a simulated controller paced at 9600 bit/s,
//          64 word gates mapped: gates refreshed per second beside the wire
//          bound of the coalesced block reads (bytes on the wire x 10 / 9600).
//   serve  requests served from the cache to 8 clients, unpaced, beside a
//          plain libmodbus TCP server answering from memory, same run.
//
//   gate_bench [poll|serve|all] [--seconds N]
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <modbus/modbus.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hostapp/huxgate/config.h"
#include "hostapp/huxgate/controller.h"
#include "hostapp/huxgate/gateway.h"
#include "hostapp/huxgate/log.h"
#include "hostapp/huxhost/platform.h"
#include "sim/simulator.h"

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
    hh::DriverLibrary library;
    if (!hh::LoadDriver(HUXGATE_BENCH_DRIVER, &library, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    hg::SetLogLevel(hg::Level::Warning);
    hg::CaptureDriverLog();
    hg::Config config;
    if (!hg::ParseConfig(WordGates(sim.DriverName(), 10), "bench", hg::ParseGateLocally, &config, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    hg::Gateway gateway(config);
    uint32_t wire = 0;
    for (const hg::PollBlock &b : gateway.Blocks(0)) {
        wire += hg::WireBytes(b);
    }
    hg::Controller controller(hg::Driver{library.entry}, gateway, 0, sim.DriverName());
    if (!controller.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    controller.Run();
    while (controller.Cycles() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const uint64_t c0 = controller.Cycles();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t c1 = controller.Cycles();
    const double elapsed = Seconds(Clock::now() - t0);
    controller.Stop();
    controller.EndDriver();
    sim.Stop();
    const double gatesPerSecond = static_cast<double>(c1 - c0) * 64 / elapsed;
    const double bound = 64.0 / (wire * 10.0 / 9600.0);
    std::printf("poll: 64 word gates, %zu block reads, %u bytes on the wire a cycle, 9600 bit/s paced\n",
                gateway.Blocks(0).size(), wire);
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

int BenchServe(double seconds) {
    const int gatePort = 15020 + static_cast<int>(getpid() % 1000);
    const int plainPort = gatePort + 1000;
    const std::string dir = "/tmp/gate_bench_" + std::to_string(getpid());
    const std::string config = dir + ".toml";
    // Served from the cache: an age limit long enough that a busy machine
    // never makes it stale.
    std::ofstream(config) << "[server]\nmax_clients = 16\n" << WordGates("sim", 100, "max_age_ms = 60000\n");
    const pid_t gate = Spawn({HUXGATE_BENCH_GATE, "--config", config, "--driver", HUXGATE_BENCH_DRIVER,
                              "--listen", "127.0.0.1:" + std::to_string(gatePort), "--log-level", "warning"},
                             dir + ".gate.err");
    const pid_t plain =
        Spawn({"/proc/self/exe", "plain-server", std::to_string(plainPort)}, dir + ".plain.err");
    int status = 0;
    if (!WaitServing(gatePort) || !WaitServing(plainPort)) {
        std::fprintf(stderr, "serve: a server did not come up (see %s.*.err)\n", dir.c_str());
        kill(gate, SIGTERM);
        kill(plain, SIGKILL);
        waitpid(gate, &status, 0);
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
    kill(gate, SIGTERM);
    kill(plain, SIGKILL);
    waitpid(gate, &status, 0);
    const int gateExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    waitpid(plain, &status, 0);
    std::remove(config.c_str());
    std::printf("serve: 8 clients, 8 registers a request: huxgate %.0f requests/s, plain libmodbus %.0f "
                "requests/s; ratio %.3f (huxgate exit %d)\n",
                bestGate, bestPlain, bestGate / bestPlain, gateExit);
    return gateExit == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::string what = "all";
    double seconds = 10;
    int plainPort = 0;
    CLI::App app{"gate_bench: the gateway's poll cycle and its requests served from the cache"};
    app.add_option("what", what, "poll, serve or all (default all)")
        ->check(CLI::IsMember({"poll", "serve", "all"}));
    app.add_option("--seconds", seconds, "seconds per measurement (default 10)");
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
    return r;
}
