#pragma once
// The stable content hash: SipHash-1-3 with zero keys over a fixed little-endian encoding, so every
// hash of the system is the same in every run, process and machine.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qreal_f64.hpp"

namespace tarnwick {

/// Streaming SipHash-c-d with a 128-bit key; 64-bit output.
template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const void *data, size_t n) {
        auto *p = static_cast<const uint8_t *>(data);
        length_ += n;
        while (ntail_ != 0 && n > 0) {
            push_byte(*p++);
            --n;
        }
        // Whole blocks straight from the input once aligned to a block boundary.
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t m = 0;
            for (int i = 0; i < 8; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
            compress(m);
        }
        while (n > 0) {
            push_byte(*p++);
            --n;
        }
    }

    /// The 8 little-endian bytes of `x`; one compression when the input so far fills whole blocks.
    void write_u64(uint64_t x) {
        if (ntail_ != 0) {
            uint8_t b[8];
            for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
            write(b, 8);
            return;
        }
        length_ += 8;
        compress(x);
    }

    /// write_u64 of word(0), word(1), ... word(n - 1), with the state kept in registers throughout
    /// when the input so far fills whole blocks.
    template <class Word>
    void write_u64s(size_t n, Word &&word) {
        if (ntail_ != 0) {
            for (size_t i = 0; i < n; ++i) write_u64(word(i));
            return;
        }
        uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        for (size_t i = 0; i < n; ++i) compress(v0, v1, v2, v3, word(i));
        v0_ = v0;
        v1_ = v1;
        v2_ = v2;
        v3_ = v3;
        length_ += 8 * n;
    }

    uint64_t finish() const {
        uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
        v3 ^= b;
        for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
        v0 ^= b;
        v2 ^= 0xff;
        for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    static void round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void push_byte(uint8_t b) {
        tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    static void compress(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3, uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
        v0 ^= m;
    }
    void compress(uint64_t m) { compress(v0_, v1_, v2_, v3_, m); }

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;
    int ntail_ = 0;
    uint64_t length_ = 0;
};

/// Feeds the system's fixed encoding of values into SipHash-1-3 with zero keys.
class StableHasher {
public:
    void u8(uint8_t x) { h_.write(&x, 1); }
    void u16(uint16_t x) { le(x, 2); }
    void u32(uint32_t x) { le(x, 4); }
    void u64(uint64_t x) { h_.write_u64(x); }
    void i64(int64_t x) { h_.write_u64(static_cast<uint64_t>(x)); }
    /// Sizes and counts, including sequence lengths.
    void len(size_t n) { u64(static_cast<uint64_t>(n)); }
    void qreal(Qreal x) { u64(x.repr()); }
    /// qreal of each element, without its count.
    void qreals(std::span<const Qreal> xs) {
        h_.write_u64s(xs.size(), [xs](size_t i) { return xs[i].repr(); });
    }
    void complex(Qreal re, Qreal im) { qreal(re); qreal(im); }
    /// UTF-8 bytes then 0xFF, no length.
    void str(std::string_view s) {
        h_.write(s.data(), s.size());
        u8(0xFF);
    }
    /// A sequence of bytes: its count, then the bytes.
    void byte_seq(std::span<const uint8_t> bytes) {
        len(bytes.size());
        h_.write(bytes.data(), bytes.size());
    }
    uint64_t finish() const { return h_.finish(); }

private:
    void le(uint64_t x, int width) {
        uint8_t b[8];
        for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
        h_.write(b, static_cast<size_t>(width));
    }
    SipHasher<1, 3> h_;
};

/// A value with a stable content hash exposes `void stable_hash(StableHasher &) const`.
template <class T>
concept StablyHashable = requires(const T &v, StableHasher &h) { v.stable_hash(h); };

/// The stable content hash of a value.
template <StablyHashable T>
uint64_t hash_value(const T &v) {
    StableHasher h;
    v.stable_hash(h);
    return h.finish();
}

}  // namespace tarnwick
