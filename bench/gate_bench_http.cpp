// gate_bench's http mode: the huxgate program with embedded simulated
// controllers, its HTTP front measured from clients on loopback.
//
//   rest     REST reads of one gate from the cache by 8 keep-alive clients,
//            against 8 Modbus clients reading 8 registers from the same
//            huxgate, in interleaved rounds: requests per second and the
//            ratio (goal >= 0.5); cpp-httplib's own client beside, for
//            what a heavier client costs on the same two cores.
//   metrics  GET /metrics of a huxgate with 16 controllers and 1,000
//            served gates, one scrape after another: time per scrape,
//            median and p99 (goal: median < 10 ms).
//   beside   the Modbus front's rate (8 clients) of a huxgate without
//            [http], and of one with it while /metrics and /api/v1/status
//            are fetched once a second, in interleaved rounds (goal: ratio
//            >= 0.9).
#include "bench/gate_bench_http.h"

#include <httplib.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock span to floating seconds; Rate divides its request count by this to get
// requests per second.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// `controllers` simulated controllers with `words` holding words each, and
// [http] when `http`; both fronts on free loopback ports.
std::string Config(int controllers, int words, bool http) {
    // Port 0 on both fronts lets the kernel pick free ports, which Gate then reads back from
    // huxgate's log.
    std::string text = "[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 64\n";
    if (http) {
        text += "[http]\nlisten = \"127.0.0.1:0\"\nworkers = 8\n";
    }
    // Each controller is named bench<c> with unit c+1, so bench0 on unit 1 is the one both the
    // REST clients and ModbusReader address; Config(2, 64, true), for example, yields bench0 (unit
    // 1) and bench1 (unit 2), each with 64 holding words starting at gate MW00000.
    for (int c = 0; c < controllers; ++c) {
        text += "[[controller]]\nname = \"bench" + std::to_string(c) + "\"\nunit = " + std::to_string(c + 1) +
                "\nport = \"sim\"\npoll_ms = 100\nmax_age_ms = 60000\n"
                "[[controller.holding]]\naddress = 0\ngate = \"MW00000\"\ncount = " +
                std::to_string(words) + "\n";
    }
    return text;
}

