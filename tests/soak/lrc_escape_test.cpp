// What the check byte lets through. A read reply is protected by a plain XOR
// of every byte but the first; the driver looks at the byte count and the
// data, never at the first three header bytes. Replies are corrupted on
// purpose here (through the fake device, the driver's real read path) and
// every read is classed:
//   detected:  the first attempt failed, and the retry delivered the truth;
//   harmless:  accepted with the right data (only unexamined bytes changed);
//   undetected: accepted with wrong data.
// One corrupted byte is always detected or harmless. Two or more are
// undetected at the rate the XOR allows (about one in 255 when they hit the
// covered bytes), and two bytes swapped or one bit flipped in two bytes
// always pass the check. The measured rates are printed for the docs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "driver/abi/huxdrvr.h"
#include "tests/fake/fake_device.h"
#include "tests/support/test_log.h"

namespace {

using fake::Bytes;

constexpr uint16_t kMarkerStart = 0x1000;
constexpr uint16_t kMarkerEnd = 0x1FFF;

uint8_t Lrc(const Bytes &b, size_t n) {
    uint8_t x = 0;
    for (size_t i = 1; i < n; ++i) {
        x ^= b[i];
    }
    return x;
}

enum class Corruption { RandomBytes, SameBitTwice, Swap };

struct Tally {
    int trials = 0;
    int detected = 0;
    int harmless = 0;
    int undetected = 0;
    double Rate() const { return static_cast<double>(undetected) / trials; }
};

class LrcEscape : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::Reset();
        testlog::Clear();
        fake::Device &dev = fake::AddDevice("COM1");
        // The controller: the first reply of a read is the corrupted one
        // (when one is set), every later one is right.
        dev.onWrite = [this](fake::Device &d, const Bytes &frame) {
            if (frame.size() != 8 || frame[2] != 0x82) {
                return;
            }
            const uint16_t first = static_cast<uint16_t>((frame[3] << 8) | frame[4]);
            const uint16_t last = static_cast<uint16_t>((frame[5] << 8) | frame[6]);
            Bytes reply = {0x0C, 0x07, 0x14, static_cast<uint8_t>(last - first + 1)};
            for (uint32_t a = first; a <= last; ++a) {
                reply.push_back(memory_[a]);
            }
            reply.push_back(Lrc(reply, reply.size()));
            if (!corrupted_.empty()) {
                d.Queue(corrupted_);
                corrupted_.clear();
            } else {
                d.Queue(reply);
            }
            ++requests_;
        };
        memory_[0x40] = kMarkerStart >> 8;
        memory_[0x41] = kMarkerStart & 0xFF;
        memory_[0x4A] = (kMarkerEnd + 2) >> 8;
        memory_[0x4B] = (kMarkerEnd + 2) & 0xFF;
        StartParams start{};
        std::snprintf(start.name, sizeof start.name, "COM1");
        start.enabled = 1;
        start.timeout = 5;
        start.settings = LineSettings{9600, 8, 0, 0};
        DriverRequest request{};
        request.context = &context_;
        request.op = HUX_OP_COLD_START;
        request.data = &start;
        ASSERT_EQ(HuxMain(&request), HUX_OK);
        ASSERT_EQ(context_.markerEnd, kMarkerEnd);
    }

    // One read of `bytes` bytes (1: MB, 2: MW, more: a block of bytes) whose
    // first reply is corrupted.
    void Trial(int bytes, Corruption how, int count, Tally *tally) {
        const uint16_t offset = static_cast<uint16_t>(rng_() % 1024) * 2;
        for (int i = 0; i < bytes; ++i) {
            memory_[kMarkerStart + offset + i] = static_cast<uint8_t>(rng_());
        }
        // The right reply, then its corruption.
        Bytes reply = {0x0C, 0x07, 0x14, static_cast<uint8_t>(bytes)};
        for (int i = 0; i < bytes; ++i) {
            reply.push_back(memory_[kMarkerStart + offset + i]);
        }
        reply.push_back(Lrc(reply, reply.size()));
        Bytes bad = reply;
        const size_t n = bad.size();
        if (how == Corruption::RandomBytes) {
            std::vector<size_t> positions;
            while (static_cast<int>(positions.size()) < count) {
                const size_t p = rng_() % n;
                if (std::find(positions.begin(), positions.end(), p) == positions.end()) {
                    positions.push_back(p);
                }
            }
            for (size_t p : positions) {
                bad[p] ^= static_cast<uint8_t>(1 + rng_() % 255);
            }
        } else if (how == Corruption::SameBitTwice) {
            const size_t a = rng_() % n;
            size_t b = rng_() % n;
            while (b == a) {
                b = rng_() % n;
            }
            const uint8_t bit = static_cast<uint8_t>(1u << (rng_() % 8));
            bad[a] ^= bit;
            bad[b] ^= bit;
        } else {
            // Two different data bytes change places.
            if (bytes < 2) {
                return;
            }
            const size_t a = 4 + rng_() % bytes;
            size_t b = 4 + rng_() % bytes;
            while (b == a) {
                b = 4 + rng_() % bytes;
            }
            if (reply[a] == reply[b]) {
                reply[b] ^= 0x5A;
                memory_[kMarkerStart + offset + (b - 4)] = reply[b];
                reply.back() = Lrc(reply, reply.size() - 1);
            }
            bad = reply;
            std::swap(bad[a], bad[b]);
        }
        corrupted_ = bad;
        requests_ = 0;

        std::vector<uint8_t> buffer(bytes < 3 ? 4 : static_cast<size_t>(bytes), 0xEE);
        GateTransfer transfer{};
        transfer.address = "MB?????";
        transfer.gateAddr =
            bytes == 2 ? GateAddr{0, 'W', offset / 2, -1, 16} : GateAddr{0, 'B', offset, -1, 8};
        transfer.count = bytes < 3 ? 1 : bytes;
        transfer.values = buffer.data();
        DriverRequest request{};
        request.context = &context_;
        request.op = bytes < 3 ? HUX_OP_SINGLE_READ : HUX_OP_BLOCK_READ;
        request.data = &transfer;
        const int32_t result = HuxMain(&request);
        fake::FindDevice(std::string("COM1"))->pieces.clear();
        fake::ClearCalls();
        testlog::Clear();
        ASSERT_EQ(result, HUX_OK) << "the retry gets the right reply";

        bool right = true;
        for (int i = 0; i < bytes; ++i) {
            const uint8_t got = bytes < 3 ? buffer[2 + i] : buffer[i];
            right = right && got == memory_[kMarkerStart + offset + i];
        }
        ++tally->trials;
        if (requests_ > 1) {
            ASSERT_TRUE(right) << "a retry delivered wrong data";
            ++tally->detected;
        } else if (right) {
            ++tally->harmless;
        } else {
            ++tally->undetected;
        }
    }

    static void Print(const char *what, int bytes, const Tally &t) {
        std::printf(
            "  %-28s %2d data bytes: %6d trials, detected %6d, harmless %5d, undetected %4d (%.3f%%)\n", what,
            bytes, t.trials, t.detected, t.harmless, t.undetected, 100.0 * t.Rate());
    }

    std::mt19937_64 rng_{20250611};
    std::vector<uint8_t> memory_ = std::vector<uint8_t>(65536, 0);
    Bytes corrupted_;
    int requests_ = 0;
    ComContext context_{};
};

