// The HTTP server under the front: cpp-httplib parses requests and routes
// them, on connections this file keeps within bounds. A fixed pool of
// workers serves connections, each one at a time, with a bounded queue of
// accepted connections in front of it (beyond it: 503 at once). Every
// connection is read and written through a stream of our own, which gives
// each request a byte budget (request line, headers and body) and a
// deadline from its first byte, bounds the answer's writing the same way,
// closes a connection idle between requests, and gives the worker up at
// once when another connection waits. TLS, when configured, is OpenSSL on
// that same stream.
#ifndef HUXGATE_HTTP_SERVER_H
#define HUXGATE_HTTP_SERVER_H

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using SSL_CTX = struct ssl_ctx_st;

namespace hg::http {

struct Limits {
    // Request line and headers, and the body, of one request at most.
    static constexpr size_t kHeaderBytes = 8192;
    static constexpr size_t kBodyBytes = 4096;
    // Requests on one connection before it is closed.
    static constexpr int kRequestsPerConnection = 100;
    int requestTimeoutMs = 5000;
    int idleTimeoutS = 5;
};

// What a connection's worker learns as it goes, for the metrics.
struct ConnectionEvents {
    std::function<void(int delta)> busy;
    std::function<void()> refused;
    std::function<void()> dropped;
};

// A fixed set of workers and a bounded queue of connections waiting for one.
class Pool {
  public:
    // No worker runs before Run.
    Pool(int workers, int queue);
    ~Pool();
    void Run();
    // Queues a connection's task; false when every worker is busy and the
    // queue is full (the task is not taken).
    bool Offer(std::function<void()> task);
    // Connections waiting for a worker.
    size_t Waiting() const;
    // Ends the workers once their connections close; tasks still queued run
    // as refusals.
    void Shutdown();

  private:
    void Work();
    const int workers_;
    const size_t queue_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0; // workers waiting for a task
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One listening socket of cpp-httplib's server, its connections served
// through the pool within the limits.
class Server : public httplib::Server {
  public:
    // `tls`: the context of every TLS connection (null: plain HTTP).
    Server(Pool &pool, SSL_CTX *tls, const Limits &limits, const std::atomic<bool> &stopping,
           ConnectionEvents events);
    ~Server() override;

    // For a handler: the connection of the request it handles closes after
    // the answer (the request's body was left unread).
    static void CloseAfterAnswer();
    // For the post-routing handler: the answer's writing starts now, with a
    // deadline of its own.
    static void AnswerStarts();
    // For the pre-routing handler: the request's line and headers are in.
    static void HeadersRead();
    // For the error handler: whether the request broke its byte budget or
    // its time, in its line and headers (431) or in its body (413).
    static bool HeadersTooLarge();
    static bool BodyTooLarge();

  private:
    bool process_and_close_socket(socket_t sock) override;
    void Refuse(socket_t sock);

    Pool &pool_;
    SSL_CTX *tls_;
    Limits limits_;
    const std::atomic<bool> &stopping_;
    ConnectionEvents events_;
};

// The pool behind every listening socket's server.
class PoolQueue : public httplib::TaskQueue {
  public:
    explicit PoolQueue(Pool &pool) : pool_(pool) {}
    void enqueue(std::function<void()> fn) override;
    void shutdown() override {}

  private:
    Pool &pool_;
};

} // namespace hg::http

#endif // HUXGATE_HTTP_SERVER_H