// huxgate on a configuration of its own, its ports read from its log.
class Gate {
  public:
    // Writes the configuration, forks huxgate with its stderr sent to <base>.err, then rereads
    // that log every 20 ms for up to 30 seconds until the needed ports appear; on timeout the
    // ports stay 0, Up reports false and the child keeps running until Stop.
    Gate(const std::string &config, bool http) {
        // The process id plus a per-process counter gives each Gate its own files, so the two
        // Gates of BenchBeside never share a configuration or a log.
        base_ = "/tmp/gate_bench_http_" + std::to_string(getpid()) + "_" + std::to_string(count_++);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the child reads it.
        std::ofstream(base_ + ".toml") << config;
        pid_ = fork();
        if (pid_ == 0) {
            // Runs only in the child; if execl fails the child exits with 127, which Stop reports
            // as the exit code.
            const int fd = open((base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(HUXGATE_BENCH_GATE, HUXGATE_BENCH_GATE, "--config", (base_ + ".toml").c_str(), "--driver",
                  HUXGATE_BENCH_DRIVER, static_cast<char *>(nullptr));
            _exit(127);
        }
        // Each pattern matches a startup line of huxgate's log, and its first capture group is the
        // port number.
        const std::regex modbus(R"(serving \d+ controllers? on 127\.0\.0\.1:(\d+))");
        const std::regex web(R"(metrics on http://127\.0\.0\.1:(\d+)/)");
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        // The HTTP port is waited for only when `http` is set; without it the Modbus port alone
        // ends the loop.
        while (Clock::now() < deadline && (modbusPort == 0 || (http && httpPort == 0))) {
            std::stringstream s;
            // The whole log is reread on each pass; before the child creates it the stream is
            // empty and nothing matches.
            s << std::ifstream(base_ + ".err").rdbuf();
            const std::string log = s.str();
            std::smatch m;
            if (std::regex_search(log, m, modbus)) {
                modbusPort = std::stoi(m[1].str());
            }
            if (std::regex_search(log, m, web)) {
                httpPort = std::stoi(m[1].str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Gate() { Stop(); }
    // SIGTERM, then a blocking wait; the exit code is the process's exit status, or -1 when it did
    // not exit normally. Once pid_ is -1, later calls, including the destructor's, just return the
    // stored code.
    int Stop() {
        if (pid_ <= 0) {
            return exit_;
        }
        int status = 0;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::remove((base_ + ".toml").c_str());
        std::remove((base_ + ".err").c_str());
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }
    bool Up(bool http) const { return modbusPort > 0 && (!http || httpPort > 0); }
    // Returns the base path without extension; callers append ".err" to name the log.
    const std::string &Log() const { return base_; }

    int modbusPort = 0;
    int httpPort = 0;

  private:
    static inline int count_ = 0;
    std::string base_;
    pid_t pid_ = -1;
    int exit_ = -1;
};

// `clients` threads, each repeating `one` as fast as answers come for
// `seconds`: requests per second (failed ones not counted, but reported).
double Rate(const char *what, int clients, double seconds, const std::function<std::function<bool()>()> &make) {
    // Each thread builds its own client through `make`, so no connection is shared between
    // threads. Counts are kept in thread locals and added to the atomics once at the end, so the
    // request loop touches only `stop`.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            const std::function<bool()> one = make();
            uint64_t n = 0;
            uint64_t bad = 0;
            // Each call's result decides whether the success or the failure count grows.
            while (!stop) {
                (one() ? n : bad) += 1;
            }
            total += n;
            failed += bad;
        });
    }
    // The window runs from after the threads are spawned until after all have joined, so requests
    // still in flight when `stop` is set fall inside it.
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads) {
        t.join();
    }
    if (failed != 0) {
        std::printf("http: %s: %llu requests failed\n", what, static_cast<unsigned long long>(failed.load()));
    }
    // Only successful calls count: 40,000 successes over 2.0 s, for example, give 20,000
    // requests/s.
    return static_cast<double>(total) / Seconds(Clock::now() - t0);
}

// A Modbus client reading 8 holding registers of unit 1 from 0.
std::function<bool()> ModbusReader(int port) {
    // The deleter closes and frees the context when the last copy of the returned function is
    // destroyed, that is, when its thread in Rate finishes.
    auto ctx = std::shared_ptr<modbus_t>(modbus_new_tcp("127.0.0.1", port), [](modbus_t *c) {
        modbus_close(c);
        modbus_free(c);
    });
    modbus_set_slave(ctx.get(), 1);
    // The connect result is not checked; after a failed connect each read returns something other
    // than 8 and counts as failed.
    modbus_connect(ctx.get());
    return [ctx] {
        uint16_t regs[8];
        // A read counts as a success only when all 8 registers come back.
        return modbus_read_registers(ctx.get(), 0, 8, regs) == 8;
    };
}

// A keep-alive HTTP client reading one gate from the cache, as small as the
// Modbus client: one fixed request, the answer read by its Content-Length
// (cpp-httplib's client, parsing each answer's status line with a regular
// expression, costs the two cores of the bench machine more than the server
// does). It connects again when the server closes.
class RawRestClient {
  public:
    explicit RawRestClient(int port) : port_(port) {}
    ~RawRestClient() { Close(); }
    // Sends the fixed request, then accumulates received bytes until the headers and the whole
    // body are in; only a 200 status line counts as success.
    bool Get() {
        static const std::string kRequest =
            "GET /api/v1/controllers/bench0/gates/MW00000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd_ < 0 && !Connect()) {
            return false;
        }
        if (send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
            Close();
            return false;
        }
        std::string in;
        char buf[4096];
        for (;;) {
            // The header end is searched afresh after every recv. Once it is found, the loop waits
            // for header + 4 + Content-Length bytes: with headers ending at offset 120 and
            // Content-Length 60, it needs 184 bytes.
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t length = in.find("Content-Length: ");
                // The offset +16 skips the "Content-Length: " text, and stoul stops at the CR that
                // follows; without the header the body is taken as empty.
                const size_t body = length == std::string::npos ? 0 : std::stoul(in.substr(length + 16));
                if (in.size() >= end + 4 + body) {
                    // Any status other than 200 fails the request but keeps the connection open.
                    const bool ok = in.rfind("HTTP/1.1 200 ", 0) == 0;
                    // When the server announces it will close, the socket is dropped so the next
                    // Get connects again.
                    if (in.find("Connection: close") != std::string::npos) {
                        Close();
                    }
                    return ok;
                }
            }
            // A closed peer (0) or an error fails this request and closes the socket; the next Get
            // reconnects.
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                Close();
                return false;
            }
            in.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    bool Connect() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        // Nagle's algorithm is turned off, so each small request is sent at once instead of
        // waiting for the previous answer's ACK.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
        return true;
    }
    // Once fd_ is -1, further calls do nothing.
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }
    int port_;
    int fd_ = -1;
};

