#include "hostapp/huxgate/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace hg::http {

namespace {

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often a waiting worker looks whether the server stops.
constexpr int kSliceMs = 100;
// An open connection idle this long between requests gives its worker to a
// connection that waits. Not at once: a client sending its next request
// right away would find its connection closed under it.
constexpr int kGiveWayMs = 200;

// Set while a refused connection's task runs: it only answers 503 and closes.
thread_local bool t_refuse = false;

class Connection;
thread_local Connection *t_connection = nullptr;

std::string AddressText(const sockaddr_storage &addr, int *port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        *port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        *port = ntohs(in6->sin6_port);
    }
    return text;
}

// A connection as cpp-httplib reads and writes it: non-blocking, every wait
// bounded by the current deadline, every request by its byte budget.
class Connection : public httplib::Stream {
  public:
    Connection(int fd, SSL_CTX *tls, const std::atomic<bool> &stopping) : fd_(fd), stopping_(stopping) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // An answer goes out as its headers and then its body: without this
        // the body waits for the client's delayed acknowledgement.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
                broken_ = true;
            }
        }
    }
    ~Connection() override {
        if (ssl_ != nullptr) {
            if (handshaken_ && !broken_) {
                SSL_shutdown(ssl_); // one close_notify, not waited for
            }
            SSL_free(ssl_);
        }
        if (wrote_ && (overrun_ || closeAfter_) && !broken_) {
            Linger();
        }
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The TLS handshake, within the deadline; true at once without TLS.
    bool Handshake(int timeoutMs) {
        deadline_ = Now() + timeoutMs;
        if (broken_ || ssl_ == nullptr) {
            return !broken_;
        }
        for (;;) {
            ERR_clear_error();
            const int r = SSL_accept(ssl_);
            if (r == 1) {
                handshaken_ = true;
                return true;
            }
            if (!WaitFor(SSL_get_error(ssl_, r))) {
                broken_ = true;
                return false;
            }
        }
    }

    // Waits for the next request's first byte: up to `timeoutMs`, while the
    // server runs and, once `giveWay` says another connection waits, not at
    // all. False: close the connection.
    bool AwaitRequest(int timeoutMs, const std::function<bool()> &giveWay) {
        const int64_t end = Now() + timeoutMs;
        if (!Flush()) {
            return false;
        }
        for (;;) {
            if (bufferAt_ < bufferEnd_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) {
                return true;
            }
            if (stopping_ || giveWay()) {
                return false;
            }
            const int64_t left = end - Now();
            if (left <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
            if (r > 0) {
                return (p.revents & (POLLIN | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    // A new request: its budget and its deadline.
    void BeginRequest(int timeoutMs, size_t budget) {
        deadline_ = Now() + timeoutMs;
        budget_ = budget;
        timeoutMs_ = timeoutMs;
        closeAfter_ = false;
        headersRead_ = false;
    }
    void HeadersRead() { headersRead_ = true; }
    bool HeadersWereRead() const { return headersRead_; }
    // The answer is being written: a deadline of its own.
    void BeginAnswer() { deadline_ = Now() + timeoutMs_; }
    void CloseAfter() { closeAfter_ = true; }

    bool Broken() const { return broken_ || overrun_; }
    bool Overrun() const { return overrun_; }
    bool CloseAfterThis() const { return closeAfter_; }

    bool is_readable() const override {
        return bufferAt_ < bufferEnd_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
    }
    bool is_writable() const override { return !broken_; }

    ssize_t read(char *ptr, size_t size) override {
        if (broken_) {
            return -1;
        }
        if (budget_ == 0) {
            overrun_ = true;
            return -1;
        }
        if (bufferAt_ == bufferEnd_ && !Fill()) {
            return eof_ ? 0 : -1;
        }
        const size_t n = std::min({size, bufferEnd_ - bufferAt_, budget_});
        std::memcpy(ptr, buffer_ + bufferAt_, n);
        bufferAt_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    // Answers are gathered and sent whole (the headers and a small body in
    // one segment): when the gathered bytes pass kOutBytes, before the next
    // read, and when the request is done (Flush).
    ssize_t write(const char *ptr, size_t size) override {
        if (broken_) {
            return -1;
        }
        if (out_.size() + size > kOutBytes && !Flush()) {
            return -1;
        }
        if (size > kOutBytes) {
            return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
        }
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    bool Flush() {
        const bool ok = out_.empty() || Send(out_.data(), out_.size());
        out_.clear();
        return ok;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        port = 0;
        ip = getpeername(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0 ? AddressText(addr, &port) : "";
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        port = 0;
        ip = getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0 ? AddressText(addr, &port) : "";
    }
    socket_t socket() const override { return fd_; }

  private:
    static constexpr size_t kOutBytes = 16384;

    bool Send(const char *ptr, size_t size) {
        size_t done = 0;
        while (done < size && !broken_) {
            ssize_t n = 0;
            if (ssl_ != nullptr) {
                ERR_clear_error();
                const int r = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
                if (r > 0) {
                    n = r;
                } else if (!WaitFor(SSL_get_error(ssl_, r))) {
                    broken_ = true;
                }
            } else {
                n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
                if (n < 0) {
                    n = 0;
                    if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !Wait(POLLOUT)) {
                        broken_ = true;
                    }
                }
            }
            done += static_cast<size_t>(n);
        }
        wrote_ = wrote_ || done > 0;
        return !broken_;
    }

    // After an answer to a request that was not read whole (too large, say):
    // the end of the answer is sent, and what the client still sends is read
    // away for a moment, so that closing does not reset the connection
    // before the client has the answer.
    void Linger() {
        shutdown(fd_, SHUT_WR);
        const int64_t end = Now() + 250;
        size_t drained = 0;
        char sink[4096];
        while (drained < 65536 && !stopping_) {
            const int64_t left = end - Now();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            const ssize_t n = recv(fd_, sink, sizeof sink, 0);
            if (n <= 0) {
                break;
            }
            drained += static_cast<size_t>(n);
        }
    }

    // Waits until the socket is ready for `events`, within the deadline and
    // while the server runs; false (the connection is done for) otherwise.
    bool Wait(short events) {
        for (;;) {
            if (stopping_) {
                return false;
            }
            const int64_t left = deadline_ - Now();
            if (left <= 0) {
                overrun_ = true; // past its time: as bad as past its size
                return false;
            }
            pollfd p{fd_, events, 0};
            const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
            if (r > 0) {
                return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & events) != 0;
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }
    bool WaitFor(int sslError) {
        if (sslError == SSL_ERROR_WANT_READ) {
            return Wait(POLLIN);
        }
        if (sslError == SSL_ERROR_WANT_WRITE) {
            return Wait(POLLOUT);
        }
        return false;
    }

    bool Fill() {
        if (!Flush()) {
            return false;
        }
        bufferAt_ = bufferEnd_ = 0;
        for (;;) {
            if (ssl_ != nullptr) {
                ERR_clear_error();
                const int r = SSL_read(ssl_, buffer_, sizeof buffer_);
                if (r > 0) {
                    bufferEnd_ = static_cast<size_t>(r);
                    return true;
                }
                const int error = SSL_get_error(ssl_, r);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    eof_ = true;
                    return false;
                }
                if (!WaitFor(error)) {
                    broken_ = true;
                    return false;
                }
                continue;
            }
            const ssize_t n = recv(fd_, buffer_, sizeof buffer_, 0);
            if (n > 0) {
                bufferEnd_ = static_cast<size_t>(n);
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !Wait(POLLIN)) {
                broken_ = true;
                return false;
            }
        }
    }

    int fd_;
    SSL *ssl_ = nullptr;
    bool handshaken_ = false;
    const std::atomic<bool> &stopping_;
    char buffer_[4096];
    std::string out_;
    size_t bufferAt_ = 0;
    size_t bufferEnd_ = 0;
    size_t budget_ = 0;
    int64_t deadline_ = 0;
    int timeoutMs_ = 0;
    bool eof_ = false;
    bool broken_ = false;
    bool overrun_ = false;
    bool closeAfter_ = false;
    bool wrote_ = false;
    bool headersRead_ = false;
};

} // namespace

Pool::Pool(int workers, int queue) : workers_(workers), queue_(static_cast<size_t>(queue)) {}

void Pool::Run() {
    for (int i = 0; i < workers_; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

Pool::~Pool() {
    Shutdown();
}

bool Pool::Offer(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    // A worker free to take it counts as room in the queue.
    if (stop_ || tasks_.size() >= queue_ + idle_) {
        return false;
    }
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return true;
}

size_t Pool::Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.size() > idle_ ? tasks_.size() - idle_ : 0;
}

void Pool::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void Pool::Work() {
    for (;;) {
        std::function<void()> task;
        bool refuse = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            ++idle_;
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            refuse = stop_;
        }
        t_refuse = refuse;
        task();
        t_refuse = false;
    }
}

void PoolQueue::enqueue(std::function<void()> fn) {
    if (!pool_.Offer(fn)) {
        // Served at once, here, as a refusal: it answers 503 and closes
        // without waiting for the client.
        t_refuse = true;
        fn();
        t_refuse = false;
    }
}

Server::Server(Pool &pool, SSL_CTX *tls, const Limits &limits, const std::atomic<bool> &stopping,
               ConnectionEvents events)
    : pool_(pool), tls_(tls), limits_(limits), stopping_(stopping), events_(std::move(events)) {
    new_task_queue = [this] { return new PoolQueue(pool_); };
    set_payload_max_length(Limits::kBodyBytes);
    set_keep_alive_max_count(Limits::kRequestsPerConnection);
    set_keep_alive_timeout(limits.idleTimeoutS);
}

Server::~Server() = default;

void Server::CloseAfterAnswer() {
    if (t_connection != nullptr) {
        t_connection->CloseAfter();
    }
}

void Server::AnswerStarts() {
    if (t_connection != nullptr) {
        t_connection->BeginAnswer();
    }
}

void Server::HeadersRead() {
    if (t_connection != nullptr) {
        t_connection->HeadersRead();
    }
}

bool Server::HeadersTooLarge() {
    return t_connection != nullptr && t_connection->Overrun() && !t_connection->HeadersWereRead();
}

bool Server::BodyTooLarge() {
    return t_connection != nullptr && t_connection->Overrun() && t_connection->HeadersWereRead();
}

void Server::Refuse(socket_t sock) {
    if (events_.refused) {
        events_.refused();
    }
    if (tls_ == nullptr) {
        static const char kBody[] = "{\"error\":\"busy: every worker is serving a connection and the queue is full\"}";
        const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(sizeof kBody - 1) +
                                   "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + kBody;
        // Whatever the socket takes now; nothing is waited for.
        (void)!send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(sock, SHUT_WR);
        // What the client sent so far is read away, so that closing does
        // not reset the connection before the answer arrives.
        char sink[4096];
        for (int i = 0; i < 4 && recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

bool Server::process_and_close_socket(socket_t sock) {
    if (t_refuse) {
        Refuse(sock);
        return false;
    }
    if (events_.busy) {
        events_.busy(1);
    }
    bool dropped = false;
    {
        Connection connection(sock, tls_, stopping_);
        if (connection.Handshake(limits_.requestTimeoutMs)) {
            for (int served = 0; served < Limits::kRequestsPerConnection; ++served) {
                // The first request must come within the request timeout;
                // later ones within the idle timeout, and a connection idle
                // for kGiveWayMs makes room for one that waits.
                const bool first = served == 0;
                const int waitMs = first ? limits_.requestTimeoutMs : limits_.idleTimeoutS * 1000;
                const int64_t idleSince = Now();
                const auto giveWay = [&] {
                    return !first && Now() - idleSince >= kGiveWayMs && pool_.Waiting() > 0;
                };
                if (!connection.AwaitRequest(waitMs, giveWay)) {
                    dropped = first && !stopping_;
                    break;
                }
                connection.BeginRequest(limits_.requestTimeoutMs, Limits::kHeaderBytes + Limits::kBodyBytes);
                bool closed = false;
                t_connection = &connection;
                const bool last = served + 1 == Limits::kRequestsPerConnection || stopping_;
                const bool ok = process_request(connection, last, closed, nullptr) && connection.Flush();
                t_connection = nullptr;
                if (connection.Broken()) {
                    dropped = true;
                    break;
                }
                if (!ok || closed || connection.CloseAfterThis()) {
                    break;
                }
            }
        } else {
            dropped = !stopping_;
        }
    }
    if (dropped && events_.dropped) {
        events_.dropped();
    }
    if (events_.busy) {
        events_.busy(-1);
    }
    return true;
}

} // namespace hg::http