TEST_F(LrcEscape, OneCorruptedByteIsAlwaysDetectedOrHarmless) {
    for (int bytes : {1, 2, 64}) {
        Tally t;
        for (int i = 0; i < 3000; ++i) {
            Trial(bytes, Corruption::RandomBytes, 1, &t);
        }
        Print("one byte", bytes, t);
        EXPECT_EQ(t.undetected, 0);
        // Only the first byte (1 in bytes + 5) escapes the check, unexamined.
        EXPECT_GT(t.detected, t.harmless);
    }
}

TEST_F(LrcEscape, SeveralCorruptedBytesEscapeAtTheRateOfTheXor) {
    // HUX_LRC_TRIALS sets the trials per case for a closer measurement.
    const char *env = std::getenv("HUX_LRC_TRIALS");
    const int trials = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20000;
    for (int count : {2, 3, 4}) {
        for (int bytes : {1, 2, 64}) {
            Tally t;
            for (int i = 0; i < trials; ++i) {
                Trial(bytes, Corruption::RandomBytes, count, &t);
            }
            char what[32];
            std::snprintf(what, sizeof what, "%d bytes corrupted", count);
            Print(what, bytes, t);
            // Random errors in the covered bytes cancel out in about one
            // case of 255; not every escape changes the data.
            EXPECT_LT(t.Rate(), 1.0 / 100);
        }
    }
}

TEST_F(LrcEscape, TheSameBitFlippedInTwoBytesOrTwoBytesSwappedPassTheCheck) {
    for (int bytes : {2, 64}) {
        Tally flips;
        Tally swaps;
        for (int i = 0; i < 5000; ++i) {
            Trial(bytes, Corruption::SameBitTwice, 2, &flips);
            Trial(bytes, Corruption::Swap, 2, &swaps);
        }
        Print("same bit in two bytes", bytes, flips);
        Print("two data bytes swapped", bytes, swaps);
        // Every swap passes the XOR and the byte count: wrong data.
        EXPECT_EQ(swaps.undetected, swaps.trials);
        // A bit flipped twice passes unless byte 0 takes one flip; it gives
        // wrong data whenever a data byte takes one and the count does not.
        EXPECT_GT(flips.undetected, flips.trials / 4);
    }
}

} // namespace
