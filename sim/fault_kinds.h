// The simulated controller's fault kinds, in one table: the rule parser, the
// default set of random faults and the help of ps4sim and of huxhost are all
// made from kFaultKinds. Header-only, so that huxhost's help has it on every
// platform, also where the simulator itself is not built.
#ifndef PS4SIM_FAULT_KINDS_H
#define PS4SIM_FAULT_KINDS_H

#include <cstddef>
#include <string>

namespace ps4sim {

// What goes wrong with one answer.
enum class FaultKind { None, Drop, Short, Corrupt, Lrc, Count, Nack, Noise, Delay };

struct FaultKindInfo {
    FaultKind kind;
    const char *name;      // in a rule: "short"
    const char *argName;   // ARG in the help: "N"; nullptr when the kind takes none
    int maxArg;            // the largest ARG a rule may give (0 when it takes none)
    int defaultArg;        // the ARG without one; -1 when that depends on the answer or the setup
    const char *byDefault; // that default as the help says it; nullptr: the number
    bool random;           // in the set random faults draw from unless told otherwise
    const char *does;      // the help: what the fault does to the answer ...
    const char *more;      // ... and what it says after "(default ...)"
};

inline constexpr FaultKindInfo kFaultKinds[] = {
    {FaultKind::Drop, "drop", nullptr, 0, -1, nullptr, true, "send no answer", ""},
    {FaultKind::Short, "short", "N", 255, -1, "all but the last", true, "send only the first N bytes", ""},
    {FaultKind::Corrupt, "corrupt", "I", 255, -1,
     "the first data byte of a reply, the acknowledgement byte otherwise", true, "flip byte I", ""},
    {FaultKind::Lrc, "lrc", nullptr, 0, -1, nullptr, true, "flip the last byte (a reply's LRC)", ""},
    {FaultKind::Count, "count", "K", 255, -1, "one more", true, "put K in a reply's byte count",
     " and keep its LRC right"},
    {FaultKind::Nack, "nack", "CODE", 255, -1, "the refusal code", true, "refuse with CODE",
     "; a refused write request or data frame writes nothing"},
    {FaultKind::Noise, "noise", "N", 255, 3, nullptr, true, "send N noise bytes before the answer", ""},
    {FaultKind::Delay, "delay", "MS", 600000, 200, nullptr, false, "send the answer MS later", ""},
};

// Every kind that takes an ARG has a default the help can state, within its range.
constexpr bool FaultKindDefaultsStated() {
    for (const FaultKindInfo &k : kFaultKinds) {
        if (k.argName != nullptr && (k.byDefault == nullptr ? k.defaultArg < 0 : k.defaultArg >= 0)) {
            return false;
        }
        if (k.defaultArg > k.maxArg) {
            return false;
        }
    }
    return true;
}
static_assert(FaultKindDefaultsStated());

// The entry of `kind`; nullptr for FaultKind::None.
inline const FaultKindInfo *FindFaultKind(FaultKind kind) {
    for (const FaultKindInfo &k : kFaultKinds) {
        if (k.kind == kind) {
            return &k;
        }
    }
    return nullptr;
}

// The entry named `name`; nullptr when no kind has that name.
inline const FaultKindInfo *FindFaultKind(const std::string &name) {
    for (const FaultKindInfo &k : kFaultKinds) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

// The kinds' names in table order, between them `separator`; only those of
// the default random set when `randomOnly`.
inline std::string FaultKindNames(const char *separator, bool randomOnly = false) {
    std::string s;
    for (const FaultKindInfo &k : kFaultKinds) {
        if (randomOnly && !k.random) {
            continue;
        }
        if (!s.empty()) {
            s += separator;
        }
        s += k.name;
    }
    return s;
}

// `text` broken between words into lines of at most `width` columns, each
// line ended by a newline: the first one continues a line already `column`
// wide, the others start with `indent` spaces. A word wider than a line
// gets one to itself.
inline std::string WrapHelpText(const std::string &text, size_t column, size_t indent, size_t width) {
    std::string s;
    size_t at = column;
    bool lineHasWord = false;
    for (size_t pos = 0; pos < text.size();) {
        const size_t space = text.find(' ', pos);
        const size_t end = space == std::string::npos ? text.size() : space;
        if (end > pos) {
            const size_t len = end - pos;
            if (lineHasWord && at + 1 + len > width) {
                s += '\n';
                s.append(indent, ' ');
                at = indent;
                lineHasWord = false;
            }
            if (lineHasWord) {
                s += ' ';
                ++at;
            }
            s.append(text, pos, len);
            at += len;
            lineHasWord = true;
        }
        pos = end + 1;
    }
    s += '\n';
    return s;
}

} // namespace ps4sim

#endif // PS4SIM_FAULT_KINDS_H
