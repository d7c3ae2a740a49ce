#include "hostapp/huxgate/modbus/modbus_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostapp/huxgate/core/log.h"
#include "hostapp/huxgate/modbus/mbap.h"

namespace hg::modbus {

namespace {

// The longest the loop sleeps: the stop flag is looked at this often.
constexpr int kTickMs = 200;
// Bytes a write's answer echoes from its request: function, address, value
// or quantity.
constexpr size_t kEchoBytes = 5;
// Requests taken from one connection before the loop turns to the others: a
// client that pipelines hundreds of requests waits its turn like the rest.
constexpr int kRequestsPerTurn = 8;
// Answers waiting for a client beyond which its requests are not taken: one
// that does not read costs the others no more work.
constexpr size_t kHighWaterBytes = 16384;
// The kernel's send buffer of a connection: answers are small, and what
// backs up should back up here, where it is seen, not in the kernel.
constexpr int kSendBufferBytes = 65536;

std::string Peer(int fd) {
    Endpoint e;
    e.length = sizeof e.addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&e.addr), &e.length) != 0) {
        return "?";
    }
    return e.Text();
}

void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

struct Server::Impl {
    struct Client {
        int fd = -1;
        std::string peer;
        int64_t lastMs = 0;          // the last request taken or answered
        int64_t partialSinceMs = -1; // the first byte of an unfinished request
        std::vector<uint8_t> in;     // request bytes not yet taken
        std::vector<uint8_t> out;    // answers from `sent` on not yet sent
        size_t sent = 0;
        int64_t stalledSinceMs = -1; // answers wait and the socket takes none
        bool eof = false;
        bool ready = false; // whole requests may wait in `in` for the next turn
        // A write with its controller: the answer waits, and so do the
        // requests behind it.
        bool busy = false;
        uint16_t transaction = 0;
        uint8_t unit = 0;
        uint8_t echo[kEchoBytes] = {};

        size_t Unsent() const { return out.size() - sent; }
    };
    struct Completion {
        uint64_t client;
        WriteOutcome outcome;
    };

    const ServerSettings &settings;
    const Tables *tables = nullptr;
    Core *core = nullptr;
    std::vector<int> listenFds;
    std::vector<Endpoint> bound;
    int wake[2] = {-1, -1};
    uint64_t nextId = 1;
    std::map<uint64_t, Client> clients;
    std::mutex doneMu;
    std::vector<Completion> done;
    // Requests by function code, answered and refused, told to the core's
    // counters now and then rather than one by one.
    uint64_t answered[256] = {};
    uint64_t refused[256] = {};

    explicit Impl(const ServerSettings &s) : settings(s) {}

