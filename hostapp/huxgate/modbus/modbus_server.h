// The Modbus TCP server: one thread, one poll loop over non-blocking
// sockets. Each connection has a bounded buffer of request bytes and one of
// answers; a request is taken when the whole frame its MBAP header announces
// has arrived. Reads are answered from the core's caches at once, writes
// are handed to the controllers' lines and answered when they report back. A client
// that stops reading its answers, or sends a request too slowly, is closed:
// it never holds up another.
#ifndef HUXGATE_MODBUS_SERVER_H
#define HUXGATE_MODBUS_SERVER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/core/core.h"
#include "hostapp/huxgate/modbus/modbus_config.h"
#include "hostapp/huxgate/modbus/modbus_tables.h"

namespace hg::modbus {

class Server {
  public:
    // Request bytes held per connection: while its write is with the
    // controller, a connection is not read beyond this.
    static constexpr size_t kReadBufferBytes = 4096;
    // Answers not yet taken by a client beyond this close its connection.
    static constexpr size_t kMaxUnsentBytes = 65536;

    explicit Server(const ServerSettings &settings);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on every endpoint; false with `error`. Port 0 takes a free
    // one, the same for every endpoint.
    bool Listen(const std::vector<Endpoint> &endpoints, std::string *error);
    int Port() const { return port_; }
    // The addresses listened on: "127.0.0.1:1502, [::1]:1502".
    std::string Addresses() const;
    // Serves `core`'s controllers as `tables` map them until `stop` becomes
    // true (checked at least every 200 ms).
    void Serve(const Tables &tables, Core &core, const std::atomic<bool> &stop);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace hg::modbus

#endif // HUXGATE_MODBUS_SERVER_H
