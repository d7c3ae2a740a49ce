// huxgate's HTTP front end to end: the program with the built driver and a
// simulated controller on a pseudo-terminal, an HTTP client (cpp-httplib's),
// raw sockets for what a client should not send, promtool on the metrics,
// openssl for a certificate. Everything on loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/gate_fixture.h"

namespace {

using namespace gatetest;

// Written into the token file with padding and a second line; huxgate must take the trimmed first
// line, as every authorized request here sends this text.
constexpr char kToken[] = "t0ken-for-the-tests";

// What [http] and the token file need: a directory of their own.
struct Files {
    // Each fixture gets its own temporary directory for the token file, metrics, certificates and
    // the start-failure cases.
    Files() {
        char path[] = "/tmp/huxgate_http_XXXXXX";
        dir = mkdtemp(path);
        token = dir + "/token";
        std::ofstream(token) << "  " << kToken << "  \nsecond line\n";
    }
    // Removes the whole directory and everything the tests put in it.
    ~Files() { RunCommand("rm -rf '" + dir + "'"); }
    std::string dir;
    std::string token;
};

// The port of the "... on http://127.0.0.1:PORT/" line, once there.
int HttpPort(const Gate &gate) {
    // Matches both http and https; polls the log for up to 10 s and gives 0 when the line never
    // appears, which the fixture's ASSERT_GT catches.
    const std::regex line(R"(metrics on https?://127\.0\.0\.1:(\d+)/)");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::smatch m;
        const std::string log = gate.Log();
        if (std::regex_search(log, m, line)) {
            return std::atoi(m[1].str().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

struct Answer {
    int status = 0; // 0: no answer
    std::string body;
};

// PUT sends a JSON body, any other method is sent as GET; a token adds a bearer header.
Answer Send(int port, const std::string &method, const std::string &path, const std::string &body = "",
            const std::string &token = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers;
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    httplib::Result r = method == "PUT" ? client.Put(path.c_str(), headers, body, "application/json")
                                        : client.Get(path.c_str(), headers);
    // No result (connection refused, timed out) becomes status 0.
    return r ? Answer{r->status, r->body} : Answer{};
}

// A connection to the server on loopback, for bytes no client library sends.
class Raw {
  public:
    // A plain IPv4 connection to loopback; Connected reports whether connect succeeded.
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Raw() { close(fd_); }
    bool Connected() const { return connected_; }
    bool Send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // Loops over partial sends; MSG_NOSIGNAL makes a peer that has closed return an error
            // here instead of raising SIGPIPE in the test process.
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // What arrives until the server closes, a whole answer (its headers
    // and the body their Content-Length gives) is there, or `ms` pass.
    std::string Read(int ms) {
        // The receive timeout bounds each recv call, so a silent server ends the loop after `ms`.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buf[4096];
        for (;;) {
            const size_t end = out.find("\r\n\r\n");
            const size_t length = out.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end &&
                out.size() >= end + 4 + std::stoul(out.substr(length + 16))) {
                return out;
            }
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                // Only an orderly close (recv gives 0) counts as closed; a timeout leaves closed_
                // false.
                closed_ = n == 0;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    bool Closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

int StatusOf(const std::string &answer) {
    // 0 for anything that is not an HTTP/1.1 status line, such as TLS bytes or nothing.
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// The value of one sample of the metrics' text: "name{labels} value".
double Sample(const std::string &metrics, const std::string &series) {
    // The series must be followed by a space, so a prefix of a longer series does not match; an
    // absent series gives -1.
    for (const std::string &line : Lines(metrics)) {
        if (line.rfind(series + " ", 0) == 0) {
            return std::atof(line.c_str() + series.size() + 1);
        }
    }
    return -1;
}

// Each test gets a simulator, a token file and huxgate serving HTTP on a port of its own.
class GateHttp : public ::testing::Test {
  protected:
    // A started gate must end with exit code 0 on SIGTERM and log that EndHux() returned 0.
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(gate.Stop(), 0) << gate.Log();
            EXPECT_NE(gate.Log().find("EndHux() exited, 0"), std::string::npos) << gate.Log();
        }
    }
    // huxgate with one controller, [http] with the token and `http` keys;
    // `polling` in place of the controller's poll_ms and max_age_ms.
    void Start(const std::string &http = "", const std::string &top = "", const std::string &polling = "") {
        // The controller is the simulator's pseudo-terminal.
        std::string controller = OneController(sim.sim.DriverName());
        const std::string usual = "poll_ms = 100\nmax_age_ms = 2000\n";
        if (!polling.empty()) {
            // Replaces the usual polling pair as one string, so `polling` must give both keys.
            controller.replace(controller.find(usual), usual.size(), polling);
        }
        // `top` comes before [http]: keys after a table header belong to that table, so read_only
        // must precede it.
        const std::string toml = top + "[http]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" + files.token + "\"\n" +
                                 http + "\n" + controller;
        started_ = gate.Start(toml);
        ASSERT_TRUE(started_) << gate.Log();
        port = HttpPort(gate);
        ASSERT_GT(port, 0) << gate.Log();
    }
    // Waits until GET `path` answers `status` with a body holding `text`.
    bool WaitFor(const std::string &path, int status, const std::string &text, int seconds = 10) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            const Answer a = Send(port, "GET", path);
            if (a.status == status && a.body.find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    Files files;
    Sim sim;
    Gate gate;
    int port = 0;
    bool started_ = false;
};

const std::string kGates = "/api/v1/controllers/press1/gates/";

TEST_F(GateHttp, ReadsEqualTheControllersMemoryAndWritesWithTheTokenLandInIt) {
    // MW00040 = 0x1234, MW00042 = 0xFFFF; MB00200 = 7; MB00012 = 0xA5.
    sim.sim.Poke(kMarker + 40, {0x34, 0x12, 0xFF, 0xFF});
    sim.sim.Poke(kMarker + 200, {7});
    sim.sim.Poke(kMarker + 12, {0xA5});
    Start();
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"v\":4660")) << gate.Log();
    struct Read {
        const char *gate;
        int value;
    };
    // Body keys come in the order v, q, ts, which the search text relies on.
    for (const Read &r : {Read{"MW00040", 0x1234}, Read{"MW00042", 0xFFFF}, Read{"MB00200", 7}, Read{"MB00012.0", 1},
                          Read{"MB00012.1", 0}, Read{"mb00012.2", 1}, Read{"MB00012.7", 1}}) {
        const Answer a = Send(port, "GET", kGates + r.gate);
        EXPECT_EQ(a.status, 200) << r.gate;
        EXPECT_NE(a.body.find("{\"v\":" + std::to_string(r.value) + ",\"q\":\"good\",\"ts\":\"20"), std::string::npos)
            << r.gate << ": " << a.body;
    }

    // Refused writes, in the order of the checks; none of them writes.
    struct Refusal {
        const char *what;
        std::string path;
        const char *body;
        std::string token;
        int status;
    };
    const Refusal refusals[] = {
        {"no token", kGates + "MW00044", R"({"v":1})", "", 401},
        {"a wrong token", kGates + "MW00044", R"({"v":1})", "t0ken-for-the-test", 401},
        {"an unknown controller", "/api/v1/controllers/press9/gates/MW00044", R"({"v":1})", kToken, 404},
        {"a gate not served", kGates + "MW00200", R"({"v":1})", kToken, 404},
        {"a bad gate", kGates + "MW00045", R"({"v":1})", kToken, 400},
        {"a byte out of range", kGates + "MB00201", R"({"v":256})", kToken, 400},
        {"malformed JSON", kGates + "MW00044", R"({"v":1)", kToken, 400},
        {"a discrete input", kGates + "MB00014.4", R"({"v":1})", kToken, 403},
    };
    // Snapshot of the first 256 marker bytes; none of the refusals may change any of them.
    const ps4sim::Bytes before = sim.sim.Peek(kMarker, 256);
    for (const Refusal &r : refusals) {
        const Answer a = Send(port, "PUT", r.path, r.body, r.token);
        EXPECT_EQ(a.status, r.status) << r.what << ": " << a.body;
        EXPECT_EQ(a.body.rfind("{\"error\":\"", 0), 0u) << r.what << ": " << a.body;
    }
    EXPECT_EQ(sim.sim.Peek(kMarker, 256), before) << "a refused write wrote";

    // Writes: a word, a byte, a coil (the bits beside it stay).
    EXPECT_EQ(Send(port, "PUT", kGates + "MW00044", R"({"v":48879})", kToken).status, 200);
    EXPECT_EQ(Send(port, "PUT", kGates + "MB00201", R"({"v":200})", kToken).status, 200);
    const Answer coil = Send(port, "PUT", kGates + "MB00012.1", R"({"v":1})", kToken);
    EXPECT_EQ(coil.status, 200) << coil.body;
    EXPECT_NE(coil.body.find("\"v\":1,\"q\":\"good\""), std::string::npos) << coil.body;
    EXPECT_EQ(sim.sim.Peek(kMarker + 44, 2), (ps4sim::Bytes{0xEF, 0xBE}));
    EXPECT_EQ(sim.sim.Peek(kMarker + 201, 1), (ps4sim::Bytes{200}));
    EXPECT_EQ(sim.sim.Peek(kMarker + 12, 1), (ps4sim::Bytes{0xA7}));
    EXPECT_NE(Send(port, "GET", kGates + "MW00044").body.find("\"v\":48879"), std::string::npos);
}

TEST_F(GateHttp, ReadOnlyForbidsEveryWrite) {
    // read_only goes at the top level, before [http].
    Start("", "read_only = true\n");
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"good\"")) << gate.Log();
    const Answer a = Send(port, "PUT", kGates + "MW00040", R"({"v":1})", kToken);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_NE(a.body.find("read only"), std::string::npos) << a.body;
    EXPECT_NE(Send(port, "GET", "/api/v1/status").body.find("\"read_only\":true"), std::string::npos);
    // Without a token the answer stays 401 even though every write would be forbidden.
    EXPECT_EQ(Send(port, "PUT", kGates + "MW00040", R"({"v":1})").status, 401) << "the token is still asked first";
}

TEST_F(GateHttp, AFreshReadGoesThroughTheDriverWhileTheCacheHoldsTheOldValue) {
    // The cache will hold 1 after the only poll.
    sim.sim.Poke(kMarker + 40, {1, 0});
    // One poll cycle, then none for a minute: the cache keeps what it read.
    Start("", "", "poll_ms = 60000\nmax_age_ms = 120000\n");
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"v\":1,")) << gate.Log();
    // 0x1122 = 4386, which only a fresh read can see.
    sim.sim.Poke(kMarker + 40, {0x22, 0x11});
    EXPECT_NE(Send(port, "GET", kGates + "MW00040").body.find("\"v\":1,"), std::string::npos);
    EXPECT_EQ(Send(port, "GET", kGates + "MW00040?fresh=1").status, 401) << "it costs line time: the token";
    const Answer fresh = Send(port, "GET", kGates + "MW00040?fresh=1", "", kToken);
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_NE(fresh.body.find("\"v\":4386,\"q\":\"good\""), std::string::npos) << fresh.body;
    EXPECT_NE(Send(port, "GET", kGates + "MW00040").body.find("\"v\":1,"), std::string::npos)
        << "a fresh read leaves the cache alone";
}

