// The simulated controller on its own: frame parsing and resynchronisation,
// its answers, its faults, and serving a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "sim/protocol.h"
#include "sim/simulator.h"

namespace {

using ps4sim::Bytes;
using ps4sim::Controller;
using ps4sim::FaultKind;
using ps4sim::FaultRule;
using ps4sim::FrameKind;
using ps4sim::FrameParser;
using ps4sim::ParsedItem;

// Appends the LRC of the bytes so far. Lrc takes the whole frame, header included, and the LRC
// test below shows that it skips the first byte.
Bytes WithLrc(Bytes frame) {
    frame.push_back(ps4sim::Lrc(frame));
    return frame;
}

// Builds an 8-byte request: two header bytes, the command, then start and end as big-endian words,
// then the LRC. For example, start 0x1028 becomes 0x10, 0x28.
Bytes Request(uint8_t cmd, uint16_t start, uint16_t end) {
    return WithLrc({0x0C, 0x07, cmd, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                    static_cast<uint8_t>(end >> 8), static_cast<uint8_t>(end)});
}

Bytes DataFrame(const Bytes &data) {
    // The count byte is data.size() cast to uint8_t, so a payload of 256 or more bytes would wrap
    // the count. The tests only build short payloads.
    Bytes f{0x0C, 0x07, 0x14, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return WithLrc(f);
}

// Joins the parts in the given order, so garbage put before a frame reaches the parser first.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The parser keeps unfinished bytes between calls, so a parser fed twice sees one continuous
// stream.
std::vector<ParsedItem> FeedAll(FrameParser &parser, const Bytes &bytes) {
    return parser.Feed(bytes.data(), bytes.size());
}

// ------------------------------------------------------------------ LRC

TEST(SimLrc, IsTheXorOfAllButTheFirstByte) {
    // Worked LRC: 07^82 = 85, ^00 = 85, ^40 = C5, ^00 = C5, ^41 = 84. The leading 0x0C is left
    // out.
    EXPECT_EQ(Request(0x82, 0x0040, 0x0041), (Bytes{0x0C, 0x07, 0x82, 0x00, 0x40, 0x00, 0x41, 0x84}));
    // 07^83 = 84, ^01 = 85, ^FE = 7B, ^02 = 79, ^01 = 78.
    EXPECT_EQ(Request(0x83, 0x01FE, 0x0201), (Bytes{0x0C, 0x07, 0x83, 0x01, 0xFE, 0x02, 0x01, 0x78}));
    // 07^14 = 13, ^04 = 17, ^11 = 06, ^22 = 24, ^33 = 17, ^44 = 53.
    EXPECT_EQ(DataFrame({0x11, 0x22, 0x33, 0x44}),
              (Bytes{0x0C, 0x07, 0x14, 0x04, 0x11, 0x22, 0x33, 0x44, 0x53}));
    const Bytes one{0xAB};
    // With one byte there is nothing left after the first to XOR, so the result is zero.
    EXPECT_EQ(ps4sim::Lrc(one), 0x00);
}

// ------------------------------------------------------------------ parser

TEST(SimParser, FindsBackToBackFramesAndTheirEnds) {
    FrameParser parser;
    const Bytes read = Request(0x82, 0x1000, 0x1003);
    const Bytes data = DataFrame({1, 2, 3});
    const auto items = FeedAll(parser, Cat({read, data}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].frame.kind, FrameKind::ReadRequest);
    EXPECT_EQ(items[0].frame.start, 0x1000);
    EXPECT_EQ(items[0].frame.end, 0x1003);
    // endOffset counts bytes from the start of everything fed, so it says where each frame ends in
    // the stream.
    EXPECT_EQ(items[0].endOffset, read.size());
    EXPECT_EQ(items[1].frame.kind, FrameKind::WriteData);
    EXPECT_EQ(items[1].frame.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(items[1].endOffset, read.size() + data.size());
    // Both frames were complete, so no bytes stay buffered.
    EXPECT_FALSE(parser.Partial());
}

TEST(SimParser, AFrameSplitAcrossChunksIsAssembled) {
    FrameParser parser;
    const Bytes read = Request(0x82, 0x0040, 0x0041);
    // Three bytes form only the header and command, so nothing is reported yet and the parser
    // holds them.
    EXPECT_TRUE(parser.Feed(read.data(), 3).empty());
    EXPECT_TRUE(parser.Partial());
    // The rest of the frame joins the held bytes, and the raw frame comes out whole, equal to the
    // bytes sent.
    const auto items = parser.Feed(read.data() + 3, read.size() - 3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].frame.raw, read);
}

TEST(SimParser, ResynchronisesAfterGarbage) {
    const Bytes good = Request(0x82, 0x1028, 0x1029);
    Bytes badLrc = Request(0x83, 0x1000, 0x1000);
    // Flipping the low bit of the LRC makes this request fail its check while keeping its length
    // and shape.
    badLrc.back() ^= 0x01;
    struct Case {
        const char *name;
        Bytes before;
        // Each case expects exactly one Dropped item with all its noise bytes, then the good
        // frame, with its header found after the noise.
        size_t dropped; // bytes reported as garbage
    } cases[] = {
        {"plain noise", {0xFF, 0x55, 0xAA}, 3},
        {"a header byte without its partner", {0x0C, 0x0C, 0x33}, 3},
        {"an unknown command", {0x0C, 0x07, 0x99}, 3},
        {"noise that ends in a header byte", {0x00, 0x0C}, 2},
    };
    // A fresh parser for each case keeps leftovers from one case out of the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameParser parser;
        const auto items = FeedAll(parser, Cat({c.before, good}));
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].type, ParsedItem::Dropped);
        EXPECT_EQ(items[0].dropped.size(), c.dropped);
        EXPECT_EQ(items[1].type, ParsedItem::FrameItem);
        EXPECT_EQ(items[1].frame.raw, good);
        EXPECT_TRUE(items[1].frame.lrcOk);
    }
    // A frame with a wrong LRC is handed on as such; the next one is found.
    FrameParser parser;
    // A frame with a bad LRC is still reported as a frame, not as garbage, so the controller can
    // decide what to do with it.
    const auto items = FeedAll(parser, Cat({badLrc, good}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].frame.lrcOk);
    EXPECT_TRUE(items[1].frame.lrcOk);
    EXPECT_EQ(items[1].frame.raw, good);
}