    ~Impl() {
        for (auto &[id, client] : clients) {
            close(client.fd);
        }
        for (int fd : listenFds) {
            close(fd);
        }
        for (int fd : wake) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    const ServerSettings &Config() const { return settings; }

    bool ListenOn(const Endpoint &e, std::string *error) {
        const int fd = socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = "cannot listen on " + e.Text() + ": " + std::strerror(errno);
            return false;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (e.addr.ss_family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        if (bind(fd, reinterpret_cast<const sockaddr *>(&e.addr), e.length) != 0 || listen(fd, 64) != 0) {
            *error = "cannot listen on " + e.Text() + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        Endpoint actual;
        actual.length = sizeof actual.addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&actual.addr), &actual.length);
        listenFds.push_back(fd);
        bound.push_back(actual);
        return true;
    }

    void Accept(int listenFd) {
        for (;;) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return; // nothing more waiting, or the peer gave up already
            }
            const std::string peer = Peer(fd);
            const int max = Config().maxClients;
            if (static_cast<int>(clients.size()) >= max) {
                Log(Level::Warning, "client " + peer + " refused: " + std::to_string(max) + " clients already");
                close(fd);
                continue;
            }
            SetNoDelay(fd);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
            Client c;
            c.fd = fd;
            c.peer = peer;
            c.lastMs = NowMs();
            clients.emplace(nextId++, std::move(c));
            Log(Level::Debug, "client " + peer + " connected");
        }
    }

    void Drop(uint64_t id, const std::string &why) {
        auto it = clients.find(id);
        if (it == clients.end()) {
            return;
        }
        Log(Level::Debug, "client " + it->second.peer + " " + why);
        close(it->second.fd);
        clients.erase(it);
    }

    // Takes what the socket holds, up to the buffer's bound. False: drop.
    bool ReadFrom(Client &c) {
        while (c.in.size() < kReadBufferBytes) {
            uint8_t buffer[kReadBufferBytes];
            const ssize_t n = recv(c.fd, buffer, kReadBufferBytes - c.in.size(), 0);
            if (n > 0) {
                if (c.in.empty()) {
                    c.partialSinceMs = NowMs();
                }
                c.in.insert(c.in.end(), buffer, buffer + n);
                continue;
            }
            if (n == 0) {
                c.eof = true;
                return true;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        return true;
    }

    // Sends what the socket takes now. False: drop.
    bool Flush(Client &c) {
        bool progress = false;
        while (c.Unsent() > 0) {
            const ssize_t n = send(c.fd, c.out.data() + c.sent, c.Unsent(), MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
                progress = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            }
            return false;
        }
        if (c.Unsent() == 0) {
            c.stalledSinceMs = -1;
        } else if (progress || c.stalledSinceMs < 0) {
            c.stalledSinceMs = NowMs();
        }
        if (c.sent == c.out.size()) {
            c.out.clear();
            c.sent = 0;
        } else if (c.sent > kMaxUnsentBytes) {
            c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.sent));
            c.sent = 0;
        }
        return true;
    }

    // One whole request: its answer is queued, or its write handed over.
    void Take(uint64_t id, Client &c, const MbapFrame &f) {
        const int64_t now = NowMs();
        c.lastMs = now;
        const Decision d = tables->Handle(f.unit, f.pdu, f.pduBytes, now);
        (d.kind == Decision::kException ? refused : answered)[f.pdu[0]]++;
        switch (d.kind) {
        case Decision::kException:
            AppendException(&c.out, f.transaction, f.unit, f.pdu[0], d.exception);
            return;
        case Decision::kRead:
            AppendReadAnswer(&c.out, f.transaction, f.unit, d.function, d.values);
            return;
        case Decision::kWrite:
            break;
        }
        const auto queued = core->LineOf(static_cast<size_t>(d.controller))
                                .Submit(d.writes, now, [this, id](WriteOutcome outcome) { Complete(id, outcome); });
        if (queued == Line::Queued::kYes) {
            c.busy = true;
            c.transaction = f.transaction;
            c.unit = f.unit;
            std::copy(f.pdu, f.pdu + kEchoBytes, c.echo); // a write's PDU has at least 5 bytes
            return;
        }
        AppendException(&c.out, f.transaction, f.unit, f.pdu[0],
                        queued == Line::Queued::kFull ? kServerBusy : kTargetFailed);
    }

    // Takes every whole request in the buffer while no write is pending, and
    // sends the answers. False: drop, with the reason in `why`.
    bool Process(uint64_t id, Client &c, std::string *why) {
        size_t used = 0;
        int taken = 0;
        while (!c.busy && taken < kRequestsPerTurn && c.Unsent() < kHighWaterBytes) {
            MbapFrame f;
            const Cut cut = CutFrame(c.in.data() + used, c.in.size() - used, &f, why);
            if (cut == Cut::kBad) {
                *why = "closed: " + *why;
                return false;
            }
            if (cut == Cut::kNeedMore) {
                break;
            }
            Take(id, c, f);
            used += f.frameBytes;
            ++taken;
            if (c.Unsent() >= kMaxUnsentBytes && (!Flush(c) || c.Unsent() >= kMaxUnsentBytes)) {
                *why = "closed: " + std::to_string(c.Unsent()) + " bytes of answers unsent";
                return false;
            }
        }
        if (used > 0) {
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
            c.partialSinceMs = c.in.empty() ? -1 : NowMs();
        }
        c.ready = taken == kRequestsPerTurn && !c.busy && !c.in.empty();
        if (!Flush(c)) {
            *why = "disconnected";
            return false;
        }
        if (c.Unsent() >= kMaxUnsentBytes) {
            *why = "closed: " + std::to_string(c.Unsent()) + " bytes of answers unsent";
            return false;
        }
        if (c.eof) {
            *why = "disconnected"; // a pending write goes on; its answer has no one to go to
            return false;
        }
        return true;
    }

    // Called on a line's thread.
    void Complete(uint64_t id, WriteOutcome outcome) {
        {
            std::lock_guard<std::mutex> lock(doneMu);
            done.push_back({id, outcome});
        }
        const char byte = 1;
        (void)!write(wake[1], &byte, 1);
    }

    // Answers the writes the controllers have finished.
    void Finish() {
        char sink[64];
        while (read(wake[0], sink, sizeof sink) > 0) {
        }
        std::vector<Completion> list;
        {
            std::lock_guard<std::mutex> lock(doneMu);
            list.swap(done);
        }
        for (const Completion &f : list) {
            auto it = clients.find(f.client);
            if (it == clients.end()) {
                continue; // gone while its write ran
            }
            Client &c = it->second;
            c.busy = false;
            c.lastMs = NowMs();
            if (f.outcome == WriteOutcome::kConfirmed) {
                AppendAnswer(&c.out, c.transaction, c.unit, c.echo, kEchoBytes);
            } else {
                // A refusal by the driver is the server's own failure; every
                // other outcome means the controller did not confirm it.
                AppendException(&c.out, c.transaction, c.unit, c.echo[0],
                                f.outcome == WriteOutcome::kRefused ? kDeviceFailure : kTargetFailed);
            }
            std::string why;
            if (!Process(f.client, c, &why)) {
                Drop(f.client, why);
            }
        }
    }

    // One turn of the loop: what it polls, and whose requests wait.
    struct Turn {
        std::vector<pollfd> fds; // the listening sockets, the wake pipe, then the clients
        std::vector<uint64_t> ids;
        std::vector<uint64_t> ready;
        size_t fixed = 0; // pollfds before the clients'
    };

    // What to wait for: a connection is read while its buffer has room,
    // and written to while answers wait for it.
    void Watch(Turn *turn) const {
        turn->fds.clear();
        turn->ids.clear();
        turn->ready.clear();
        for (int fd : listenFds) {
            turn->fds.push_back({fd, POLLIN, 0});
        }
        turn->fds.push_back({wake[0], POLLIN, 0});
        turn->fixed = turn->fds.size();
        for (const auto &[id, c] : clients) {
            short events = 0;
            if (c.in.size() < kReadBufferBytes && !c.eof) {
                events |= POLLIN;
            }
            if (c.Unsent() > 0) {
                events |= POLLOUT;
            }
            turn->fds.push_back({c.fd, events, 0});
            turn->ids.push_back(id);
            if (c.ready) {
                turn->ready.push_back(id);
            }
        }
    }

    // What poll found: finished writes, connections ready, new clients.
    void React(const Turn &turn) {
        if (turn.fds[turn.fixed - 1].revents != 0) {
            Finish();
        }
        for (size_t i = turn.fixed; i < turn.fds.size(); ++i) {
            if (turn.fds[i].revents == 0) {
                continue;
            }
            const uint64_t id = turn.ids[i - turn.fixed];
            auto it = clients.find(id);
            if (it == clients.end()) {
                continue;
            }
            std::string why = "disconnected";
            bool keep = true;
            if ((turn.fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = ReadFrom(it->second);
            }
            if (keep) {
                keep = Process(id, it->second, &why);
            }
            if (!keep) {
                Drop(id, why);
            }
        }
        for (size_t i = 0; i + 1 < turn.fixed; ++i) {
            if (turn.fds[i].revents != 0) {
                Accept(turn.fds[i].fd);
            }
        }
    }

    // The requests left waiting in a buffer at the last turn.
    void ServeReady(const Turn &turn) {
        for (const uint64_t id : turn.ready) {
            auto it = clients.find(id);
            if (it == clients.end() || !it->second.ready) {
                continue;
            }
            std::string why;
            if (!Process(id, it->second, &why)) {
                Drop(id, why);
            }
        }
    }

    void Publish() {
        FrontCounters &counters = core->Counters();
        counters.Set("modbus.clients", static_cast<int64_t>(clients.size()));
        for (int fc = 0; fc < 256; ++fc) {
            if (answered[fc] + refused[fc] == 0) {
                continue;
            }
            const std::string name = "modbus.requests.fc" + std::to_string(fc);
            counters.Set(name + ".answered", static_cast<int64_t>(answered[fc]));
            counters.Set(name + ".refused", static_cast<int64_t>(refused[fc]));
        }
    }

    // Closes the connections that ran out of time; the next time one will.
    int64_t Expire(int64_t now) {
        const int idleMs = Config().idleTimeoutS * 1000;
        const int requestMs = Config().requestTimeoutMs;
        int64_t next = now + kTickMs;
        std::vector<std::pair<uint64_t, std::string>> drop;
        for (const auto &[id, c] : clients) {
            if (c.stalledSinceMs >= 0) {
                if (now - c.stalledSinceMs >= requestMs) {
                    drop.emplace_back(id, "closed: answers not taken for " + std::to_string(requestMs) + " ms");
                    continue;
                }
                next = std::min(next, c.stalledSinceMs + requestMs);
            }
            if (c.busy) {
                continue;
            }
            if (c.partialSinceMs >= 0) {
                if (now - c.partialSinceMs >= requestMs) {
                    drop.emplace_back(id, "closed: request incomplete after " + std::to_string(requestMs) + " ms");
                    continue;
                }
                next = std::min(next, c.partialSinceMs + requestMs);
            }
            if (idleMs > 0) {
                if (now - c.lastMs >= idleMs) {
                    drop.emplace_back(id, "idle, closed");
                    continue;
                }
                next = std::min(next, c.lastMs + idleMs);
            }
        }
        for (const auto &[id, why] : drop) {
            Drop(id, why);
        }
        return next;
    }
};