TEST_F(GateHttp, MetricsPassPromtoolAndCountTheTransactions) {
    // promtool must be installed; the test fails rather than skips without it.
    ASSERT_EQ(RunCommand("command -v promtool >/dev/null && echo found"), "found\n")
        << "promtool is missing: apt-get install prometheus (scripts/test installs it)";
    Start();
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"good\"")) << gate.Log();
    // Reading holding 0 of unit 1 over Modbus TCP until it gives 0, so the Modbus front has at
    // least one answered function-3 request.
    ASSERT_TRUE(gate.WaitFor(1, 0, {0})) << "a Modbus read, counted by the Modbus front";
    // The Modbus front hands its counts to the core now and then.
    ASSERT_TRUE(WaitFor("/metrics", 200, "huxgate_modbus_requests_total{function=\"3\",result=\"answered\"}"));
    const Answer first = Send(port, "GET", "/metrics");
    ASSERT_EQ(first.status, 200);
    const std::string file = files.dir + "/metrics.txt";
    std::ofstream(file) << first.body;
    // Appending the exit code makes the output exactly "rc=0\n" only when promtool succeeds and
    // prints nothing.
    EXPECT_EQ(RunCommand("promtool check metrics < '" + file + "' 2>&1; echo rc=$?"), "rc=0\n") << first.body;
    const std::string reads = "huxgate_transactions_total{controller=\"press1\",op=\"block_read\",result=\"ok\"}";
    const std::string writes = "huxgate_transactions_total{controller=\"press1\",op=\"block_write\",result=\"ok\"}";
    EXPECT_EQ(Sample(first.body, "huxgate_line_up{controller=\"press1\"}"), 1);
    EXPECT_GT(Sample(first.body, reads), 0);
    EXPECT_EQ(Sample(first.body, writes), 0);
    EXPECT_GT(Sample(first.body, "huxgate_modbus_requests_total{function=\"3\",result=\"answered\"}"), 0)
        << first.body;
    EXPECT_GT(Sample(first.body, "huxgate_transaction_duration_seconds_count{controller=\"press1\",op=\"block_read\"}"),
              0);
    // One write, then 300 ms for more polls, so the block_write counter must be exactly 1 and
    // reads and line bytes must grow in both directions.
    EXPECT_EQ(Send(port, "PUT", kGates + "MW00040", R"({"v":9})", kToken).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string second = Send(port, "GET", "/metrics").body;
    EXPECT_GT(Sample(second, reads), Sample(first.body, reads));
    EXPECT_EQ(Sample(second, writes), 1);
    for (const char *direction : {"out", "in"}) {
        const std::string series =
            std::string("huxgate_line_bytes_total{controller=\"press1\",direction=\"") + direction + "\"}";
        EXPECT_GT(Sample(second, series), Sample(first.body, series)) << series;
    }
    EXPECT_GT(Sample(second, "huxgate_http_requests_total{code=\"200\"}"), 0);
    // Labels of low cardinality: no series names a gate.
    EXPECT_EQ(second.find("MW000"), std::string::npos);
}