TEST(SimParser, FindsAFrameHiddenInsideARejectedOne) {
    // A cut frame runs straight into a complete one: the first candidate's
    // LRC fails and the scan resumes at the header inside it.
    const Bytes good = Request(0x82, 0x1000, 0x1000);
    // Four bytes of a read request with no end word or LRC. The parser takes the good frame's
    // bytes as their continuation, the LRC check fails, and the scan must go back to the second
    // 0x0C.
    const Bytes cut{0x0C, 0x07, 0x82, 0x10};
    FrameParser parser;
    const auto items = FeedAll(parser, Cat({cut, good}));
    // Only the last item is checked, because how the rejected bytes are reported is left open
    // here.
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().type, ParsedItem::FrameItem);
    EXPECT_EQ(items.back().frame.raw, good);
    EXPECT_TRUE(items.back().frame.lrcOk);
    EXPECT_FALSE(parser.Partial());
}

TEST(SimParser, ResetDropsAPartialFrame) {
    FrameParser parser;
    const Bytes part{0x0C, 0x07, 0x82, 0x10};
    EXPECT_TRUE(FeedAll(parser, part).empty());
    // Reset hands back the bytes it throws away, which lets a caller trace them.
    EXPECT_EQ(parser.Reset(), part);
    EXPECT_FALSE(parser.Partial());
    // After the reset, a whole request is parsed on its own, with no stale prefix.
    const auto items = FeedAll(parser, Request(0x82, 0, 0));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].frame.lrcOk);
}

// ------------------------------------------------------------------ controller

struct Fed {
    // answer holds what the controller would send back, which is empty when it stays silent.
    ps4sim::Answer answer;
    // ok is true only when the parser produced exactly one frame. That tells "no answer" apart
    // from "no frame".
    bool ok = false;
};

// Each call uses a fresh parser, so each frame given must be complete. seq is the frame number
// that fault rules keyed to a frame match against.
Fed Feed(Controller &c, const Bytes &frame, uint64_t seq = 1) {
    FrameParser parser;
    const auto items = FeedAll(parser, frame);
    Fed f;
    if (items.size() == 1 && items[0].type == ParsedItem::FrameItem) {
        f.answer = c.Handle(items[0].frame, seq);
        f.ok = true;
    }
    return f;
}

TEST(SimController, AnswersDiscoveryWithTheMarkerWords) {
    // A default Config, with nothing poked into memory.
    Controller c{ps4sim::Config{}};
    // Defaults: marker area 0x1000..0x1FFF, so the end bound word is 0x2001.
    EXPECT_EQ(Feed(c, Request(0x82, 0x0040, 0x0041)).answer.bytes,
              WithLrc({0x0C, 0x07, 0x14, 0x02, 0x10, 0x00}));
    // End bound worked example: 0x1000 + 0x1000 + 1 = 0x2001, sent high byte first as 0x20, 0x01.
    EXPECT_EQ(Feed(c, Request(0x82, 0x004A, 0x004B)).answer.bytes,
              WithLrc({0x0C, 0x07, 0x14, 0x02, 0x20, 0x01}));
}

TEST(SimController, ReadReplyCarriesTheRangeFromItsStartUpward) {
    Controller c{ps4sim::Config{}};
    // Memory() gives direct access to the controller's bytes, so a test can set them up without
    // going through the protocol.
    c.Memory()[0x1028] = 0x10;
    c.Memory()[0x1029] = 0x00;
    c.Memory()[0x102A] = 0xFF;
    // The count is 3 for the inclusive range 0x1028..0x102A. The data follows in rising address
    // order.
    const Bytes reply = Feed(c, Request(0x82, 0x1028, 0x102A)).answer.bytes;
    EXPECT_EQ(reply, WithLrc({0x0C, 0x07, 0x14, 0x03, 0x10, 0x00, 0xFF}));
}

