// gate_bench mqtt: huxgate's MQTT front against a local mosquitto, huxgate
// as a child process, simulated controllers on pseudo-terminals here.
//
//   rate     1024 words of an unpaced simulated controller changing all the
//            time: value messages per second through huxgate and mosquitto
//            to one subscriber (QoS 1), none lost (the broker's count of
//            publishes received against the subscriber's), and huxgate's CPU
//            per message; beside mosquitto_pub publishing as many messages
//            of the same size, same broker, same subscriber, same run.
//   latency  64 words at 9600 bit/s paced, poll 500 ms: from a change in
//            the controller's memory to the subscriber, median and p99,
//            against poll interval + one block read + 20 ms; and huxgate's
//            CPU while nothing changes.
//   queue    the memory a full outage queue (queue_max 100000) takes: the
//            resident size before the broker goes away and once the queue
//            has overflowed.
#include "bench/gate_bench_mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
// The simulator address that Rate and Queue poke with all their words, and to which Latency adds
// word*2 for a single word.
constexpr uint16_t kMarker = 0x1000;
constexpr const char *kMosquitto = "/usr/sbin/mosquitto";
constexpr const char *kMosquittoPub = "/usr/bin/mosquitto_pub";

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A missing or unreadable file gives an empty string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding to port 0 on loopback makes the kernel assign a port, which getsockname reads back
// before the socket is closed.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A connect that succeeds means a listener is up; Broker::Start polls this.
bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Forks and execs args[0], which execv requires to be a full path, with stdout and stderr appended
// to `out` and stdin taken from `in` when it is given; a failed exec exits with 127.
pid_t Spawn(const std::vector<std::string> &args, const std::string &out, const std::string &in = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (!in.empty()) {
            const int infd = open(in.c_str(), O_RDONLY);
            dup2(infd, 0);
        }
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

// CPU seconds a process has used (user and system).
double CpuSeconds(pid_t pid) {
    // The command name in parentheses may contain spaces, so parsing starts after the last ')'.
    // Skipping ") " puts the stream at field 3, and fields 14 and 15 (utime, stime) are in clock
    // ticks, divided by _SC_CLK_TCK; an unreadable file has no ')' and gives -1.
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream s(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && s >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the VmRSS value in KiB; atol skips the blanks after the label and stops at " kB". Gives
// -1 when the file or the line is missing.
long RssKb(pid_t pid) {
    std::istringstream s(ReadAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(s, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// A unique directory created from the template by mkdtemp; it is removed with all its contents
// when the object is destroyed.
struct Dir {
    std::string path;
    Dir() {
        char d[] = "/tmp/gate_bench_mqttXXXXXX";
        path = mkdtemp(d);
        chmod(path.c_str(), 0777); // mosquitto, started as root, goes on as its own user
    }
    ~Dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

struct Broker {
    Dir dir;
    // The port is picked at construction, before Start writes it into the configuration.
    int port = FreePort();
    pid_t pid = -1;
    // Writes the configuration, spawns mosquitto and polls every 10 ms, up to 500 times (5 s),
    // until its listener accepts.
    bool Start() {
        std::ofstream(dir.path + "/mosquitto.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "max_queued_messages 0\n"; // a subscriber that falls behind loses nothing
        pid = Spawn({kMosquitto, "-c", dir.path + "/mosquitto.conf"}, dir.path + "/log");
        for (int i = 0; i < 500; ++i) {
            if (Accepts(port)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Setting pid to -1 makes a second call, such as the destructor's, do nothing.
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Broker() { Stop(); }
};

// A huxgate child whose stdout and stderr both go to <dir>/log; Start succeeds only when the log
// shows the broker connection within 20 s.
struct Gate {
    Dir dir;
    pid_t pid = -1;
    std::string Log() const { return ReadAll(dir.path + "/log"); }
    bool Start(const std::string &toml) {
        std::ofstream(dir.path + "/gate.toml") << toml;
        pid =
            Spawn({HUXGATE_BENCH_GATE, "--config", dir.path + "/gate.toml", "--driver", HUXGATE_BENCH_DRIVER},
                  dir.path + "/log");
        return WaitLog("mqtt: connected to broker", 20);
    }
    // Rereads the whole log every 20 ms, so text written before the call also matches.
    bool WaitLog(const std::string &text, double seconds) const {
        const auto t0 = Clock::now();
        while (Since(t0) < seconds) {
            if (Log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Gate() { Stop(); }
};

// The `extra` lines land inside the [mqtt] table, before the controller, so they must be [mqtt]
// keys. The controller's port is the simulator's pseudo-terminal, and `words` words are published
// from gate MW00000.
std::string Config(int port, const std::string &pty, int words, int pollMs, const std::string &extra = "") {
    return "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(port) +
           "\"\ntopic = \"huxgate/bench\"\nclient_id = \"huxgate-bench\"\nheartbeat_s = 0\n" + extra +
           "\n[[controller]]\nname = \"press1\"\nport = \"" + pty +
           "\"\npoll_ms = " + std::to_string(pollMs) +
           "\n[[controller.publish]]\ngate = \"MW00000\"\ncount = " + std::to_string(words) + "\n";
}

// A subscriber on libmosquitto: counts the messages and notes when each
// value of each topic arrived.
class Subscriber {
  public:
    // Sets the callbacks before connecting, subscribes at QoS 1, starts the network thread, then
    // waits up to 5 s for OnSubscribe; on timeout it goes on without reporting it.
    Subscriber(int port, const std::string &topic) : topic_(topic) {
        // `this` is passed as the user data so the static callbacks can find the object.
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_message_v5_callback_set(mosq_, OnMessage);
        mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
        mosquitto_connect(mosq_, "127.0.0.1", port, 60);
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 1, 0, nullptr);
        mosquitto_loop_start(mosq_);
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; });
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // `count_` is atomic, so it is read without the mutex.
    uint64_t Count() const { return count_; }
    Clock::time_point Last() const {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }
    // The arrival of `value` on `topic`, waiting at most `ms`.
    bool Arrival(const std::string &topic, long value, int ms, Clock::time_point *at) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            const auto it = arrivals_.find(topic + "=" + std::to_string(value));
            if (it == arrivals_.end()) {
                return false;
            }
            *at = it->second;
            return true;
        });
    }
    std::string LastPayload() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lastPayload_;
    }
    // When false, OnMessage only counts and timestamps messages, with no parsing, no map entry and
    // no notification; Rate turns it off for its high message rate, and Arrival then never sees
    // new values.
    void KeepArrivals(bool keep) { keep_ = keep; }

  private:
    // Runs on mosquitto's network thread once the broker acknowledges the subscription.
    static void OnSubscribe(mosquitto *, void *obj, int, int, const int *) {
        auto *s = static_cast<Subscriber *>(obj);
        std::lock_guard<std::mutex> lock(s->mu_);
        s->subscribed_ = true;
        s->cv_.notify_all();
    }
    static void OnMessage(mosquitto *, void *obj, const mosquitto_message *m, const mosquitto_property *) {
        auto *s = static_cast<Subscriber *>(obj);
        const auto now = Clock::now();
        // Counted before the lock is taken, so Count needs no mutex.
        ++s->count_;
        std::lock_guard<std::mutex> lock(s->mu_);
        s->last_ = now;
        if (s->keep_) {
            const std::string payload(static_cast<const char *>(m->payload),
                                      static_cast<size_t>(m->payloadlen));
            // The value is the integer after "v": read by atol. Messages without it are counted
            // but not recorded, and for a repeated topic=value, emplace keeps the first arrival.
            const auto v = payload.find("\"v\":");
            if (v != std::string::npos) {
                s->arrivals_.emplace(
                    std::string(m->topic) + "=" + std::to_string(std::atol(payload.c_str() + v + 4)), now);
            }
            s->lastPayload_ = payload;
            s->cv_.notify_all();
        }
    }
    std::string topic_;
    mosquitto *mosq_ = nullptr;
    std::atomic<uint64_t> count_{0};
    std::atomic<bool> keep_{true};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    // Starts at construction time, so WaitQuiet measures quiet from then when no message arrives.
    Clock::time_point last_ = Clock::now();
    std::map<std::string, Clock::time_point> arrivals_;
    std::string lastPayload_;
};

// The messages huxgate says it published, from the line of its clean stop.
long Published(const std::string &log) {
    // The count is the number just before " messages published", found by searching back from it
    // for the preceding space: "… 12345 messages published" gives 12345. Gives -1 when the line is
    // missing.
    const auto at = log.find(" messages published");
    if (at == std::string::npos) {
        return -1;
    }
    const auto from = log.rfind(' ', at - 1);
    return std::atol(log.c_str() + from + 1);
}

// Waits until no message arrived for `quiet` seconds (at most `limit`).
void WaitQuiet(const Subscriber &s, double quiet, double limit) {
    // Checks every 50 ms; returns once the last arrival is at least `quiet` seconds old or `limit`
    // has passed, without saying which.
    const auto t0 = Clock::now();
    while (Since(t0) < limit && std::chrono::duration<double>(Clock::now() - s.Last()).count() < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// 1024 words poked all the time while huxgate polls every 10 ms. Its messages are counted from the
// first change to arrive until the last arrival, with CPU from /proc and loss from huxgate's own
// total. mosquitto_pub then sends the same number of messages through the same broker and
// subscriber. Only huxgate's loss decides the result.
int Rate(double seconds) {
    constexpr int kWords = 1024;
    Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "mqtt: mosquitto does not start\n");
        return 1;
    }
    ps4sim::Simulator sim;
    std::string error;
    if (!sim.OpenPty(&error) || !sim.Start(&error)) {
        std::fprintf(stderr, "sim: %s\n", error.c_str());
        return 1;
    }
    // Subscribed before huxgate starts: it must see every message huxgate publishes.
    Subscriber sub(broker.port, "huxgate/bench/#");
    sub.KeepArrivals(false);
    Gate gate;
    if (!gate.Start(Config(broker.port, sim.DriverName(), kWords, 10))) {
        std::fprintf(stderr, "huxgate did not connect:\n%s", gate.Log().c_str());
        return 1;
    }
    // Lets the first publication of all values pass, so c0 leaves it out.
    WaitQuiet(sub, 1.0, 10);
    const uint64_t c0 = sub.Count();
    const double cpu0 = CpuSeconds(gate.pid);
    // Every word changes all the time: each poll cycle finds all of them new.
    std::atomic<bool> stop{false};
    std::thread poker([&] {
        std::vector<uint8_t> bytes(kWords * 2);
        // Every word gets the same little-endian n on each pass, so all 1024 differ from the
        // previous pass: n = 258, for example, gives the bytes 2 and 1. n wraps at 65535.
        for (uint16_t n = 1; !stop; ++n) {
            for (int i = 0; i < kWords; ++i) {
                bytes[2 * i] = static_cast<uint8_t>(n);
                bytes[2 * i + 1] = static_cast<uint8_t>(n >> 8);
            }
            sim.Poke(kMarker, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto t0 = Clock::now();
    // Waits up to 5 s for the first changed value; `first` marks the start of the measured window.
    while (sub.Count() == c0 && Since(t0) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto first = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    poker.join();
    WaitQuiet(sub, 1.0, 30);
    const double cpu1 = CpuSeconds(gate.pid);
    const uint64_t c1 = sub.Count();
    // The window runs from the first change to the last arrival, so messages drained after the
    // poker stops are both counted and timed.
    const double span = std::chrono::duration<double>(sub.Last() - first).count();
    const uint64_t messages = c1 - c0;
    const double rate = static_cast<double>(messages) / span;
    gate.Stop(); // its offline status is one more message
    WaitQuiet(sub, 0.5, 10);
    // The subscriber was there before huxgate started, so its total since then, including the
    // offline status, is set against huxgate's own published count.
    const long published = Published(gate.Log());
    const long lost = published - static_cast<long>(sub.Count());
    std::printf("mqtt rate: %d words changing all the time, unpaced, poll_ms 10, QoS 1\n", kWords);
    std::printf(
        "mqtt rate: huxgate: %llu messages in %.2f s: %.0f msg/s, %ld lost (%ld published in all, %llu "
        "received), %.1f us CPU per message\n",
        static_cast<unsigned long long>(messages), span, rate, lost, published,
        static_cast<unsigned long long>(sub.Count()), (cpu1 - cpu0) * 1e6 / static_cast<double>(messages));
    // Only its length is used, in the final line, as the size of huxgate's messages.
    const std::string sample = "{\"v\":65535,\"q\":\"good\",\"ts\":\"2026-01-01T00:00:00.000Z\"}";

    // mosquitto_pub: as many messages of the same size, topic of the same
    // length, one a line on its standard input (a pipe kept open until the
    // subscriber has them all: at the end of its input it disconnects at once).
    const std::string payload = "{\"v\":12345,\"q\":\"good\",\"ts\":\"2026-01-01T00:00:00.000Z\"}";
    // Lets huxgate's last messages pass before p0 is taken.
    WaitQuiet(sub, 0.5, 10);
    const uint64_t p0 = sub.Count();
    int fds[2];
    if (pipe(fds) != 0) {
        return 1;
    }
    const auto start = Clock::now();
    // The child reads its stdin from the pipe and writes into the broker's directory; with -l it
    // publishes one message per line at QoS 1, on a topic as long as huxgate's.
    const pid_t pub = fork();
    if (pub == 0) {
        dup2(fds[0], 0);
        close(fds[1]);
        const int out = open((broker.dir.path + "/pub.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        const std::string port = std::to_string(broker.port);
        execl(kMosquittoPub, kMosquittoPub, "-h", "127.0.0.1", "-p", port.c_str(), "-q", "1", "-t",
              "huxgate/bench/press1/MW01000", "-l", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    // Writes payload lines in chunks of at most 1000, cut from one prebuilt block: 2500 messages
    // go out as 1000, 1000 and 500. Writes block while the pipe is full, which paces the feeder to
    // mosquitto_pub; a short write stops it.
    std::thread feeder([&] {
        std::string block;
        for (int i = 0; i < 1000; ++i) {
            block += payload + "\n";
        }
        for (uint64_t sent = 0; sent < messages;) {
            const uint64_t n = std::min<uint64_t>(1000, messages - sent);
            const std::string part = block.substr(0, n * (payload.size() + 1));
            if (write(fds[1], part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
                break;
            }
            sent += n;
        }
    });
    while (sub.Count() - p0 < messages && Since(start) < 120) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeder.join();
    // Closing the write end gives mosquitto_pub the end of its input, so it exits; wait4 collects
    // its resource usage for the CPU figure.
    close(fds[1]);
    int status = 0;
    rusage usage{};
    wait4(pub, &status, 0, &usage);
    const uint64_t got = sub.Count() - p0;
    const double pubSpan = std::chrono::duration<double>(sub.Last() - start).count();
    // User and system seconds and microseconds are summed separately; a microsecond sum above 1e6
    // is still right after the division.
    const double pubCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double pubRate = static_cast<double>(got) / pubSpan;
    std::printf("mqtt rate: mosquitto_pub -l: %llu messages of %zu bytes in %.2f s: %.0f msg/s, %llu lost, "
                "%.1f us CPU per message\n",
                static_cast<unsigned long long>(got), payload.size(), pubSpan, pubRate,
                static_cast<unsigned long long>(messages - got), pubCpu * 1e6 / static_cast<double>(got));
    std::printf("mqtt rate: huxgate's messages up to %zu bytes on topics of %zu; ratio huxgate / "
                "mosquitto_pub %.2f\n",
                sample.size(), std::string("huxgate/bench/press1/MW01000").size(), rate / pubRate);
    sim.Stop();
    return lost == 0 ? 0 : 1;
}

// The sort works on a copy, and the index is round(p·(n−1)) capped at n−1: with n = 200 and p =
// 0.99, 197.01 + 0.5 truncates to 197. The vector must not be empty.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// At 9600 bit/s paced, polling every 500 ms. Measures huxgate's idle CPU first, then changes one
// word at a time and times each change from the poke until it reaches the subscriber. Only missed
// changes fail the bench.
int Latency(double seconds) {
    constexpr int kWords = 64;
    constexpr int kPollMs = 500;
    Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "mqtt: mosquitto does not start\n");
        return 1;
    }
    ps4sim::Config simConfig;
    simConfig.pace = true;
    simConfig.baud = 9600;
    ps4sim::Simulator sim(simConfig);
    std::string error;
    if (!sim.OpenPty(&error) || !sim.Start(&error)) {
        std::fprintf(stderr, "sim: %s\n", error.c_str());
        return 1;
    }
    Gate gate;
    if (!gate.Start(Config(broker.port, sim.DriverName(), kWords, kPollMs, "qos = 1\n"))) {
        std::fprintf(stderr, "huxgate did not connect:\n%s", gate.Log().c_str());
        return 1;
    }
    Subscriber sub(broker.port, "huxgate/bench/#");
    // The subscriber joins after huxgate is up, so this waits out the messages of the first poll
    // before the idle measurement.
    WaitQuiet(sub, 1.0, 10);
    // Idle: the values do not change.
    const double idleSeconds = std::min(10.0, std::max(3.0, seconds / 4));
    const double idle0 = CpuSeconds(gate.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    // CPU seconds divided by wall seconds give the share of one core.
    const double idle = (CpuSeconds(gate.pid) - idle0) / idleSeconds;

    // A fixed seed repeats the same sequence of pauses on every run.
    std::mt19937 random(7);
    std::vector<double> ms;
    const auto t0 = Clock::now();
    int missed = 0;
    for (int k = 1; Since(t0) < seconds; ++k) {
        // k cycles through the words, with word 0 at every multiple of 64, and its low 16 bits are
        // the value written; k = 5, for example, pokes word 5 at kMarker + 10 and expects topic
        // …/MW00010.
        const int word = k % kWords;
        const uint16_t value = static_cast<uint16_t>(k);
        char topic[64];
        std::snprintf(topic, sizeof topic, "huxgate/bench/press1/MW%05d", word * 2);
        const auto poked = Clock::now();
        sim.Poke(static_cast<uint16_t>(kMarker + word * 2),
                 {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
        Clock::time_point at;
        // A change that does not arrive within 3 s counts as missed, and the next change follows
        // at once, without the random pause.
        if (!sub.Arrival(topic, value, 3000, &at)) {
            ++missed;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(at - poked).count());
        // The next change at a random point of the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % kPollMs));
    }
    // Two blocks of 64 bytes; one block read: 8 + 64 + 5 bytes at 10 bits a byte.
    const double blockMs = (8 + 64 + 5) * 10.0 / 9600.0 * 1000.0;
    // blockMs = 77 · 10 / 9600 · 1000 ≈ 80.2 ms, so the bound comes to about 600.2 ms.
    const double bound = kPollMs + blockMs + 20;
    std::printf("mqtt latency: %d words, 9600 bit/s paced, poll_ms %d, QoS 1: %zu changes, %d missed\n",
                kWords, kPollMs, ms.size(), missed);
    if (!ms.empty()) {
        const double p99 = Percentile(ms, 0.99);
        std::printf(
            "mqtt latency: change to subscriber: median %.0f ms, p99 %.0f ms, max %.0f ms; bound poll %d + "
            "block read %.0f + 20 = %.0f ms: %s\n",
            Percentile(ms, 0.5), p99, *std::max_element(ms.begin(), ms.end()), kPollMs, blockMs, bound,
            p99 <= bound ? "within" : "OVER");
    }
    std::printf("mqtt latency: huxgate's CPU while nothing changes: %.2f %% of a core over %.0f s\n",
                idle * 100, idleSeconds);
    gate.Stop();
    sim.Stop();
    return missed == 0 ? 0 : 1;
}

// Once huxgate is connected and has settled for 2 s, the resident size is taken, the broker is
// stopped and all words change every millisecond. When huxgate logs "queue full" (within 60 s) and
// 3 more seconds have passed, the size is taken again; the growth divided by queue_max gives the
// bytes per queued change.
int Queue() {
    constexpr int kWords = 1024;
    constexpr int kQueueMax = 100000;
    Broker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "mqtt: mosquitto does not start\n");
        return 1;
    }
    ps4sim::Simulator sim;
    std::string error;
    if (!sim.OpenPty(&error) || !sim.Start(&error)) {
        std::fprintf(stderr, "sim: %s\n", error.c_str());
        return 1;
    }
    Gate gate;
    if (!gate.Start(Config(broker.port, sim.DriverName(), kWords, 10,
                           "queue_max = " + std::to_string(kQueueMax) + "\nreconnect_max_ms = 60000\n"))) {
        std::fprintf(stderr, "huxgate did not connect:\n%s", gate.Log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = RssKb(gate.pid);
    broker.Stop();
    std::atomic<bool> stop{false};
    std::thread poker([&] {
        std::vector<uint8_t> bytes(kWords * 2);
        for (uint16_t n = 1; !stop; ++n) {
            // Every byte gets n, so every word changes on each pass.
            std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(n));
            sim.Poke(kMarker, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool full = gate.WaitLog("queue full", 60);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // overflowing on
    stop = true;
    poker.join();
    const long after = RssKb(gate.pid);
    // Before 10,000 KiB and after 60,000 KiB, for example, give 50,000 · 1024 / 100,000 = 512
    // bytes a queued change.
    std::printf(
        "mqtt queue: queue_max %d, %d words changing, broker away: resident %ld KiB before, %ld KiB with "
        "the queue full%s: %ld KiB, %.0f bytes a queued change\n",
        kQueueMax, kWords, before, after, full ? "" : " (NOT reached)", after - before,
        static_cast<double>(after - before) * 1024.0 / kQueueMax);
    gate.Stop();
    sim.Stop();
    return full ? 0 : 1;
}

} // namespace

// Checks that both mosquitto binaries are executable before anything starts, and initialises
// libmosquitto before any Subscriber. Parts are chosen and their results ORed as in the http mode.
int BenchMqtt(double seconds, const std::string &part) {
    if (access(kMosquitto, X_OK) != 0 || access(kMosquittoPub, X_OK) != 0) {
        std::fprintf(stderr, "mqtt: mosquitto and mosquitto_pub are needed (apt-get install mosquitto "
                             "mosquitto-clients)\n");
        return 1;
    }
    mosquitto_lib_init();
    int r = 0;
    if (part == "rate" || part == "all") {
        r |= Rate(seconds);
    }
    if (part == "latency" || part == "all") {
        r |= Latency(seconds);
    }
    if (part == "queue" || part == "all") {
        r |= Queue();
    }
    return r;
}
