/*
 * Runs the HTTP front. Load reads the token and builds the TLS context and resolves the listen
 * address; Prepare binds one Server per resolved endpoint, all sharing one worker Pool; Start
 * builds the Api and Metrics from the core, installs the routes and starts a listening thread per
 * server; Stop ends them. The routes serve the embedded status page, its assets and the metrics
 * directly and pass everything else to Api::Handle. When the decision is a read or write for a
 * line, the handler submits it to the core's line, blocks on a Waiter until the line's callback
 * fires, and turns the outcome into the answer with Api::Finish.
 */
#include "hostapp/huxgate/http/http_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/http/http_api.h"
#include "hostapp/huxgate/http/http_assets.h"
#include "hostapp/huxgate/http/http_metrics.h"
#include "hostapp/huxgate/http/http_server.h"

#ifndef HUXGATE_VERSION
#define HUXGATE_VERSION "unknown"
#endif

namespace hg::http {

namespace {

// The numeric host of an endpoint, as the HTTP library binds it.
std::string NumericHost(const Endpoint &e) {
    // Sized for the longest IPv6 text and zero-filled, so a failed inet_ntop leaves an empty
    // string.
    char text[INET6_ADDRSTRLEN] = {};
    if (e.addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&e.addr)->sin_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&e.addr)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string UrlHost(const Endpoint &e) {
    const std::string host = NumericHost(e);
    return e.addr.ss_family == AF_INET6 ? "[" + host + "]" : host;
}

// Takes the earliest queued OpenSSL error and then empties the queue, so the next failure reports
// its own cause rather than a leftover.
std::string OpenSslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The outcome of a line's job, waited for by the handler that queued it.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    // `done` lets Wait tell a real Set from a wakeup and also covers a Set that lands before Wait
    // starts; `outcome` stays kStopped until Set runs.
    bool done = false;
    WriteOutcome outcome = WriteOutcome::kStopped;
    std::vector<uint8_t> bytes;

