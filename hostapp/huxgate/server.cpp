/*
 * Runs a single-threaded Modbus TCP server on libmodbus for the gateway's clients. Listen sets up
 * the context, a mapping with 65536 entries per table, the listening socket and a wake pipe. Serve
 * then loops on poll over the listener, the pipe's read end and every client that is not busy.
 * Receive answers exceptions and reads at once, and passes writes to a controller, marking the
 * client busy. The controller's callback queues a completion under a mutex and writes a byte to
 * the pipe, and Finish, on the poll thread, sends the stored reply.
 */
#include "hostapp/huxgate/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <modbus/modbus.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hostapp/huxgate/log.h"

namespace hg {

namespace {

// Formats the remote end of a connected socket as host:port for log lines. It gives "?" when
// getpeername fails and "?:0" for a family other than IPv4 or IPv6.
std::string Peer(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return "?";
    }
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace

struct Server::Impl {
    struct Client {
        int fd = -1;
        std::string peer;
        int64_t lastMs = 0;
        bool busy = false; // a write is with its controller
        // A copy of the whole frame of the write being held, used to build the reply when the
        // controller finishes.
        std::vector<uint8_t> request;
    };
    // Queued by a controller's callback: the client's id and its outcome, 0 for success or else
    // the exception code sent back.
    struct Completion {
        uint64_t client;
        uint8_t outcome;
    };

    Gateway &gateway;
    std::vector<std::unique_ptr<Controller>> &controllers;
    modbus_t *ctx = nullptr;
    modbus_mapping_t *mapping = nullptr;
    int listenFd = -1;
    // Wake pipe: completion callbacks write to [1], and Serve polls [0] so poll returns as soon as
    // a write finishes.
    int wake[2] = {-1, -1};
    // Only ever increments, so no two clients get the same id, and a late completion cannot reach
    // a newer connection.
    uint64_t nextId = 1;
    std::map<uint64_t, Client> clients;
    // Guards only done; the other members are used only from the Serve loop.
    std::mutex doneMu;
    std::vector<Completion> done;

    Impl(Gateway &g, std::vector<std::unique_ptr<Controller>> &c) : gateway(g), controllers(c) {}

    ~Impl() {
        for (auto &[id, client] : clients) {
            close(client.fd);
        }
        if (listenFd >= 0) {
            close(listenFd);
        }
        for (int fd : wake) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (mapping != nullptr) {
            modbus_mapping_free(mapping);
        }
        if (ctx != nullptr) {
            modbus_free(ctx);
        }
    }

    // The limit is checked after accept, so a client over it is closed at once. Its peer text is
    // read before the close so the warning can name it.
    void Accept() {
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        const std::string peer = Peer(fd);
        const int max = gateway.GetConfig().server.maxClients;
        if (static_cast<int>(clients.size()) >= max) {
            Log(Level::Warning, "client " + peer + " refused: " + std::to_string(max) + " clients already");
            close(fd);
            return;
        }
        Client c;
        c.fd = fd;
        c.peer = peer;
        c.lastMs = NowMs();
        clients.emplace(nextId++, std::move(c));
        Log(Level::Debug, "client " + peer + " connected");
    }

    // erase invalidates it, so a caller that is iterating must take the next iterator before
    // calling this.
    void Drop(std::map<uint64_t, Client>::iterator it, const char *why) {
        Log(Level::Debug, "client " + it->second.peer + " " + why);
        close(it->second.fd);
        clients.erase(it);
    }

    // One request from a client whose socket is readable. False: drop it.
    bool Receive(uint64_t id, Client &c) {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        // One context serves every client, so its socket is switched to this client before each
        // receive or reply.
        modbus_set_socket(ctx, c.fd);
        const int n = modbus_receive(ctx, query);
        // A negative result means a closed connection or an error, and the client is dropped; 0
        // keeps it.
        if (n <= 0) {
            return n == 0; // 0: nothing for us in it
        }
        c.lastMs = NowMs();
        // In Modbus TCP the header is the 7-byte MBAP header, whose last byte is the unit
        // identifier. With n = 12, the unit is query[6] and the gateway gets the 5-byte PDU at
        // query + 7.
        const int header = modbus_get_header_length(ctx);
        const uint8_t unit = query[header - 1];
        const Decision d = gateway.Handle(unit, query + header, static_cast<size_t>(n - header), c.lastMs);
        switch (d.kind) {
        case Decision::kException:
            return modbus_reply_exception(ctx, query, d.exception) >= 0;
        case Decision::kRead:
            // The gateway's values are copied into the matching table at the requested address, so
            // modbus_reply builds its answer from them. 0x01 fills coils, 0x02 discrete inputs,
            // 0x03 holding registers, and any other function the input registers.
            for (size_t i = 0; i < d.values.size(); ++i) {
                const size_t a = d.address + i;
                if (d.function == 0x01) {
                    mapping->tab_bits[a] = static_cast<uint8_t>(d.values[i]);
                } else if (d.function == 0x02) {
                    mapping->tab_input_bits[a] = static_cast<uint8_t>(d.values[i]);
                } else if (d.function == 0x03) {
                    mapping->tab_registers[a] = d.values[i];
                } else {
                    mapping->tab_input_registers[a] = d.values[i];
                }
            }
            return modbus_reply(ctx, query, n, mapping) >= 0;
        case Decision::kWrite:
            // Busy stops Serve polling this client, and the request is kept because the reply is
            // only built once the controller reports.
            c.busy = true;
            c.request.assign(query, query + n);
            // The callback captures the id rather than the Client, since the client may be dropped
            // before it runs. The lock covers a call from another thread, and the pipe byte wakes
            // poll.
            controllers[static_cast<size_t>(d.controller)]->Submit(d.writes, [this, id](uint8_t outcome) {
                {
                    std::lock_guard<std::mutex> lock(doneMu);
                    done.push_back({id, outcome});
                }
                const char byte = 1;
                (void)!write(wake[1], &byte, 1);
            });
            return true;
        }
        return false;
    }