// Shared ownership lets the returned function be copied while one client, and so one connection,
// stays behind every copy.
std::function<bool()> RestReader(int port) {
    auto client = std::make_shared<RawRestClient>(port);
    return [client] { return client->Get(); };
}

// The same with cpp-httplib's client, for comparison.
std::function<bool()> LibraryRestReader(int port) {
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    // Keep-alive reuses one connection for all requests, as the raw client does.
    client->set_keep_alive(true);
    return [client] {
        const httplib::Result r = client->Get("/api/v1/controllers/bench0/gates/MW00000");
        return r && r->status == 200;
    };
}

// One huxgate with one controller of 64 words. Each of three rounds measures REST for seconds/3,
// Modbus for seconds/3 and cpp-httplib for seconds/6, so seconds = 30 takes about 75 s; the best
// REST and the best Modbus rates of all rounds form the ratio.
int BenchRest(double seconds) {
    Gate gate(Config(1, 64, true), true);
    if (!gate.Up(true)) {
        std::fprintf(stderr, "http: huxgate did not come up (see %s.err)\n", gate.Log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first poll cycles
    double bestRest = 0;
    double bestModbus = 0;
    for (int round = 1; round <= 3; ++round) {
        const double rest = Rate("rest", 8, seconds / 3, [&] { return RestReader(gate.httpPort); });
        const double modbus = Rate("modbus", 8, seconds / 3, [&] { return ModbusReader(gate.modbusPort); });
        const double library = Rate("rest, cpp-httplib's client", 8, seconds / 6,
                                    [&] { return LibraryRestReader(gate.httpPort); });
        std::printf("http: rest: round %d: REST %.0f requests/s (with cpp-httplib's client %.0f), Modbus %.0f "
                    "requests/s\n",
                    round, rest, library, modbus);
        bestRest = std::max(bestRest, rest);
        bestModbus = std::max(bestModbus, modbus);
    }
    // Only huxgate's exit code decides the result; the ratio is printed but does not fail the
    // bench.
    const int exit = gate.Stop();
    std::printf("http: rest: 8 clients, one gate a request (REST) or 8 registers (Modbus), same huxgate: REST "
                "%.0f requests/s, Modbus %.0f requests/s; ratio %.3f (goal >= 0.5; huxgate exit %d)\n",
                bestRest, bestModbus, bestRest / bestModbus, exit);
    return exit == 0 ? 0 : 1;
}

// 16 controllers of 62 words make 992 gates, and 63 words on the first eight add the 8 that bring
// the total to 1,000.
int BenchMetrics(double seconds) {
    // 16 controllers, 1,000 gates: 62 words each and 8 more on the first eight.
    std::string config = Config(16, 62, true);
    // `at` carries over between passes, and each replacement keeps the same 10 characters, so the
    // next find begins at the text just changed, which no longer matches, and reaches the next
    // controller. This needs at least eight occurrences in the configuration, which Config(16, …)
    // provides.
    size_t at = 0;
    for (int c = 0; c < 8; ++c) {
        at = config.find("count = 62", at);
        config.replace(at, 10, "count = 63");
    }
    Gate gate(config, true);
    if (!gate.Up(true)) {
        std::fprintf(stderr, "http: huxgate did not come up (see %s.err)\n", gate.Log().c_str());
        return 1;
    }
    // Waits out the first poll cycles so the scrapes see a filled cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    httplib::Client client("127.0.0.1", gate.httpPort);
    client.set_keep_alive(true);
    bench::Run run;
    size_t bytes = 0;
    // Scrapes run back to back on one keep-alive connection until the deadline.
    const int64_t end = bench::NowNs() + static_cast<int64_t>(seconds * 1e9);
    const int64_t start = bench::NowNs();
    while (bench::NowNs() < end) {
        const int64_t t0 = bench::NowNs();
        const httplib::Result r = client.Get("/metrics");
        if (r && r->status == 200) {
            // Only successful scrapes give a latency; `bytes` holds the size of the last
            // successful one.
            run.latencyNs.push_back(bench::NowNs() - t0);
            ++run.transactions;
            bytes = r->body.size();
        } else {
            ++run.failures;
        }
    }
    run.wallNs = bench::NowNs() - start;
    // The gate count is the number of "gate": keys in the status body; ++from moves past each
    // match so it is not counted twice, and a failed request leaves the count at 0.
    const httplib::Result status = client.Get("/api/v1/status");
    size_t gates = 0;
    for (size_t from = 0; status && (from = status->body.find("\"gate\":", from)) != std::string::npos; ++from) {
        ++gates;
    }
    const int exit = gate.Stop();
    const bench::Summary s = bench::Summarize(run);
    std::printf("http: metrics: 16 controllers, %zu gates in /api/v1/status, %zu bytes a scrape\n",
                gates, bytes);
    std::printf("http: metrics: %lld scrapes, median %.2f ms, p99 %.2f ms, max %.2f ms, %d failed (goal: median "
                "< 10 ms; huxgate exit %d)\n",
                static_cast<long long>(s.transactions), s.medianUs / 1000, s.p99Us / 1000, s.maxUs / 1000,
                s.failures, exit);
    // Any failed scrape or a nonzero huxgate exit fails the bench; the median goal only shows in
    // the printout.
    return exit == 0 && s.failures == 0 ? 0 : 1;
}

// Two huxgates run at once, one without [http]. Each round measures the plain one alone, then the
// one with HTTP while a scraper thread fetches from it.
int BenchBeside(double seconds) {
    Gate plain(Config(1, 64, false), false);
    Gate web(Config(1, 64, true), true);
    if (!plain.Up(false) || !web.Up(true)) {
        std::fprintf(stderr, "http: huxgate did not come up (see %s.err, %s.err)\n", plain.Log().c_str(),
                     web.Log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double bestPlain = 0;
    double bestWeb = 0;
    // Only the scraper thread writes `scrapes`, and it is read only after that thread has joined.
    uint64_t scrapes = 0;
    for (int round = 1; round <= 3; ++round) {
        const double p = Rate("modbus without http", 8, seconds / 3, [&] { return ModbusReader(plain.modbusPort); });
        std::atomic<bool> stop{false};
        // About once a second the thread fetches both endpoints; the wait sleeps in 10 ms steps so
        // `stop` is noticed within about 10 ms instead of a whole second.
        std::thread scraper([&] {
            httplib::Client client("127.0.0.1", web.httpPort);
            while (!stop) {
                const auto next = Clock::now() + std::chrono::seconds(1);
                // Any response counts as a fetch, whatever its status.
                scrapes += client.Get("/metrics") ? 1 : 0;
                scrapes += client.Get("/api/v1/status") ? 1 : 0;
                while (!stop && Clock::now() < next) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
        const double w = Rate("modbus beside http", 8, seconds / 3, [&] { return ModbusReader(web.modbusPort); });
        // `stop` is set only after the Modbus measurement, so the scraping spans its whole window.
        stop = true;
        scraper.join();
        std::printf("http: beside: round %d: Modbus %.0f requests/s without [http], %.0f with it scraped once a "
                    "second\n",
                    round, p, w);
        bestPlain = std::max(bestPlain, p);
        bestWeb = std::max(bestWeb, w);
    }
    const int exitPlain = plain.Stop();
    const int exitWeb = web.Stop();
    std::printf("http: beside: Modbus front, 8 clients: %.0f requests/s without [http], %.0f with /metrics and "
                "/api/v1/status fetched once a second (%llu fetches); ratio %.3f (goal >= 0.9; huxgate exits %d %d)\n",
                bestPlain, bestWeb, static_cast<unsigned long long>(scrapes), bestWeb / bestPlain, exitPlain, exitWeb);
    return exitPlain == 0 && exitWeb == 0 ? 0 : 1;
}

} // namespace

// Runs the named part, or all three in order for "all"; results are ORed, so one failing part
// gives 1, and an unknown name runs nothing and returns 0.
int BenchHttp(double seconds, const std::string &part) {
    int r = 0;
    if (part == "rest" || part == "all") {
        r |= BenchRest(seconds);
    }
    if (part == "metrics" || part == "all") {
        r |= BenchMetrics(seconds);
    }
    if (part == "beside" || part == "all") {
        r |= BenchBeside(seconds);
    }
    return r;
}