TEST_F(GateHttp, ALostLineShowsInTheStatusTheHealthAndTheMetrics) {
    Start();
    ASSERT_TRUE(WaitFor("/healthz", 200, "\"ok\":true")) << gate.Log();
    // Stopping the simulator leaves the pseudo-terminal silent, so the line is declared lost.
    sim.sim.Stop();
    ASSERT_TRUE(WaitFor("/api/v1/status", 200, "\"state\":\"lost\"", 15)) << gate.Log();
    const Answer health = Send(port, "GET", "/healthz");
    EXPECT_EQ(health.status, 503);
    // The health body names the controller and the time it was lost.
    EXPECT_NE(health.body.find("press1: lost since 20"), std::string::npos) << health.body;
    const std::string metrics = Send(port, "GET", "/metrics").body;
    EXPECT_EQ(Sample(metrics, "huxgate_line_up{controller=\"press1\"}"), 0);
    EXPECT_GE(Sample(metrics, "huxgate_lines_lost_total{controller=\"press1\"}"), 1);
    // The cached value stays served, but stale once 2000 ms have passed since the last read.
    EXPECT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"stale\"", 15)) << "max_age_ms is 2000";
}

TEST_F(GateHttp, BadInputIsAnsweredWithAnErrorAndWritesNothing) {
    Start();
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"good\"")) << gate.Log();
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string put = "PUT " + kGates + "MW00040 HTTP/1.1\r\nHost: x\r\n" + auth;
    struct Case {
        const char *what;
        std::string request;
        int status;
    };
    // Each case violates one limit or rule and must get an error JSON answer with its own status;
    // the dotted path is no escape from the routes, just an unknown path, hence 404.
    const Case cases[] = {
        {"a body past 4 KiB", put + "Content-Length: 100000\r\n\r\n{\"v\":1" + std::string(20000, ' '), 413},
        {"a header line of 20 KiB", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"two thousand header lines", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             for (int i = 0; i < 2000; ++i) {
                 h += "X-" + std::to_string(i) + ": y\r\n";
             }
             return h;
         }() + "\r\n", 431},
        {"a path of 10 KiB", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"malformed JSON", put + "Content-Length: 7\r\n\r\n{\"v\":1,", 400},
        {"a value that is a string", put + "Content-Length: 9\r\n\r\n{\"v\":\"1\"}", 400},
        {"a bad escape in the path", "GET /api/v1/controllers/press%zz/gates/MW00040 HTTP/1.1\r\n\r\n", 400},
        {"a NUL in the path", "GET /api/v1/controllers/press1%00/gates/MW00040 HTTP/1.1\r\n\r\n", 400},
        {"a path with dots", "GET /api/v1/../../etc/passwd HTTP/1.1\r\n\r\n", 404},
        {"a request line that is not HTTP", "HELLO\r\n\r\n", 400},
        {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", 400},
    };
    const ps4sim::Bytes before = sim.sim.Peek(kMarker, 256);
    for (const Case &c : cases) {
        // A new connection per case, since the server may close after an error.
        Raw raw(port);
        ASSERT_TRUE(raw.Connected());
        raw.Send(c.request);
        const std::string answer = raw.Read(5000);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << ":\n" << answer.substr(0, 300);
        EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.what << ":\n" << answer.substr(0, 300);
    }
    // The refused requests must not have touched the marker bytes.
    EXPECT_EQ(sim.sim.Peek(kMarker, 256), before) << "bad input wrote";
    // Both fronts still serve.
    EXPECT_EQ(Send(port, "GET", kGates + "MW00040").status, 200);
    // The HTTP and Modbus fronts must both still answer after the bad input.
    EXPECT_TRUE(gate.WaitFor(1, 0, {0}));
}

