// The HTTP front's request logic, without sockets: the REST paths and their
// checks, the JSON it reads and writes, the status of the gateway and its
// controllers, and the health answer. The server hands in a request and
// gets a decision: an answer now, or a write or a fresh read for a line,
// whose outcome Finish turns into the answer.
#ifndef HUXGATE_HTTP_API_H
#define HUXGATE_HTTP_API_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hostapp/huxgate/core/cache.h"
#include "hostapp/huxgate/core/config.h"
#include "hostapp/huxgate/core/line.h"
#include "hostapp/huxgate/core/stats.h"
#include "hostapp/huxgate/core/writes.h"

namespace hg::http {

struct ApiRequest {
    std::string method;        // "GET", "HEAD", "PUT", ...
    std::string target;        // as sent: path and query, percent-encoded
    std::string authorization; // the Authorization header as sent; empty: none
    std::string body;
};

struct Decision {
    enum Kind { kAnswer, kWrite, kRead };
    Kind kind = kAnswer;
    int status = 200;
    std::string body; // JSON
    // kWrite and kRead: the controller, the element and its gate text;
    // kWrite: the value and the driver writes that carry it.
    size_t controller = 0;
    Element element;
    std::string gate;
    uint16_t value = 0;
    std::vector<WriteOp> writes;
    // kRead: the marker bytes to read.
    uint32_t readOffset = 0;
    uint32_t readBytes = 0;
};

// One served element as clients see it: its gate, the name a front gave
// it, the kinds of the entries that serve it, and whether it is writable.
struct GateInfo {
    Element element;
    std::string gate;
    std::string name;
    std::vector<std::string> kinds;
    bool writable = false;
};

// Splits a request target into its path's segments, each percent-decoded,
// and its query. False (with why) for a target that is not an absolute
// path, a bad escape, an empty or decoded-to-nothing-printable segment, or
// more than 8 segments.
bool SplitTarget(const std::string &target, std::vector<std::string> *segments, std::string *query,
                 std::string *why);
// The query's `fresh`: absent or "0" false, "1" true; false (with why) for
// any other value. Other parameters are refused too.
bool ParseQuery(const std::string &query, bool *fresh, std::string *why);
// A write's body: a JSON object with one key "v", an integer 0..65535.
bool ParseValueBody(const std::string &body, uint32_t *value, std::string *why);
// The token of an Authorization header "Bearer TOKEN"; false without one.
bool BearerToken(const std::string &header, std::string *token);
// Whether `given` is `token`, in a time that depends on neither.
bool SameToken(const std::string &given, const std::string &token);
// Milliseconds since the epoch as ISO 8601 UTC with milliseconds.
std::string IsoTime(int64_t wallMs);
// Bytes per second a line carries at its settings: a start bit, the data
// bits, a parity bit unless none, and the stop bits per byte.
double LineCapacity(const LineSettings &settings);
// {"error": text}
std::string ErrorJson(const std::string &text);

class Api {
  public:
    // `caches` and `stats`: each controller's, in the configuration's
    // order. `token` empty: writes and fresh reads are refused.
    Api(const Config &config, std::vector<const MarkerCache *> caches, std::vector<const LineStats *> stats,
        std::string token, std::string version, int64_t startedWallMs);

    // A request under /api/v1/ or /healthz at `nowMs` (monotonic) and
    // `nowWallMs`; any other path is answered 404.
    Decision Handle(const ApiRequest &request, int64_t nowMs, int64_t nowWallMs) const;
    // The answer to a write or fresh read once its line reported back.
    Decision Finish(const Decision &pending, WriteOutcome outcome, const std::vector<uint8_t> &bytes,
                    int64_t nowWallMs) const;

    std::string StatusJson(int64_t nowMs, int64_t nowWallMs) const;
    const std::vector<GateInfo> &Gates(size_t controller) const { return gates_[controller]; }
    const MarkerCache &Cache(size_t controller) const { return *caches_[controller]; }
    // Whether a token is configured (writes possible unless read-only).
    bool Writes() const { return !token_.empty() && !config_.readOnly; }

  private:
    Decision Gate(const ApiRequest &request, size_t controller, const std::string &segment, bool fresh,
                  int64_t nowMs) const;
    // The served element a path segment names: its index in gates_, or -1
    // with the status (400 not a gate, 404 not served) and error.
    int Lookup(size_t controller, const std::string &segment, int *status, std::string *error) const;
    std::string ControllerJson(size_t i, int64_t nowMs, int64_t nowWallMs) const;

    const Config &config_;
    std::vector<const MarkerCache *> caches_;
    std::vector<const LineStats *> stats_;
    std::string token_;
    std::string version_;
    int64_t startedWallMs_;
    std::vector<std::vector<GateInfo>> gates_;      // per controller, in file order, each element once
    std::vector<std::map<std::string, int>> index_; // per controller: gate text and names to gates_
};

// A gate's value as the REST answer gives it: {"v":…,"q":…,"ts":…}.
std::string ValueJson(const ElementValue &value);

} // namespace hg::http

#endif // HUXGATE_HTTP_API_H
