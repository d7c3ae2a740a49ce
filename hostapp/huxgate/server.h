// The Modbus TCP server: one thread that accepts clients up to the limit,
// reads their requests with libmodbus, answers reads from the gateway's
// cache at once and hands writes to the controllers, answering each when
// its controller has confirmed it.
#ifndef HUXGATE_SERVER_H
#define HUXGATE_SERVER_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hostapp/huxgate/controller.h"
#include "hostapp/huxgate/gateway.h"

namespace hg {

class Server {
  public:
    Server(Gateway &gateway, std::vector<std::unique_ptr<Controller>> &controllers);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the listening socket; false with `error`. Port 0 takes a free one.
    bool Listen(std::string *error);
    int Port() const { return port_; }
    // Serves until `stop` becomes true (checked at least every 200 ms).
    void Serve(const std::atomic<bool> &stop);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace hg

#endif // HUXGATE_SERVER_H
