// The HTTP front: the status page (served from the binary), the REST API
// and the metrics, on cpp-httplib, for operators, scripts and monitoring.
// It serves what the other fronts serve; it adds no entries of its own.
#ifndef HUXGATE_HTTP_FRONT_H
#define HUXGATE_HTTP_FRONT_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostapp/huxgate/address.h"
#include "hostapp/huxgate/core/front.h"
#include "hostapp/huxgate/http/http_config.h"

using SSL_CTX = struct ssl_ctx_st;

namespace hg::http {

class Api;
class Metrics;
class Pool;
class Server;

class HttpFront : public Front {
  public:
    HttpFront();
    ~HttpFront() override;

    FrontConfig &Configuration() override { return config_; }
    bool Wanted(const Config &config) const override;
    void PrintPlan(const Config &config) const override;
    // Reads the token file, loads the TLS certificate and key, resolves the
    // listen address; false with the line to show (exit 2).
    bool Load(const std::string &source, std::string *error);
    bool Prepare(const Config &config, std::string *error) override;
    void Start(Core &core) override;
    void Stop() override;

    const HttpSettings &GetSettings() const { return settings_; }

  private:
    struct Listener;
    void Route(Server &server);

    HttpSettings settings_;
    HttpConfig config_{&settings_};
    std::string token_;
    SSL_CTX *tls_ = nullptr;
    std::vector<Endpoint> endpoints_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Pool> pool_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    Core *core_ = nullptr;
    std::unique_ptr<Api> api_;
    std::unique_ptr<Metrics> metrics_;
};

} // namespace hg::http

#endif // HUXGATE_HTTP_FRONT_H
