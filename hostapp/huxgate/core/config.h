// huxgate's configuration as the core sees it: the gateway-wide keys, the
// controllers and their lines, and the marker ranges the fronts serve, read
// from a TOML file and checked. The core knows no front's protocol: each
// front registers the sections, the [[controller]] keys and the kinds of
// [[controller.KIND]] sub-tables it understands, and reads their own keys.
#ifndef HUXGATE_CORE_CONFIG_H
#define HUXGATE_CORE_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "driver/abi/huxdrvr.h"

namespace hg {

// One served range: `count` elements from `gate` on. Word and byte elements
// take one marker word (MW) or byte (MB) each; bit elements one marker bit
// each, running on into the next bytes.
struct ServedRange {
    std::string kind; // the sub-table it came from: "holding", "coils", ...
    std::string gate; // the first element
    uint32_t count = 1;
    bool bits = false;   // bit elements
    char area = 'B';     // 'B' or 'W': the gate's marker area
    uint32_t offset = 0; // marker byte offset of the first element
    int bit = -1;        // bit elements: bit of the first element, 0..7
    int line = 0;        // where it stands in the file
    // Set by the front that read the entry (FrontConfig::DescribeEntry) for
    // every front that shows or writes it: a name it may be addressed by
    // besides its gate (a range of one element; "" none), and whether that
    // front lets its clients write it.
    std::string name;
    bool writable = false;
    int pollMs = 0;      // how often its bytes are read: its poll_ms, else the controller's
    int maxAgeMs = 0;    // the age limit of its values: its max_age_ms, else see ReadTimes

    // Marker bytes the range covers: [FirstByte, LastByte].
    uint32_t FirstByte() const { return offset; }
    uint32_t LastByte() const;
    // The gate text of element `i`.
    std::string ElementGate(uint32_t i) const;
    // Element i's marker byte and bit (-1 for a byte or word).
    void Element(uint32_t i, uint32_t *byte, int *bitOut) const;
};

struct ControllerConfig {
    std::string name;
    std::string port;
    LineSettings settings{9600, 8, 0, 0};
    int32_t timeout = 100; // 10 ms units
    int pollMs = 500;
    int maxAgeMs = 0; // left out of the file: three poll intervals; 0 or below poll_ms is refused
    int retryMs = 1000;
    int writeTimeoutMs = 2000; // a write not started on the line by then is dropped
    int line = 0;
    std::vector<ServedRange> ranges; // every front's, in file order per kind

    uint32_t LastByte() const; // the highest marker byte any range covers
};

struct Config {
    bool readOnly = false; // every front refuses writes
    std::vector<ControllerConfig> controllers;
};

// A refusal while reading the file: the line and what is wrong.
struct ConfigError {
    int line;
    std::string what;
};

// Checks a gate text with the driver's own parsers and fills its address:
// `bit` true for a bit gate (digital), false for a byte or word gate. False
// with the reason when refused.
using GateParser = std::function<bool(const std::string &text, bool bit, GateAddr *addr, std::string *why)>;

// What a front adds to the file. The reader calls it while it reads; a
// front throws ConfigError for what it refuses.
class FrontConfig {
  public:
    virtual ~FrontConfig() = default;
    // The front's name, as a file's section names it: "modbus".
    virtual const char *Name() const = 0;
    // Top-level tables the front reads ([modbus], and old names).
    virtual std::vector<std::string> Sections() const = 0;
    // Keys of [[controller]] the front reads ("unit").
    virtual std::vector<std::string> ControllerKeys() const { return {}; }
    // Kinds of [[controller.KIND]] and whether their elements are bits.
    // With `eitherForm` each entry's gate decides: a bit gate (MBnnnnn.b)
    // makes an entry of bits, a byte or word gate one of bytes or words;
    // `bits` is then not looked at.
    struct Kind {
        std::string name;
        bool bits;
        bool eitherForm = false;
    };
    virtual std::vector<Kind> Kinds() const = 0;
    // Keys of one entry of `kind` besides gate and count.
    virtual std::vector<std::string> EntryKeys(const std::string &kind) const = 0;

    // The front's sections of the file (the root table; absent sections are
    // its defaults); called before the controllers. A front that reads an
    // old spelling of a gateway-wide key sets it in `config`.
    virtual void ReadSections(const toml::table &root, Config *config) = 0;
    // One [[controller]]: its own keys, after the name; before its entries.
    virtual void ReadController(const toml::table &table, const ControllerConfig &controller) {
        (void)table;
        (void)controller;
    }
    // One entry of one of its kinds, after the core read its count and
    // before its gate (`range` has kind, count and line). The entry's range
    // is the next one in controller.ranges.
    virtual void ReadEntry(const toml::table &table, const ControllerConfig &controller,
                           const ServedRange &range) = 0;
    // After one entry of its kinds was read whole (gate and all): its
    // range's name and writability as other fronts see them.
    virtual void DescribeEntry(const toml::table &table, ServedRange *range) const {
        (void)table;
        (void)range;
    }
    // After the whole file: checks across controllers.
    virtual void Finish(const Config &config) { (void)config; }
};

// Reads a configuration. On failure `error` is "SOURCE:LINE: what is wrong".
bool ParseConfig(std::string_view text, const std::string &source, const GateParser &parseGate,
                 const std::vector<FrontConfig *> &fronts, Config *config, std::string *error);

// A gate parser that needs no driver: the same grammar (MBnnnnn, MWnnnnn with
// an even offset, an optional .b of 0..7). For tests and the fuzzer.
bool ParseGateLocally(const std::string &text, bool bit, GateAddr *addr, std::string *why);

// Typed reads of one key with the file's line in every refusal; for fronts.
namespace toml_read {
int LineOf(const toml::node &node);
void OnlyKeys(const toml::table &table, const std::vector<std::string> &keys, const std::string &where);
long long Integer(const toml::table &table, std::string_view key, long long fallback, long long lo, long long hi,
                  const std::string &where);
std::string String(const toml::table &table, std::string_view key, const std::string &fallback,
                   const std::string &where, int tableLine, bool required = false);
bool Boolean(const toml::table &table, std::string_view key, bool fallback, const std::string &where);
} // namespace toml_read

} // namespace hg

#endif // HUXGATE_CORE_CONFIG_H