TEST(SimController, WriteNeedsPermissionThenMatchingData) {
    Controller c{ps4sim::Config{}};
    // A write request (0x83) answers with the single byte 0x06 and only records the permitted
    // range. Nothing is written until data follows.
    EXPECT_EQ(Feed(c, Request(0x83, 0x100C, 0x100D)).answer.bytes, Bytes{0x06});
    EXPECT_TRUE(c.WritePending());
    // The two data bytes match the two-byte range 0x100C..0x100D, so they land in order and the
    // pending write is cleared.
    EXPECT_EQ(Feed(c, DataFrame({0x49, 0x4A})).answer.bytes, Bytes{0x06});
    EXPECT_EQ(c.Memory()[0x100C], 0x49);
    EXPECT_EQ(c.Memory()[0x100D], 0x4A);
    EXPECT_FALSE(c.WritePending());

    // Data without permission, and data of the wrong length, are refused
    // and write nothing.
    EXPECT_EQ(Feed(c, DataFrame({0x77})).answer.bytes, Bytes{0x15});
    // The permitted range is two bytes, so the one-byte data frame that follows has the wrong
    // length and is refused.
    EXPECT_EQ(Feed(c, Request(0x83, 0x1000, 0x1001)).answer.bytes, Bytes{0x06});
    EXPECT_EQ(Feed(c, DataFrame({0x77})).answer.bytes, Bytes{0x15});
    EXPECT_EQ(c.Memory()[0x1000], 0x00);
    // A data frame with a wrong LRC while a write is pending is refused.
    EXPECT_EQ(Feed(c, Request(0x83, 0x1000, 0x1000)).answer.bytes, Bytes{0x06});
    Bytes bad = DataFrame({0x77});
    // XOR with 0xFF leaves the LRC wrong, so the controller refuses the frame instead of staying
    // silent, because a write was pending.
    bad.back() ^= 0xFF;
    EXPECT_EQ(Feed(c, bad).answer.bytes, Bytes{0x15});
    EXPECT_EQ(c.Memory()[0x1000], 0x00);
}

TEST(SimController, RefusesProtectedRangesAndNonsense) {
    ps4sim::Config config;
    // Protected ranges are inclusive pairs. nackCode replaces the refusal byte for every refusal
    // shown below.
    config.protect.push_back({0x1800, 0x18FF});
    config.nackCode = 0x21;
    Controller c{config};
    // A request that overlaps the protected range by even one byte, here 0x1800, is refused and
    // sets no pending write.
    EXPECT_EQ(Feed(c, Request(0x83, 0x17FF, 0x1800)).answer.bytes, Bytes{0x21}); // touches the range
    EXPECT_FALSE(c.WritePending());
    EXPECT_EQ(Feed(c, Request(0x83, 0x1900, 0x1900)).answer.bytes, Bytes{0x06});
    EXPECT_EQ(Feed(c, Request(0x82, 0x1801, 0x1800)).answer.bytes, Bytes{0x21}); // end before start
    // 0x1000..0x1100 is 257 bytes inclusive, which is too long to answer.
    EXPECT_EQ(Feed(c, Request(0x82, 0x1000, 0x1100)).answer.bytes, Bytes{0x21}); // 257 bytes
    // A request with a wrong LRC gets no answer at all.
    Bytes bad = Request(0x82, 0x1000, 0x1000);
    bad.back() ^= 1;
    const Fed f = Feed(c, bad);
    // The parser did deliver a frame, so ok is true, and the empty answer is the controller
    // choosing silence.
    EXPECT_TRUE(f.ok);
    EXPECT_TRUE(f.answer.bytes.empty());
}

TEST(SimController, FaultsChangeTheAnswerAsNamed) {
    // The reply a clean read of 0x1028..0x1029 would give. Each case below is derived from it.
    const Bytes reply = WithLrc({0x0C, 0x07, 0x14, 0x02, 0x34, 0x12});
    Bytes flippedData = reply;
    // Index 4 is the first data byte, which plain "corrupt" flips.
    flippedData[4] ^= 0xFF;
    Bytes flippedLrc = reply;
    flippedLrc.back() ^= 0xFF;
    // The count is raised from 2 to 3 and the LRC is recomputed for the changed frame, so only the
    // count is wrong.
    const Bytes wrongCount = WithLrc({0x0C, 0x07, 0x14, 0x03, 0x34, 0x12});
    struct Case {
        const char *ruleText;
        Bytes readAnswer; // to a read of 0x1028..0x1029 holding 34 12
        Bytes ackAnswer;  // to a write request
        // delayMs is the only field a delay fault changes. The bytes stay as they were.
        int delayMs;
    } cases[] = {
        {"drop", {}, {}, 0},
        {"short", Bytes(reply.begin(), reply.end() - 1), {}, 0},
        {"short=2", Bytes(reply.begin(), reply.begin() + 2), {0x06}, 0},
        {"corrupt", flippedData, {0xF9}, 0},
        {"corrupt=1",
         [&] {
             // "corrupt=1" flips index 1, the second header byte, instead of the default.
             Bytes b = reply;
             b[1] ^= 0xFF;
             return b;
         }(),
         {0xF9},
         0},
        {"lrc", flippedLrc, {0xF9}, 0},
        {"count", wrongCount, {0x06}, 0},
        {"nack", {0x15}, {0x15}, 0},
        {"nack=0x42", {0x42}, {0x42}, 0},
        {"noise", Cat({{0xFF, 0x55, 0xAA}, reply}), {0xFF, 0x55, 0xAA, 0x06}, 0},
        {"noise=1", Cat({{0xFF}, reply}), {0xFF, 0x06}, 0},
        {"delay=50", reply, {0x06}, 50},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ruleText);
        // A fresh controller and memory per case, so rules and pending writes don't carry over.
        Controller c{ps4sim::Config{}};
        c.Memory()[0x1028] = 0x34;
        c.Memory()[0x1029] = 0x12;
        FaultRule rule;
        std::string error;
        // "any:" matches every frame kind, and "*2" applies the fault twice, once to the read
        // (frame 1) and once to the permit (frame 2).
        ASSERT_TRUE(ps4sim::ParseFault(std::string("any:") + k.ruleText + "*2", &rule, &error)) << error;
        c.AddRule(rule);
        const Fed read = Feed(c, Request(0x82, 0x1028, 0x1029), 1);
        EXPECT_EQ(read.answer.bytes, k.readAnswer);
        // Applied to the one-byte ack 0x06, corrupt and lrc both flip that byte to 0xF9, short=2
        // leaves it whole, count leaves it alone, and noise puts its bytes in front.
        EXPECT_EQ(read.answer.delayMs, k.delayMs);
        const Fed permit = Feed(c, Request(0x83, 0x1028, 0x1028), 2);
        EXPECT_EQ(permit.answer.bytes, k.ackAnswer);
        // Only a refusal keeps the controller from doing what was asked.
        EXPECT_EQ(c.WritePending(), rule.fault.kind != FaultKind::Nack);
        // Two uses of a "*2" rule use it up.
        EXPECT_EQ(c.PendingRules(), 0u);
    }
}