    // Answers the writes the controllers have finished.
    void Finish() {
        // The pipe is non-blocking, so this loop stops once it is empty. Several wake bytes may
        // stand for one batch, since the whole queue is taken below.
        char sink[64];
        while (read(wake[0], sink, sizeof sink) > 0) {
        }
        std::vector<Completion> list;
        {
            std::lock_guard<std::mutex> lock(doneMu);
            // Swapping under the lock takes every queued completion at once, and callbacks can
            // queue new ones while the replies go out.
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
            modbus_set_socket(ctx, c.fd);
            // Outcome 0 passes the stored write to modbus_reply, which applies it to the mapping
            // and sends the normal write response. Any other outcome is sent as that exception
            // code.
            const int r = f.outcome == 0 ? modbus_reply(ctx, c.request.data(),
                                                        static_cast<int>(c.request.size()), mapping)
                                         : modbus_reply_exception(ctx, c.request.data(), f.outcome);
            if (r < 0) {
                Drop(it, "lost while answering");
            }
        }
    }
};

Server::Server(Gateway &gateway, std::vector<std::unique_ptr<Controller>> &controllers)
    : impl_(std::make_unique<Impl>(gateway, controllers)) {}

Server::~Server() = default;

bool Server::Listen(std::string *error) {
    const ServerConfig &sc = impl_->gateway.GetConfig().server;
    impl_->ctx = modbus_new_tcp(sc.host.c_str(), sc.port);
    // One slot for each of the 65536 addresses in every table, for the values Receive copies in.
    impl_->mapping = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (impl_->ctx == nullptr || impl_->mapping == nullptr) {
        *error = std::string("cannot set up Modbus TCP: ") + modbus_strerror(errno);
        return false;
    }
    impl_->listenFd = modbus_tcp_listen(impl_->ctx, 64);
    if (impl_->listenFd < 0) {
        *error =
            "cannot listen on " + sc.host + ":" + std::to_string(sc.port) + ": " + modbus_strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Reads back the bound port, which differs from sc.port when that was 0.
    getsockname(impl_->listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Both ends are made non-blocking so a callback never waits on a full pipe and Finish's drain
    // loop ends. Close-on-exec keeps these descriptors out of child processes.
    if (pipe(impl_->wake) != 0) {
        *error = "cannot make a pipe";
        return false;
    }
    for (int fd : impl_->wake) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    fcntl(impl_->listenFd, F_SETFD, FD_CLOEXEC);
    return true;
}

void Server::Serve(const std::atomic<bool> &stop) {
    Impl &s = *impl_;
    // Seconds to milliseconds, so 30 s gives 30000; 0 or less turns the idle check off.
    const int idleMs = s.gateway.GetConfig().server.idleTimeoutS * 1000;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stop) {
        fds.clear();
        ids.clear();
        // Rebuilt every round: slot 0 is the listener, slot 1 the wake pipe, then the polled
        // clients, where ids[i - 2] names the client in slot i.
        fds.push_back({s.listenFd, POLLIN, 0});
        fds.push_back({s.wake[0], POLLIN, 0});
        for (const auto &[id, c] : s.clients) {
            if (!c.busy) { // one request at a time per client
                fds.push_back({c.fd, POLLIN, 0});
                ids.push_back(id);
            }
        }
        // The 200 ms timeout bounds how long a set stop goes unseen; EINTR simply starts the next
        // round.
        const int n = poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) {
            Log(Level::Error, std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (n > 0) {
            // Completions are answered first, and clients are then found again by id, so one that
            // Finish dropped is skipped.
            if (fds[1].revents != 0) {
                s.Finish();
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                auto it = s.clients.find(ids[i - 2]);
                if (it != s.clients.end() && !s.Receive(it->first, it->second)) {
                    s.Drop(it, "disconnected");
                }
            }
            if (fds[0].revents != 0) {
                s.Accept();
            }
        }
        if (idleMs > 0) {
            const int64_t now = NowMs();
            // Busy clients are never timed out, because they are waiting on their controller. next
            // is taken first because Drop erases the entry.
            for (auto it = s.clients.begin(); it != s.clients.end();) {
                auto next = std::next(it);
                if (!it->second.busy && now - it->second.lastMs > idleMs) {
                    s.Drop(it, "idle, closed");
                }
                it = next;
            }
        }
    }
}

} // namespace hg
