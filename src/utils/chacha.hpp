#pragma once
// ChaCha stream generator (64-bit key counter, zero nonce) and the OS-seeded ChaCha12 that draws random states.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick {

/// The ChaCha block function: `rounds` rounds (even) over the 16-word input, then the input added word by word.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16> &input, int rounds);

/// 32 random bytes from the operating system (getrandom); an internal failure when it cannot deliver them.
std::array<uint8_t, 32> os_seed();

/// A ChaCha keystream read as 32-bit words: 256-bit key, 64-bit block counter from 0 in words 12-13, zero
/// stream id in words 14-15.
template <int Rounds>
class ChaChaRng {
public:
    explicit ChaChaRng(const std::array<uint8_t, 32> &key) {
        input_[0] = 0x61707865;
        input_[1] = 0x3320646e;
        input_[2] = 0x79622d32;
        input_[3] = 0x6b206574;
        for (size_t i = 0; i < 8; ++i) {
            input_[4 + i] = static_cast<uint32_t>(key[4 * i]) | static_cast<uint32_t>(key[4 * i + 1]) << 8 |
                            static_cast<uint32_t>(key[4 * i + 2]) << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24;
        }
    }

    /// A fresh generator keyed from the operating system.
    static ChaChaRng from_os() { return ChaChaRng(os_seed()); }

    uint32_t next_u32() {
        if (pos_ == 16) refill();
        return block_[pos_++];
    }

    /// Two consecutive words, the first one low.
    uint64_t next_u64() {
        uint64_t lo = next_u32();
        uint64_t hi = next_u32();
        return lo | hi << 32;
    }

    /// Uniform in [0, 1) with 53 significant bits: (u >> 11) * 2^-53.
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

private:
    void refill() {
        block_ = chacha_block(input_, Rounds);
        if (++input_[12] == 0) ++input_[13];
        pos_ = 0;
    }

    std::array<uint32_t, 16> input_{};
    std::array<uint32_t, 16> block_{};
    size_t pos_ = 16;
};

using ChaCha12 = ChaChaRng<12>;

}  // namespace tarnwick