TEST(SimController, ARefusedDataFrameWritesNothingButALostConfirmationDoes) {
    // A data-frame refusal leaves memory alone, while a dropped data answer loses only the 0x06.
    // The byte is still written.
    for (const char *ruleText : {"data:nack", "data:drop"}) {
        SCOPED_TRACE(ruleText);
        Controller c{ps4sim::Config{}};
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ps4sim::ParseFault(ruleText, &rule, &error));
        c.AddRule(rule);
        Feed(c, Request(0x83, 0x1000, 0x1000), 1);
        Feed(c, DataFrame({0x5A}), 2);
        // 0x00 is the untouched default byte. 0x5A shows that the write happened.
        EXPECT_EQ(c.Memory()[0x1000], std::string(ruleText) == "data:nack" ? 0x00 : 0x5A);
    }
}

TEST(SimController, RulesPickTheirFrames) {
    Controller c{ps4sim::Config{}};
    std::string error;
    FaultRule r;
    // With no count, the rule applies to one frame, the first permit.
    ASSERT_TRUE(ps4sim::ParseFault("permit:drop", &r, &error));
    c.AddRule(r);
    // "4:" starts the rule at frame 4 whatever its kind. "*2" then covers frames 4 and 5, one a
    // permit and one a read.
    ASSERT_TRUE(ps4sim::ParseFault("4:nack=0x30*2", &r, &error));
    c.AddRule(r);
    // 6 bytes is a clean one-byte read reply: header 2, command 1, count 1, data 1, LRC 1.
    EXPECT_EQ(Feed(c, Request(0x82, 0x1000, 0x1000), 1).answer.bytes.size(), 6u); // read: untouched
    EXPECT_TRUE(Feed(c, Request(0x83, 0x1000, 0x1000), 2).answer.bytes.empty());  // the permit rule
    // Frame 3 is a permit too, but the permit rule was used up on frame 2.
    EXPECT_EQ(Feed(c, Request(0x83, 0x1000, 0x1000), 3).answer.bytes, Bytes{0x06});
    EXPECT_EQ(Feed(c, Request(0x83, 0x1000, 0x1000), 4).answer.bytes, Bytes{0x30});
    EXPECT_EQ(Feed(c, Request(0x82, 0x1000, 0x1000), 5).answer.bytes, Bytes{0x30});
    // Frame 6 is past both uses of the frame rule, so the answer is clean again.
    EXPECT_EQ(Feed(c, Request(0x82, 0x1000, 0x1000), 6).answer.bytes.size(), 6u);
    EXPECT_EQ(c.PendingRules(), 0u);
}

TEST(SimController, RandomFaultsFollowTheSeed) {
    // Returns every answer and the count of faults applied, so whole runs can be compared.
    auto run = [](double rate, uint64_t seed) {
        Controller c{ps4sim::Config{}};
        // The empty list is the set of kinds to draw from. The check further down shows that an
        // empty set means the table's random kinds.
        c.SetRandom(rate, seed, {});
        std::vector<Bytes> answers;
        for (uint64_t i = 1; i <= 200; ++i) {
            answers.push_back(Feed(c, Request(0x82, 0x1000, 0x1001), i).answer.bytes);
        }
        return std::make_pair(answers, c.FaultsApplied());
    };
    // At a rate of 0.3 over 200 frames, about 60 faults are expected. The bounds 30 and 90 allow
    // for chance, and the same seed must give the same run.
    const auto a = run(0.3, 7);
    EXPECT_EQ(a, run(0.3, 7));
    EXPECT_NE(a.first, run(0.3, 8).first);
    EXPECT_GT(a.second, 30u);
    EXPECT_LT(a.second, 90u);
    // Rate 0 never applies a fault, and rate 1 applies one to each of the 200 frames.
    EXPECT_EQ(run(0.0, 7).second, 0u);
    EXPECT_EQ(run(1.0, 7).second, 200u);
}

