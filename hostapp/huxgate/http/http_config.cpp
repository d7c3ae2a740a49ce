/*
 * Reads the optional [http] table into the HttpSettings that the front owns and this object fills
 * through a pointer. Every value is reset to its default first, so a file without the table leaves
 * `present` false and the front off. Each key is checked as it is read: listen through
 * ParseHostPort, token_file must not be empty, tls_cert and tls_key must come together, and the
 * numeric limits must fall in their ranges. Each error carries the TOML line of the node at fault.
 */
#include "hostapp/huxgate/http/http_config.h"

#include "hostapp/huxgate/address.h"

namespace hg::http {

using namespace toml_read;

void HttpConfig::ReadSections(const toml::table &root, Config *) {
    *settings_ = HttpSettings{};
    const toml::node *node = root.get("http");
    if (node == nullptr) {
        return;
    }
    const std::string where = "[http]";
    if (!node->is_table()) {
        throw ConfigError{LineOf(*node), "http must be a table, [http]"};
    }
    const toml::table &t = *node->as_table();
    // Any other key in [http] is refused, with "[http]" given as where it stood.
    OnlyKeys(t,
             {"listen", "token_file", "tls_cert", "tls_key", "workers", "queue", "request_timeout_ms", "idle_timeout"},
             where);
    HttpSettings &s = *settings_;
    s.present = true;
    s.line = LineOf(t);
    if (const toml::node *listen = t.get("listen")) {
        const std::string text = String(t, "listen", "", where, s.line);
        HostPort hp;
        std::string why;
        if (!ParseHostPort(text, &hp, &why)) {
            throw ConfigError{LineOf(*listen), "listen must be \"HOST:PORT\": '" + text + "': " + why};
        }
        s.host = hp.host;
        s.port = hp.port;
        s.listenLine = LineOf(*listen);
    }
    if (const toml::node *token = t.get("token_file")) {
        s.tokenFile = String(t, "token_file", "", where, s.line);
        s.tokenFileLine = LineOf(*token);
        if (s.tokenFile.empty()) {
            throw ConfigError{s.tokenFileLine, "token_file must name a file (leave the key out: no writes over HTTP)"};
        }
    }
    s.tlsCert = String(t, "tls_cert", "", where, s.line);
    s.tlsKey = String(t, "tls_key", "", where, s.line);
    // Exactly one of the two given is an error, and the line reported is that of the one given,
    // e.g. only tls_key points at tls_key's line.
    if (s.tlsCert.empty() != s.tlsKey.empty()) {
        const toml::node *given = t.get(s.tlsCert.empty() ? "tls_key" : "tls_cert");
        throw ConfigError{LineOf(*given), "tls_cert and tls_key go together: give both, or neither"};
    }
    if (!s.tlsCert.empty()) {
        s.tlsLine = LineOf(*t.get("tls_cert"));
    }
    // The current value, the default from the reset, is passed as the fallback for an absent key;
    // the two numbers after it are the accepted bounds, e.g. workers 1..64, queue 0..1024.
    s.workers = static_cast<int>(Integer(t, "workers", s.workers, 1, 64, where));
    s.queue = static_cast<int>(Integer(t, "queue", s.queue, 0, 1024, where));
    s.requestTimeoutMs = static_cast<int>(Integer(t, "request_timeout_ms", s.requestTimeoutMs, 100, 60000, where));
    s.idleTimeoutS = static_cast<int>(Integer(t, "idle_timeout", s.idleTimeoutS, 1, 3600, where));
}

} // namespace hg::http