TEST_F(GateHttp, TlsServesHttpsAndNothingInPlainText) {
    const std::string cert = files.dir + "/cert.pem";
    const std::string key = files.dir + "/key.pem";
    // A throwaway self-signed certificate; the client turns verification off to accept it.
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
               "' -out '" + cert + "' 2>/dev/null");
    Start("tls_cert = \"" + cert + "\"\ntls_key = \"" + key + "\"\n");
    EXPECT_NE(gate.Log().find("on https://127.0.0.1:"), std::string::npos) << gate.Log();
    httplib::SSLClient client("127.0.0.1", port);
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    httplib::Result r = client.Get("/api/v1/status");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"name\":\"press1\""), std::string::npos);
    httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
    // 513 = 0x0201, landing little-endian as bytes 1, 2.
    r = client.Put((kGates + "MW00040").c_str(), auth, R"({"v":513})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(sim.sim.Peek(kMarker + 40, 2), (ps4sim::Bytes{1, 2}));
    // Plain HTTP on the TLS port gets no answer of HTTP.
    Raw raw(port);
    raw.Send("GET /api/v1/status HTTP/1.1\r\n\r\n");
    // Plain text on the TLS port must not yield an HTTP 200 answer.
    EXPECT_EQ(raw.Read(3000).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(GateHttp, ATokenOrCertificateThatCannotBeHadEndsTheStartWithExit2) {
    // A token file of blank lines, so its first line holds no token.
    std::ofstream(files.dir + "/empty") << "\n  \n";
    const std::string controller = OneController(sim.sim.DriverName());
    struct Case {
        const char *what;
        std::string http;
        const char *says;
    };
    const Case cases[] = {
        {"a missing token file", "token_file = \"" + files.dir + "/none\"", "No such file or directory"},
        {"an empty token file", "token_file = \"" + files.dir + "/empty\"", "its first line holds no token"},
        {"a token file that is a directory", "token_file = \"" + files.dir + "\"", "token_file"},
        {"a missing certificate", "tls_cert = \"" + files.dir + "/none.pem\"\ntls_key = \"" + files.dir + "/k.pem\"",
         "tls_cert"},
        {"a certificate without its key", "tls_cert = \"" + files.dir + "/none.pem\"", "go together"},
        {"a listen address that is no address", "listen = \"127.0.0.1\"", "listen must be"},
    };
    // A separate Gate per case: Start must fail with exit code 2 and a log naming the problem, and
    // since the fixture never started, TearDown checks nothing.
    for (const Case &c : cases) {
        Gate g;
        EXPECT_FALSE(g.Start("[http]\n" + c.http + "\n" + controller)) << c.what;
        EXPECT_EQ(g.exitCode, 2) << c.what << "\n" << g.Log();
        EXPECT_NE(g.Log().find(c.says), std::string::npos) << c.what << "\n" << g.Log();
    }
}

// Clients that hold the server up as long as they can; these depend on how
// fast things happen (label timing).
class GateHttpTiming : public GateHttp {};

TEST_F(GateHttpTiming, TricklingClientsAreClosedAndTheOthersServed) {
    // Two workers, a queue of four and a one-second request timeout.
    Start("workers = 2\nqueue = 4\nrequest_timeout_ms = 1000\n");
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"good\"")) << gate.Log();
    // Two clients hold both workers: one byte of a request every 200 ms,
    // and one that connects and says nothing.
    Raw trickle(port);
    Raw silent(port);
    std::atomic<bool> stop{false};
    // The request is 40 bytes; one every 200 ms would take 8 s, far past the 1 s timeout. The
    // thread ends when a send fails after the server closes.
    std::thread trickler([&] {
        const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";
        for (size_t i = 0; i < request.size() && !stop; ++i) {
            if (!trickle.Send(request.substr(i, 1))) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    // Must be served once the timeout has freed a worker, well under 4 s.
    const Answer a = Send(port, "GET", "/api/v1/status");
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(waited, 4.0) << "served once a trickler's request timeout ended it";
    EXPECT_TRUE(gate.WaitFor(1, 0, {0}, 2)) << "the Modbus front serves meanwhile";
    trickle.Read(3000);
    // Reading until close shows the server ended both stalled connections.
    EXPECT_TRUE(trickle.Closed()) << "a trickling client is closed after request_timeout_ms";
    silent.Read(3000);
    EXPECT_TRUE(silent.Closed()) << "a silent client is closed after request_timeout_ms";
    stop = true;
    trickler.join();
    const std::string metrics = Send(port, "GET", "/metrics").body;
    // Both stalled connections count as dropped.
    EXPECT_GE(Sample(metrics, "huxgate_http_connections_dropped_total"), 2) << metrics;
}

TEST_F(GateHttpTiming, ConnectionsBeyondTheWorkersAndTheQueueAreAnswered503AtOnce) {
    // One worker and no queue: a second concurrent connection cannot wait.
    Start("workers = 1\nqueue = 0\n");
    ASSERT_TRUE(WaitFor(kGates + "MW00040", 200, "\"q\":\"good\"")) << gate.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the worker done with that client
    Raw holder(port); // holds the only worker until its request timeout (5 s)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // With the only worker held, this connection must get 503 "busy" within a second.
    Raw refused(port);
    refused.Send("GET /api/v1/status HTTP/1.1\r\n\r\n");
    const auto start = Clock::now();
    const std::string answer = refused.Read(3000);
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("busy"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    // The held connection is still served once it sends a request.
    holder.Send("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(holder.Read(3000)), 200) << "the one being served is served";
    // A scrape once the worker is free again (until then it may be refused too).
    double refusals = -1;
    // Up to 100 tries 50 ms apart, since a scrape is itself refused while the worker is busy.
    for (int i = 0; i < 100 && refusals < 0; ++i) {
        const Answer metrics = Send(port, "GET", "/metrics");
        if (metrics.status == 200) {
            refusals = Sample(metrics.body, "huxgate_http_connections_refused_total");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_GE(refusals, 1);
}

} // namespace