TEST(SimFaultRule, Grammar) {
    struct Case {
        const char *text;
        bool ok;
        // Grammar as the cases show: an optional "TARGET:" or "FRAME:", then KIND, then "=ARG",
        // then "*TIMES".
        ps4sim::FaultTarget target;
        uint64_t atFrame;
        FaultKind kind;
        int arg;
        int times;
    } cases[] = {
        {"drop", true, ps4sim::FaultTarget::Any, 0, FaultKind::Drop, -1, 1},
        {"read:lrc*6", true, ps4sim::FaultTarget::Read, 0, FaultKind::Lrc, -1, 6},
        {"permit:nack=0x15", true, ps4sim::FaultTarget::Permit, 0, FaultKind::Nack, 0x15, 1},
        {"data:delay=300", true, ps4sim::FaultTarget::Data, 0, FaultKind::Delay, 300, 1},
        {"12:corrupt=4*2", true, ps4sim::FaultTarget::Any, 12, FaultKind::Corrupt, 4, 2},
        {"bogus", false, {}, 0, {}, 0, 0},
        {"read:", false, {}, 0, {}, 0, 0},
        {"0:drop", false, {}, 0, {}, 0, 0},
        {"write:drop", false, {}, 0, {}, 0, 0},
        {"nack=256", false, {}, 0, {}, 0, 0},
        {"drop*0", false, {}, 0, {}, 0, 0},
        {"short=-1", false, {}, 0, {}, 0, 0},
    };
    // Fields left unset get these values: arg is -1 when absent, times is 1 and atFrame is 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        FaultRule r;
        std::string error;
        ASSERT_EQ(ps4sim::ParseFault(c.text, &r, &error), c.ok);
        // Every rejection must come with an error message. The fields are not checked then.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.atFrame, c.atFrame);
        EXPECT_EQ(r.fault.kind, c.kind);
        EXPECT_EQ(r.fault.arg, c.arg);
        EXPECT_EQ(r.times, c.times);
    }
}