Server::Server(const ServerSettings &settings) : impl_(std::make_unique<Impl>(settings)) {}

Server::~Server() = default;

bool Server::Listen(const std::vector<Endpoint> &endpoints, std::string *error) {
    for (const Endpoint &e : endpoints) {
        Endpoint at = e;
        if (port_ != 0) { // a free port was asked for: the same one everywhere
            if (at.addr.ss_family == AF_INET) {
                reinterpret_cast<sockaddr_in *>(&at.addr)->sin_port = htons(static_cast<uint16_t>(port_));
            } else if (at.addr.ss_family == AF_INET6) {
                reinterpret_cast<sockaddr_in6 *>(&at.addr)->sin6_port = htons(static_cast<uint16_t>(port_));
            }
        }
        if (!impl_->ListenOn(at, error)) {
            return false;
        }
        const sockaddr_storage &b = impl_->bound.back().addr;
        port_ = ntohs(b.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_port
                                              : reinterpret_cast<const sockaddr_in *>(&b)->sin_port);
    }
    if (pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = "cannot make a pipe";
        return false;
    }
    return !impl_->listenFds.empty();
}

std::string Server::Addresses() const {
    std::string text;
    for (const Endpoint &e : impl_->bound) {
        text += (text.empty() ? "" : ", ") + e.Text();
    }
    return text;
}

void Server::Serve(const Tables &tables, Core &core, const std::atomic<bool> &stop) {
    Impl &s = *impl_;
    s.tables = &tables;
    s.core = &core;
    Impl::Turn turn;
    int64_t nextTimer = NowMs() + kTickMs;
    while (!stop) {
        s.Watch(&turn);
        const int64_t wait = turn.ready.empty() ? std::clamp<int64_t>(nextTimer - NowMs(), 0, kTickMs) : 0;
        const int n = poll(turn.fds.data(), turn.fds.size(), static_cast<int>(wait));
        if (n < 0 && errno != EINTR) {
            Log(Level::Error, std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (n > 0) {
            s.React(turn);
        }
        s.ServeReady(turn);
        const int64_t now = NowMs();
        if (now >= nextTimer) {
            s.Publish();
        }
        nextTimer = s.Expire(now);
    }
}

} // namespace hg::modbus
