// What the gateway's end-to-end tests share: huxgate as a child process on
// a configuration of their own, simulated controllers on pseudo-terminals
// in the test process, and small helpers to run clients and read what they
// print.
#ifndef TESTS_GATEWAY_GATE_FIXTURE_H
#define TESTS_GATEWAY_GATE_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <modbus/modbus.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/simulator.h"

namespace gatetest {

using Clock = std::chrono::steady_clock;

inline std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    pclose(pipe);
    return out;
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A simulated controller on a pseudo-terminal.
struct Sim {
    ps4sim::Simulator sim;
    explicit Sim(const ps4sim::Config &config = ps4sim::Config()) : sim(config) {
        std::string error;
        EXPECT_TRUE(sim.OpenPty(&error) && sim.Start(&error)) << error;
    }
    ~Sim() { sim.Stop(); }
};

// huxgate as a child process, its stderr in a file.
class Gate {
  public:
    ~Gate() {
        if (pid_ > 0) {
            Stop();
        }
    }

    // Starts huxgate on `toml` and waits until it serves; false when it
    // ended first (its exit code in exitCode). It listens on `listen`
    // (empty: no --listen, the file decides); `host` and `port` are then
    // the first address of its start line.
    bool Start(const std::string &toml, const std::vector<std::string> &extra = {}) {
        char dir[] = "/tmp/huxgate_testXXXXXX";
        dir_ = mkdtemp(dir);
        const std::string config = dir_ + "/gate.toml";
        std::ofstream(config) << toml;
        errPath_ = dir_ + "/stderr";
        std::vector<std::string> args = {HUXGATE, "--config", config, "--driver", HUXDRVR};
        if (!listen.empty()) {
            args.insert(args.end(), {"--listen", listen});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            dup2(fd, 1);
            std::vector<char *> argv;
            for (std::string &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (ServingOn(ReadAll(errPath_))) {
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGTERM; the exit code.
    int Stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode;
    }

    std::string Log() const { return ReadAll(errPath_); }

    long RssKb() const {
        for (const std::string &line : Lines(ReadAll("/proc/" + std::to_string(pid_) + "/status"))) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::atol(line.c_str() + 6);
            }
        }
        return -1;
    }

    // pymodbus: one line per operation (see mbclient.py).
    std::vector<std::string> Client(int unit, const std::string &ops) const {
        return Lines(RunCommand(std::string("/usr/bin/python3 '") + MBCLIENT + "' " + std::to_string(port) +
                                " " + std::to_string(unit) + " " + ops + " 2>&1"));
    }

    // libmodbus: the holding registers' values, or the exception as a negative number.
    std::vector<int> Holding(int unit, int address, int count) const {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, unit);
        std::vector<int> out;
        if (modbus_connect(ctx) == 0) {
            std::vector<uint16_t> regs(static_cast<size_t>(count));
            if (modbus_read_registers(ctx, address, count, regs.data()) == count) {
                out.assign(regs.begin(), regs.end());
            } else {
                out.push_back(errno > MODBUS_ENOBASE ? -(errno - MODBUS_ENOBASE) : -1000);
            }
            modbus_close(ctx);
        }
        modbus_free(ctx);
        return out;
    }

    // Waits until reading `count` holding registers from `address` gives
    // `expected` (a negative entry: that exception).
    bool WaitFor(int unit, int address, const std::vector<int> &expected, int seconds = 10) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (Holding(unit, address,
                        static_cast<int>(expected.size() == 1 && expected[0] < 0 ? 1 : expected.size())) ==
                expected) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string listen = "127.0.0.1:0";
    std::string host; // as in the start line, without brackets: "127.0.0.1", "::1"
    int port = 0;
    int exitCode = -1;

  private:
    // The first address of a whole "serving ... on HOST:PORT" line, into
    // host and port; false while there is none.
    bool ServingOn(const std::string &log) {
        const auto at = log.find("serving ");
        const auto on = log.find(" on ", at);
        const auto end = log.find('\n', on);
        if (at == std::string::npos || on == std::string::npos || end == std::string::npos) {
            return false;
        }
        std::string address = log.substr(on + 4, end - on - 4);
        address = address.substr(0, address.find_first_of(", "));
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        port = std::atoi(address.c_str() + colon + 1);
        return true;
    }

    pid_t pid_ = -1;
    std::string dir_;
    std::string errPath_;
};

// One controller: holding 0..39 on MW00040.., holding 100..103 on MB00200..,
// input 0..3 on MW00100.., coils 0..15 on MB00012.0.., discrete 0..3 on MB00014.4...
inline std::string OneController(const std::string &port, const std::string &extra = "",
                                 const std::string &server = "") {
    return "[server]\n" + server + "\n[[controller]]\nname = \"press1\"\nunit = 1\nport = \"" + port +
           "\"\ntimeout = 5\npoll_ms = 100\nmax_age_ms = 2000\nretry_ms = 200\n" + extra +
           "[[controller.holding]]\naddress = 0\ngate = \"MW00040\"\ncount = 40\n"
           "[[controller.holding]]\naddress = 100\ngate = \"MB00200\"\ncount = 4\n"
           "[[controller.input]]\naddress = 0\ngate = \"MW00100\"\ncount = 4\n"
           "[[controller.coils]]\naddress = 0\ngate = \"MB00012.0\"\ncount = 16\n"
           "[[controller.discrete]]\naddress = 0\ngate = \"MB00014.4\"\ncount = 4\n";
}

// Marker byte n of the simulator's default marker area.
inline constexpr uint16_t kMarker = 0x1000;

// The values mbpoll prints, "[ref]: \tvalue" lines.
inline std::vector<int> MbpollValues(const std::string &out) {
    std::vector<int> values;
    for (const std::string &line : Lines(out)) {
        const auto colon = line.find("]:");
        if (!line.empty() && line[0] == '[' && colon != std::string::npos) {
            values.push_back(std::atoi(line.c_str() + colon + 2));
        }
    }
    return values;
}

} // namespace gatetest

#endif // TESTS_GATEWAY_GATE_FIXTURE_H