// stdout and stderr of a shell command.
std::string Output(const std::string &command) {
    // The command is run by the shell with stderr joined to stdout. A failed popen returns an
    // empty string, which then fails the searches that follow.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buf[512];
    // Reads until fread returns 0, at EOF or on an error. The exit status from pclose is not
    // looked at here.
    for (size_t n = 0; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

// The fault kinds come from one table: each is taken by its name, within its
// range, the parser's complaint lists it, random faults draw it when the
// table says so, and the help of ps4sim and of huxhost name it.
TEST(SimFaultKinds, EachIsParsedByNameAndNamedInBothHelps) {
    // PS4SIM and HUXHOST are program paths given to the build. They are quoted so paths with
    // spaces survive the shell.
    const std::string simHelp = Output(std::string("'") + PS4SIM + "' --help");
    const std::string hostHelp = Output(std::string("'") + HUXHOST + "' --help");
    // huxhost names the kinds in one sentence, wrapped over lines.
    const size_t from = hostHelp.find("; KIND ");
    const size_t to = hostHelp.find(" (see ps4sim --help)");
    ASSERT_NE(from, std::string::npos) << hostHelp;
    ASSERT_NE(to, std::string::npos) << hostHelp;
    std::string hostKinds;
    // Seven characters skip "; KIND ". A line break and the indent after it turn into one space,
    // so the wrapped sentence becomes one line to compare with the list.
    for (size_t i = from + 7; i < to; ++i) {
        if (hostHelp[i] == '\n') {
            while (i + 1 < to && hostHelp[i + 1] == ' ') {
                ++i;
            }
            hostKinds += ' ';
        } else {
            hostKinds += hostHelp[i];
        }
    }

    // The KIND list in ps4sim's help starts after this heading. Searches for each kind start here,
    // so earlier text can't match by chance.
    const size_t simKinds = simHelp.find("\n  KIND   ");
    ASSERT_NE(simKinds, std::string::npos) << simHelp;

    std::string all, randomSet;
    for (const ps4sim::FaultKindInfo &k : ps4sim::kFaultKinds) {
        const std::string name = k.name;
        SCOPED_TRACE(name);
        FaultRule r;
        std::string error;
        ASSERT_TRUE(ps4sim::ParseFault(name, &r, &error)) << error;
        EXPECT_EQ(r.fault.kind, k.kind);
        // A kind given without "=" has arg -1, and FaultName turns the kind back into the same
        // name.
        EXPECT_EQ(r.fault.arg, -1);
        EXPECT_EQ(ps4sim::FaultName(k.kind), name);
        if (k.argName != nullptr) {
            // maxArg is the largest argument accepted, and one more must fail, which tests the
            // upper bound exactly.
            ASSERT_TRUE(ps4sim::ParseFault(name + "=" + std::to_string(k.maxArg), &r, &error)) << error;
            EXPECT_EQ(r.fault.arg, k.maxArg);
            EXPECT_FALSE(ps4sim::ParseFault(name + "=" + std::to_string(k.maxArg + 1), &r, &error));
        } else {
            // Kinds with no argument refuse any "=value", even 0.
            EXPECT_FALSE(ps4sim::ParseFault(name + "=0", &r, &error));
        }
        // ps4sim: a line of the KIND list, "name[=ARG]" and what the fault does.
        const std::string usage = name + (k.argName != nullptr ? std::string("[=") + k.argName + "]" : "");
        // Each line has three spaces before the usage and one after it, so a name that is a prefix
        // of another doesn't match that other's line.
        const size_t at = simHelp.find("   " + usage + " ", simKinds);
        ASSERT_NE(at, std::string::npos) << simHelp;
        const std::string line = simHelp.substr(at, simHelp.find('\n', at) - at);
        EXPECT_NE(line.find(k.does), std::string::npos) << line;
        // "all" uses ", " to match the help sentence and the error text. randomSet uses "," to
        // match the --random-kinds default.
        all += (all.empty() ? "" : ", ") + name;
        if (k.random) {
            randomSet += (randomSet.empty() ? "" : ",") + name;
        }
    }
    EXPECT_EQ(hostKinds, all);
    EXPECT_NE(simHelp.find("--random-kinds LIST  kinds to draw from (default " + randomSet + ")\n"),
              std::string::npos)
        << simHelp;
    FaultRule r;
    std::string error;
    EXPECT_FALSE(ps4sim::ParseFault("bogus", &r, &error));
    EXPECT_NE(error.find("(" + all + ")"), std::string::npos) << error;

    // Without a set of its own, random faults draw the table's random kinds, all of them.
    std::set<std::string> drawn;
    Controller c{ps4sim::Config{}};
    // Rate 1.0 with seed 3 puts a fault on every frame. 400 frames are enough for this seed to
    // draw each random kind.
    c.SetRandom(1.0, 3, {});
    for (uint64_t i = 1; i <= 400; ++i) {
        const std::string verdict = Feed(c, Request(0x82, 0x1000, 0x1001), i).answer.tx.verdict;
        ASSERT_EQ(verdict.rfind("fault ", 0), 0u) << verdict;
        // The verdict reads "fault NAME", possibly followed by "=ARG" or ",…". The name is cut at
        // the first '=' or ','.
        drawn.insert(verdict.substr(6, verdict.find_first_of("=,", 6) - 6));
    }
    // Names are rebuilt in table order, so the comparison doesn't depend on the order they were
    // drawn in.
    std::string drawnSet;
    for (const ps4sim::FaultKindInfo &k : ps4sim::kFaultKinds) {
        if (drawn.count(k.name) != 0) {
            drawnSet += (drawnSet.empty() ? "" : ",") + std::string(k.name);
        }
    }
    EXPECT_EQ(drawnSet, randomSet);
    // randomSet has one more name than commas. This also rules out names drawn outside the table.
    EXPECT_EQ(drawn.size(), static_cast<size_t>(std::count(randomSet.begin(), randomSet.end(), ',') + 1));
}

// ------------------------------------------------------------------ on a pseudo-terminal

// The host's end of the line, as a plain raw descriptor.
class Client {
  public:
    explicit Client(const std::string &path) {
        // O_NONBLOCK keeps open and read from blocking. Read waits through poll instead.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) {
            termios t{};
            tcgetattr(fd_, &t);
            // Raw mode stops the terminal from changing bytes such as 0x0C and 0x0D or buffering
            // by line.
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Ok() const { return fd_ >= 0; }
    // ASSERT inside a void member ends only this call. The test goes on and fails.
    void Write(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads until n bytes are in or `ms` pass without a byte.
    Bytes Read(size_t n, int ms = 2000) {
        // Each read takes up to 256 bytes, so the result can hold more than n if more arrived. It
        // holds fewer when `ms` pass in silence or read fails.
        Bytes out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) {
                break;
            }
            uint8_t buf[256];
            const ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

  private:
    int fd_ = -1;
};

class SimPty : public ::testing::Test {
  protected:
    // Every fixture test starts with a default simulator. A test can call Open again, which
    // replaces it.
    void SetUp() override { Open(ps4sim::Config{}); }
    void Open(const ps4sim::Config &config) {
        // Assigning the new simulator destroys the one set up before it.
        sim_ = std::make_unique<ps4sim::Simulator>(config);
        std::string error;
        ASSERT_TRUE(sim_->OpenPty(&error)) << error;
        // Tracing is switched on before Start so the first frame is recorded.
        sim_->RecordTrace(true);
        ASSERT_TRUE(sim_->Start(&error)) << error;
    }
    std::unique_ptr<ps4sim::Simulator> sim_;
};

TEST_F(SimPty, ServesTheSlaveAndTracesEachFrame) {
    // Only the length limit on the name is checked here.
    EXPECT_LE(sim_->DriverName().size(), 11u);
    // Poke writes memory directly, before the host connects.
    sim_->Poke(0x100C, {0x41});
    Client c(sim_->Path());
    ASSERT_TRUE(c.Ok());
    c.Write(Request(0x82, 0x100C, 0x100C));
    EXPECT_EQ(c.Read(6), WithLrc({0x0C, 0x07, 0x14, 0x01, 0x41}));
    c.Write(Request(0x83, 0x100C, 0x100C));
    EXPECT_EQ(c.Read(1), Bytes{0x06});
    c.Write(DataFrame({0x49}));
    EXPECT_EQ(c.Read(1), Bytes{0x06});
    EXPECT_EQ(sim_->Peek(0x100C, 1), Bytes{0x49});
    // Each line has the frame number, the direction, a summary, a verdict after "->" and the raw
    // hex after "|". A request and its answer share a number.
    EXPECT_EQ(sim_->TraceLines(), (std::vector<std::string>{
                                      "#1 H>C read 100C..100C -> ok | 0C 07 82 10 0C 10 0C 85",
                                      "#1 C>H reply 100C..100C [41] -> ok | 0C 07 14 01 41 53",
                                      "#2 H>C write 100C..100C -> permitted | 0C 07 83 10 0C 10 0C 84",
                                      "#2 C>H ack -> ok | 06",
                                      "#3 H>C data 100C..100C [49] -> written | 0C 07 14 01 49 5B",
                                      "#3 C>H ack -> ok | 06",
                                  }));
}

TEST_F(SimPty, GarbageOnTheLineDoesNotWedgeIt) {
    Client c(sim_->Path());
    // Six bytes of garbage: a stray 0xFF, a header byte with no partner, then a header with the
    // unknown command 0x55. They all count as dropped.
    c.Write({0xFF, 0x0C, 0x00, 0x0C, 0x07, 0x55});
    c.Write(Request(0x82, 0x0040, 0x0041));
    // The reply to the following good request still arrives whole, 7 bytes.
    EXPECT_EQ(c.Read(7), WithLrc({0x0C, 0x07, 0x14, 0x02, 0x10, 0x00}));
    EXPECT_EQ(sim_->GetStats().frames, 1u);
    EXPECT_EQ(sim_->GetStats().droppedBytes, 6u);
}

TEST_F(SimPty, SilenceInsideAFrameDropsIt) {
    Open([] {
        ps4sim::Config c;
        // 20 ms of silence inside a frame discards it.
        c.frameTimeoutMs = 20;
        return c;
    }());
    Client c(sim_->Path());
    // Half a request, then silence, then a whole one: without the timeout
    // the first bytes would swallow part of the second.
    c.Write({0x0C, 0x07, 0x82, 0x00});
    // Waiting 200 ms, well past the timeout, gives it time to fire. Nothing is answered meanwhile.
    EXPECT_TRUE(c.Read(1, 200).empty());
    c.Write(Request(0x82, 0x004A, 0x004B));
    EXPECT_EQ(c.Read(7), WithLrc({0x0C, 0x07, 0x14, 0x02, 0x20, 0x01}));
    const std::vector<std::string> lines = sim_->TraceLines();
    ASSERT_FALSE(lines.empty());
    // "#-" marks bytes that never became a numbered frame.
    EXPECT_EQ(lines[0], "#- H>C partial -> dropped after silence | 0C 07 82 00");
}

TEST_F(SimPty, ServesAgainAfterTheHostClosesAndReopens) {
    // Each round's Client closes the descriptor when the round ends, so the simulator must keep
    // serving after the host goes away and comes back.
    for (int round = 0; round < 3; ++round) {
        Client c(sim_->Path());
        ASSERT_TRUE(c.Ok());
        c.Write(Request(0x82, 0x0040, 0x0041));
        EXPECT_EQ(c.Read(7).size(), 7u) << "round " << round;
    }
}

TEST_F(SimPty, UnaskedBytesReachTheHost) {
    Client c(sim_->Path());
    // SendRaw sends bytes with no request before them.
    ASSERT_TRUE(sim_->SendRaw({0xDE, 0xAD}));
    EXPECT_EQ(c.Read(2), (Bytes{0xDE, 0xAD}));
}

TEST_F(SimPty, PacingTakesAtLeastTheWireTime) {
    // 1200 baud, 10 bits a byte: 8 request bytes and 7 reply bytes need at
    // least 125 ms on the wire. (Only the lower bound is checked.)
    Open([] {
        ps4sim::Config c;
        c.pace = true;
        c.baud = 1200;
        return c;
    }());
    Client c(sim_->Path());
    const auto t0 = std::chrono::steady_clock::now();
    c.Write(Request(0x82, 0x0040, 0x0041));
    EXPECT_EQ(c.Read(7).size(), 7u);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // 15 bytes × 10 bits × 1000 / 1200 = 125 ms. The 1 ms taken off allows for timer rounding.
    EXPECT_GE(ms, 15 * 10 * 1000.0 / 1200 - 1);
}

TEST(SimDevice, ServesASerialDeviceAtTheGivenSettings) {
    // A pseudo-terminal pair stands in for a cable: the simulator takes the
    // slave as its device, the test talks on the master.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // posix_openpt, grantpt and unlockpt make the slave openable. ptsname gives its path, which
    // the simulator opens.
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    // The master is made raw so the bytes the test reads are the ones the simulator wrote.
    tcsetattr(master, TCSANOW, &t);

    ps4sim::Simulator sim;
    std::string error;
    ps4sim::LineConfig line;
    line.baud = 12345;
    // 12345 is not a standard rate, so it is refused, and the error text must name it.
    EXPECT_FALSE(sim.OpenDevice(device, line, &error)); // not a standard rate
    EXPECT_NE(error.find("12345"), std::string::npos);
    line.baud = 19200;
    // /dev/null opens but is not a terminal, so it is refused.
    EXPECT_FALSE(sim.OpenDevice("/dev/null", line, &error)); // not a terminal
    ASSERT_TRUE(sim.OpenDevice(device, line, &error)) << error;
    EXPECT_EQ(sim.Path(), device);
    ASSERT_TRUE(sim.Start(&error)) << error;
    const Bytes request = Request(0x82, 0x0040, 0x0041);
    ASSERT_EQ(write(master, request.data(), request.size()), 8);
    Bytes reply;
    // Each poll may take up to 2 s. A timeout or a failed read stops the test instead of looping.
    while (reply.size() < 7) {
        pollfd p{master, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        uint8_t buf[16];
        const ssize_t r = read(master, buf, sizeof buf);
        ASSERT_GT(r, 0);
        reply.insert(reply.end(), buf, buf + r);
    }
    EXPECT_EQ(reply, WithLrc({0x0C, 0x07, 0x14, 0x02, 0x10, 0x00}));
    sim.Stop();
    close(master);
}

TEST(SimProgram, PrintsItsPathServesAndDumpsWhenTerminated) {
    // mkstemp creates a unique empty file. It is closed at once so ps4sim can write the dump by
    // name.
    char dump[] = "/tmp/ps4sim_dumpXXXXXX";
    const int dumpFd = mkstemp(dump);
    ASSERT_GE(dumpFd, 0);
    close(dumpFd);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe, and the read end is closed in the child. Once the
    // parent closes the write end, EOF comes when the child exits.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dumpArg = dump;
    const char *argv[] = {PS4SIM,    "--quiet",     "--marker-start", "2000",   "--marker-size",
                          "256",     "--poke",      "2005=AB",        "--dump", dumpArg.c_str(),
                          "--fault", "1:nack=0x33", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, PS4SIM, &actions, nullptr, const_cast<char *const *>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string path;
    char ch = 0;
    // ps4sim's first line of output is the slave path it serves.
    while (read(out[0], &ch, 1) == 1 && ch != '\n') {
        path += ch;
    }
    close(out[0]);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    {
        Client c(path);
        ASSERT_TRUE(c.Ok());
        // The rule "1:nack=0x33" refuses frame 1, whatever it asks for.
        c.Write(Request(0x82, 0x0040, 0x0041)); // frame 1: refused by the scripted fault
        EXPECT_EQ(c.Read(1), Bytes{0x33});
        c.Write(Request(0x82, 0x004A, 0x004B));
        EXPECT_EQ(c.Read(7), WithLrc({0x0C, 0x07, 0x14, 0x02, 0x21, 0x01})); // 2000h + 256 + 1
        c.Write(Request(0x82, 0x2005, 0x2005));
        EXPECT_EQ(c.Read(6), WithLrc({0x0C, 0x07, 0x14, 0x01, 0xAB}));
        c.Write(Request(0x83, 0x2006, 0x2006));
        EXPECT_EQ(c.Read(1), Bytes{0x06});
        c.Write(DataFrame({0xCD}));
        EXPECT_EQ(c.Read(1), Bytes{0x06});
    }
    // SIGTERM must end the program with status 0 after it writes the dump.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ps4sim::Simulator image;
    std::string error;
    ASSERT_TRUE(image.LoadImage(dump, 0, &error)) << error;
    // 0xAB came from --poke and 0xCD from the write over the line. Both are in the dump.
    EXPECT_EQ(image.Peek(0x2005, 2), (Bytes{0xAB, 0xCD}));
    // The marker start word 0x2000 is stored at 0x0040 in the dumped memory.
    EXPECT_EQ(image.Peek(0x0040, 2), (Bytes{0x20, 0x00}));
    std::remove(dump);
}

TEST(SimMemory, ImageRoundTrip) {
    char path[] = "/tmp/ps4sim_imageXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    ps4sim::Simulator a;
    a.Poke(0x1000, {1, 2, 3});
    // 0xFFFF is the last address, which checks that the image covers all of memory.
    a.Poke(0xFFFF, {0x99});
    ASSERT_TRUE(a.DumpImage(path, &error)) << error;
    ps4sim::Simulator b;
    ASSERT_TRUE(b.LoadImage(path, 0, &error)) << error;
    EXPECT_EQ(b.Peek(0x1000, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(b.Peek(0xFFFF, 1), Bytes{0x99});
    // The default marker start word at 0x0040 is part of the image too.
    EXPECT_EQ(b.Peek(0x0040, 2), (Bytes{0x10, 0x00}));
    // Loaded at an offset, the image is cut at the end of memory.
    ps4sim::Simulator c;
    // Image byte N goes to 0xF000 + N, so the word at 0x0040 lands at 0xF040. Bytes past 0xFFFF
    // are dropped.
    ASSERT_TRUE(c.LoadImage(path, 0xF000, &error)) << error;
    EXPECT_EQ(c.Peek(0xF040, 2), (Bytes{0x10, 0x00}));
    std::remove(path);
}

// ps4sim's command line: mistakes end the program with status 2 and a line
// that names the option; --help prints the usage.
TEST(SimProgram, CommandLineMistakesAreNamed) {
    struct Case {
        const char *args;
        int exitCode;
        const char *output; // a piece of stdout and stderr
    } cases[] = {
        {"--help", 0, "Usage: ps4sim [options]"},
        {"--baud", 2, "ps4sim: --baud needs a value (see --help)"},
        {"--baud 0", 2, "ps4sim: bad rate '0'"},
        {"--bogus 1", 2, "ps4sim: unknown option '--bogus' (see --help)"},
        {"stray", 2, "ps4sim: unexpected argument 'stray' (see --help)"},
        {"--poke 100C=41,1FF", 2, "ps4sim: bad poke byte in '100C=41,1FF'"},
        {"--protect 20-10", 2, "ps4sim: bad range '20-10' (A-B in hexadecimal, A <= B)"},
        {"--quiet --data-bits 4", 2, "ps4sim: data bits must be 5 to 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // The arguments go through the shell unquoted, so each case string is split at its spaces
        // into separate arguments.
        FILE *pipe = popen((std::string("'") + PS4SIM + "' " + c.args + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        for (size_t n = 0; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) {
            out.append(buf, n);
        }
        const int status = pclose(pipe);
        // pclose gives the wait status, so WIFEXITED and WEXITSTATUS read the program's exit code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
}

} // namespace