    void Set(WriteOutcome o, const std::vector<uint8_t> &b) {
        {
            std::lock_guard<std::mutex> lock(mu);
            outcome = o;
            bytes = b;
            done = true;
        }
        cv.notify_all();
    }
    // False when the front stops first.
    bool Wait(const std::atomic<bool> &stopping) {
        // Nothing notifies the condition variable on stop, so `stopping` is polled every 100 ms. A
        // handler that gives up leaves the Waiter alive through the shared_ptr the line's callback
        // holds, so a late Set still writes to live memory.
        std::unique_lock<std::mutex> lock(mu);
        while (!done) {
            if (stopping) {
                return false;
            }
            cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }
};

void Json(httplib::Response &res, int status, const std::string &body) {
    res.status = status;
    res.set_content(body, "application/json");
}

} // namespace

struct HttpFront::Listener {
    std::unique_ptr<Server> server;
    std::string url;
    std::thread thread;
};

HttpFront::HttpFront() = default;

// The servers were built with tls_, so they are stopped and their threads joined before the
// context is freed.
HttpFront::~HttpFront() {
    Stop();
    if (tls_ != nullptr) {
        SSL_CTX_free(tls_);
    }
}

bool HttpFront::Wanted(const Config &) const {
    return settings_.present;
}

bool HttpFront::Load(const std::string &source, std::string *error) {
    const auto at = [&source](int line) { return source + ":" + std::to_string(line) + ": "; };
    if (!settings_.tokenFile.empty()) {
        struct stat st {};
        // A missing path, or one that is not a regular file, is reported before opening; a
        // directory reads "not a file" rather than an errno text.
        if (stat(settings_.tokenFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = at(settings_.tokenFileLine) + "token_file '" + settings_.tokenFile +
                     "': " + (errno != 0 && !S_ISDIR(st.st_mode) ? std::strerror(errno) : "not a file");
            return false;
        }
        std::ifstream in(settings_.tokenFile, std::ios::binary);
        std::string line;
        if (!in) {
            *error = at(settings_.tokenFileLine) + "token_file '" + settings_.tokenFile + "': " + std::strerror(errno);
            return false;
        }
        // Only the first line counts; anything after it is ignored.
        std::getline(in, line);
        const size_t first = line.find_first_not_of(" \t\r");
        const size_t last = line.find_last_not_of(" \t\r");
        // Spaces, tabs and CR are trimmed from both ends, e.g. "  abc\r" gives "abc" (first 2,
        // last 4, length 3).
        token_ = first == std::string::npos ? "" : line.substr(first, last - first + 1);
        if (token_.empty()) {
            *error = at(settings_.tokenFileLine) + "token_file '" + settings_.tokenFile +
                     "': its first line holds no token";
            return false;
        }
    }
    if (!settings_.tlsCert.empty()) {
        // TLS below 1.2 is refused; any failure while building the context is reported at
        // tls_cert's line.
        tls_ = SSL_CTX_new(TLS_server_method());
        if (tls_ == nullptr || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1) {
            *error = at(settings_.tlsLine) + "TLS: " + OpenSslError();
            return false;
        }
        if (SSL_CTX_use_certificate_chain_file(tls_, settings_.tlsCert.c_str()) != 1) {
            *error = at(settings_.tlsLine) + "tls_cert '" + settings_.tlsCert + "': " + OpenSslError();
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(tls_, settings_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
            *error = at(settings_.tlsLine) + "tls_key '" + settings_.tlsKey + "': " + OpenSslError();
            return false;
        }
        // Refuses a key that does not match the certificate's public key.
        if (SSL_CTX_check_private_key(tls_) != 1) {
            *error = at(settings_.tlsLine) + "tls_key '" + settings_.tlsKey + "' does not belong to tls_cert '" +
                     settings_.tlsCert + "'";
            return false;
        }
    }
    const HostPort hp{settings_.host, settings_.port};
    std::string why;
    // Cleared first, so a repeated Load does not add to the endpoints of an earlier one.
    endpoints_.clear();
    if (!hg::Resolve(hp, true, &endpoints_, &why)) {
        *error = (settings_.listenLine > 0 ? at(settings_.listenLine) : source + ": [http] ") + "listen '" +
                 hp.Text() + "': " + why;
        return false;
    }
    return true;
}

void HttpFront::PrintPlan(const Config &config) const {
    const HostPort listen{settings_.host, settings_.port};
    std::printf("http: listen %s%s, %d workers, %d waiting at most, request timeout %d ms, idle timeout %d s, %s\n",
                listen.Text().c_str(), settings_.tlsCert.empty() ? "" : " (TLS)", settings_.workers, settings_.queue,
                settings_.requestTimeoutMs, settings_.idleTimeoutS,
                config.readOnly              ? "read only"
                : settings_.tokenFile.empty() ? "no writes (no token_file)"
                                              : ("writes with the token of " + settings_.tokenFile).c_str());
}

bool HttpFront::Prepare(const Config &, std::string *error) {
    // Cleared so that servers prepared after an earlier Stop do not start out stopping.
    stopping_ = false;
    int port = settings_.port;
    for (const Endpoint &e : endpoints_) {
        auto listener = std::make_unique<Listener>();
        Limits limits;
        limits.requestTimeoutMs = settings_.requestTimeoutMs;
        limits.idleTimeoutS = settings_.idleTimeoutS;
        ConnectionEvents events;
        events.busy = [this](int delta) {
            if (metrics_) {
                metrics_->Busy(delta);
            }
        };
        events.refused = [this] {
            if (metrics_) {
                metrics_->Refused();
            }
        };
        events.dropped = [this] {
            if (metrics_) {
                metrics_->Dropped();
            }
        };
        // One pool serves every listener; it is made once and kept across later calls.
        if (!pool_) {
            pool_ = std::make_unique<Pool>(settings_.workers, settings_.queue);
        }
        listener->server = std::make_unique<Server>(*pool_, tls_, limits, stopping_, std::move(events));
        const std::string host = NumericHost(e);
        // Cleared so that a bind failure that sets no errno reports "bind failed" instead of a
        // stale error.
        errno = 0;
        if (port == 0) {
            port = listener->server->bind_to_any_port(host);
        } else if (!listener->server->bind_to_port(host, port)) {
            port = -1;
        }
        if (port < 0) {
            const int saved = errno;
            *error = "http: cannot listen on " + UrlHost(e) + ":" + std::to_string(settings_.port) + ": " +
                     (saved != 0 ? std::strerror(saved) : "bind failed");
            return false;
        }
        // Uses the port actually bound, not the configured 0.
        listener->url = std::string(tls_ != nullptr ? "https://" : "http://") + UrlHost(e) + ":" + std::to_string(port) + "/";
        listeners_.push_back(std::move(listener));
    }
    return true;
}

void HttpFront::Route(Server &server) {
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        Server::HeadersRead();
        // A body nobody reads ends the connection after the answer.
        const bool body = req.has_header("Content-Length") ? req.get_header_value("Content-Length") != "0"
                                                           : req.has_header("Transfer-Encoding");
        // A PUT with a target of up to 512 bytes goes on to the PUT route, which reads its body; a
        // longer one falls to the 414 below without its body being read.
        if (req.method == "PUT" && req.target.size() <= 512) {
            return httplib::Server::HandlerResponse::Unhandled; // read whole by the PUT route
        }
        // Any other request's body is never read, so the connection cannot be reused after the
        // answer.
        if (body) {
            Server::CloseAfterAnswer();
        }
        const bool get = req.method == "GET" || req.method == "HEAD";
        // Assets are matched on the path without its query; the Api gets the whole target.
        const std::string path = req.target.substr(0, req.target.find('?'));
        const auto asset = [&](const char *data, size_t size, const char *type) {
            res.status = 200;
            res.set_content(data, size, type);
        };
        if (get && path == "/") {
            // sizeof minus one drops the terminating NUL of the embedded array.
            asset(assets::kStatusHtml, sizeof assets::kStatusHtml - 1, "text/html; charset=utf-8");
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                           "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        } else if (get && path == "/status.css") {
            asset(assets::kStatusCss, sizeof assets::kStatusCss - 1, "text/css; charset=utf-8");
        } else if (get && path == "/status.js") {
            asset(assets::kStatusJs, sizeof assets::kStatusJs - 1, "text/javascript; charset=utf-8");
        } else if (get && path == "/metrics") {
            res.status = 200;
            // metrics_ is set in Start before any listener runs.
            res.set_content(metrics_->Scrape(NowMs()), "text/plain; version=0.0.4; charset=utf-8");
        } else if (req.method == "PUT") {
            Json(res, 414, ErrorJson("the path is too long"));
        } else {
            // The body is left empty: only the PUT route hands one on.
            ApiRequest request{req.method, req.target, req.get_header_value("Authorization"), ""};
            const Decision d = api_->Handle(request, NowMs(), WallMs());
            // A fresh read holds this worker until the line answers or the front stops.
            if (d.kind == Decision::kRead) {
                auto waiter = std::make_shared<Waiter>();
                const Line::Queued q = core_->LineOf(d.controller)
                                           .SubmitRead(d.readOffset, d.readBytes, NowMs(),
                                                       [waiter](WriteOutcome o, const std::vector<uint8_t> &bytes) {
                                                           waiter->Set(o, bytes);
                                                       });
                // Not queued, or stopped while waiting: 503 with Retry-After. Only kFull reads
                // "busy"; every other failure reads "stopping".
                if (q != Line::Queued::kYes || !waiter->Wait(stopping_)) {
                    res.set_header("Retry-After", "1");
                    Json(res, 503, ErrorJson(q == Line::Queued::kFull ? "busy: the line's queue is full"
                                                                      : "the gateway is stopping"));
                } else {
                    const Decision r = api_->Finish(d, waiter->outcome, waiter->bytes, WallMs());
                    Json(res, r.status, r.body);
                }
            } else {
                Json(res, d.status, d.body);
            }
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Put(".*", [this](const httplib::Request &req, httplib::Response &res) {
        ApiRequest request{req.method, req.target, req.get_header_value("Authorization"), req.body};
        const Decision d = api_->Handle(request, NowMs(), WallMs());
        // Refusals and errors from Handle are answered as they are; only a kWrite goes to the
        // line.
        if (d.kind != Decision::kWrite) {
            Json(res, d.status, d.body);
            return;
        }
        auto waiter = std::make_shared<Waiter>();
        // The write callback carries no bytes, so the Waiter gets an empty vector.
        const Line::Queued q = core_->LineOf(d.controller).Submit(d.writes, NowMs(), [waiter](WriteOutcome o) {
            waiter->Set(o, {});
        });
        if (q != Line::Queued::kYes || !waiter->Wait(stopping_)) {
            res.set_header("Retry-After", "1");
            Json(res, 503,
                 ErrorJson(q == Line::Queued::kFull ? "busy: the line's queue is full; nothing was written"
                                                    : "the gateway is stopping"));
            return;
        }
        // A write that is not confirmed is logged with the client's address, the gate and the
        // controller's name; Finish still builds the answer from the outcome.
        if (waiter->outcome != WriteOutcome::kConfirmed) {
            Log(Level::Warning, "http: " + req.remote_addr + ": write of " + d.gate + " of " +
                                    core_->GetConfig().controllers[d.controller].name + ": " +
                                    WriteOutcomeName(waiter->outcome));
        }
        const Decision r = api_->Finish(d, waiter->outcome, {}, WallMs());
        Json(res, r.status, r.body);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        // The library answers an oversized request with 400; the Server flags refine it to 431 for
        // line and headers, or 413 for the body.
        if (res.status == 400 && Server::HeadersTooLarge()) {
            res.status = 431;
        } else if (res.status == 400 && Server::BodyTooLarge()) {
            res.status = 413;
        }
        // An answer that already has a body, such as a route's own JSON, is kept as it is.
        if (res.body.empty()) {
            // The library's own refusal of a request it could not read whole:
            // what follows on the connection cannot be trusted.
            Server::CloseAfterAnswer();
            res.set_content(ErrorJson(res.status == 431   ? "the request's line and headers are too large"
                                      : res.status == 413 ? "the body is too large"
                                      : res.status == 414 ? "the path is too long"
                                      : res.status == 404 ? "no such path"
                                      : res.status == 400 ? "a malformed request"
                                                          : "status " + std::to_string(res.status)),
                            "application/json");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // A body announced past the limit is refused before the client sends it.
    server.set_expect_100_continue_handler([](const httplib::Request &req, httplib::Response &res) {
        const std::string length = req.get_header_value("Content-Length");
        // At most 9 digits, so strtoul cannot overflow; e.g. a 10-digit "1000000000" counts as not
        // a number and is refused.
        const bool number = !length.empty() && length.size() <= 9 &&
                            length.find_first_not_of("0123456789") == std::string::npos;
        // An absent Content-Length passes with 100; a non-numeric one, or one above
        // Limits::kBodyBytes, gets 413 and the connection closes.
        if (!length.empty() && (!number || std::strtoul(length.c_str(), nullptr, 10) > Limits::kBodyBytes)) {
            Server::CloseAfterAnswer();
            Json(res, 413, ErrorJson("the body is too large"));
            return 413;
        }
        return 100;
    });
    server.set_post_routing_handler([this](const httplib::Request &, httplib::Response &res) {
        Server::AnswerStarts();
        // Every answer, assets and errors included, gets these headers and is counted by status.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        if (metrics_) {
            metrics_->Answered(res.status);
        }
    });
}

// Must follow Prepare: it uses pool_ and the bound listeners. The caches and stats are taken in
// controller order, the order Api expects.
void HttpFront::Start(Core &core) {
    core_ = &core;
    std::vector<const MarkerCache *> caches;
    std::vector<const LineStats *> stats;
    for (size_t i = 0; i < core.Size(); ++i) {
        caches.push_back(&core.Cache(i));
        stats.push_back(&core.Stats(i));
    }
    api_ = std::make_unique<Api>(core.GetConfig(), caches, stats, token_, HUXGATE_VERSION, WallMs());
    metrics_ = std::make_unique<Metrics>(core.GetConfig(), *api_, stats, &core.Counters(), HUXGATE_VERSION);
    std::string urls;
    for (auto &l : listeners_) {
        Route(*l->server);
        urls += (urls.empty() ? "" : ", ") + l->url;
    }
    // The pool runs before any listener accepts, so the first connection has workers.
    pool_->Run();
    for (auto &l : listeners_) {
        Server *server = l->server.get();
        l->thread = std::thread([server] { server->listen_after_bind(); });
        // stop() acts only on a server that runs.
        for (int i = 0; i < 1000 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Log(Level::Info, "status page, REST API and metrics on " + urls +
                         (core.GetConfig().readOnly ? " (read only)"
                          : token_.empty()          ? " (no writes: no token_file)"
                                                    : ""));
}

void HttpFront::Stop() {
    // Set first, so handlers blocked in Wait give up within 100 ms and answer 503 while the
    // servers shut down.
    stopping_ = true;
    for (auto &l : listeners_) {
        if (l->server) {
            l->server->stop();
        }
        if (l->thread.joinable()) {
            l->thread.join();
        }
    }
    // The pool is shut down only after every listener thread has been joined.
    if (pool_) {
        pool_->Shutdown();
    }
}

} // namespace hg::http
