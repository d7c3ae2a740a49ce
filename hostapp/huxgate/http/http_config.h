// The HTTP front's part of the configuration: its section [http] (listen
// address, the token file for writes, TLS, workers, queue and time limits).
// It adds no [[controller]] keys and no kinds: it shows and writes what the
// other fronts serve.
#ifndef HUXGATE_HTTP_CONFIG_H
#define HUXGATE_HTTP_CONFIG_H

#include <string>
#include <vector>

#include "hostapp/huxgate/core/config.h"

namespace hg::http {

struct HttpSettings {
    bool present = false; // the file has [http]: the front runs
    int line = 0;         // where [http] stands
    std::string host = "127.0.0.1";
    int port = 8080;
    int listenLine = 0;
    std::string tokenFile; // empty: writes over HTTP are refused
    int tokenFileLine = 0;
    std::string tlsCert; // both or neither
    std::string tlsKey;
    int tlsLine = 0;
    int workers = 8;             // connections served at once
    int queue = 32;              // accepted connections waiting for a worker; beyond: 503
    int requestTimeoutMs = 5000; // a request must arrive whole, and its answer leave, within this
    int idleTimeoutS = 5;        // an open connection with no request is closed after this
};

class HttpConfig : public FrontConfig {
  public:
    explicit HttpConfig(HttpSettings *settings) : settings_(settings) {}

    const char *Name() const override { return "http"; }
    std::vector<std::string> Sections() const override { return {"http"}; }
    std::vector<Kind> Kinds() const override { return {}; }
    std::vector<std::string> EntryKeys(const std::string &) const override { return {}; }
    void ReadSections(const toml::table &root, Config *config) override;
    void ReadEntry(const toml::table &, const ControllerConfig &, const ServedRange &) override {}

  private:
    HttpSettings *settings_;
};

} // namespace hg::http

#endif // HUXGATE_HTTP_CONFIG_H
