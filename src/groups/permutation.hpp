#pragma once
// Permut32: a qubit permutation of at most 8 points packed into one 32-bit word.
//
// Values that come from files or plain data are checked once where they are read
// (`Permut32::raw_defect`), so every permutation in memory keeps the invariants below and the
// operations need no further range checks beyond the cheap ones on their own arguments.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/panic.hpp"
#include "utils/postcard.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

struct Permut32;

/// Iterates over the images of points 0 to len-1; yields uint8_t.
struct Permut32Iter {
    using value_type = uint8_t;
    using difference_type = std::ptrdiff_t;

    uint32_t raw = 0;
    uint8_t idx = 0;

    uint8_t operator*() const { return static_cast<uint8_t>((raw >> (3 * idx)) & 7); }
    Permut32Iter &operator++() {
        ++idx;
        return *this;
    }
    Permut32Iter operator++(int) {
        auto old = *this;
        ++idx;
        return old;
    }
    bool operator==(std::default_sentinel_t) const { return idx >= ((raw >> 24) & 0xF); }
    bool operator==(const Permut32Iter &o) const { return raw == o.raw && idx == o.idx; }

    /// The iterator is its own range.
    Permut32Iter begin() const { return *this; }
    std::default_sentinel_t end() const { return {}; }
};

/// The SWAP pairs that realise a permutation, computed one at a time (see `generate_swaps`).
class SwapSequence {
public:
    using Pair = std::pair<uint8_t, uint8_t>;

    struct Iter {
        using value_type = Pair;
        using difference_type = std::ptrdiff_t;

        SwapSequence *seq = nullptr;
        Pair operator*() const { return seq->current_; }
        Iter &operator++() {
            seq->advance();
            return *this;
        }
        void operator++(int) { seq->advance(); }
        bool operator==(std::default_sentinel_t) const { return seq->done_; }
    };

    explicit SwapSequence(uint32_t raw);
    /// Single pass: begin() continues where the sequence stands.
    Iter begin() { return Iter{this}; }
    std::default_sentinel_t end() const { return {}; }
    /// The next pair, or none at the end.
    std::optional<Pair> next();

private:
    void advance();

    uint32_t work_;
    const Pair *pos_;
    const Pair *stop_;
    Pair current_{};
    bool done_ = false;
};

/// A permutation of at most 8 points: image of point i in bits 3i..3i+2, length in bits 24..27,
/// bits 28..31 and the image fields at or beyond the length always 0, so equal permutations
/// have equal `raw` values. Order is `raw` as an unsigned integer.
struct Permut32 {
    uint32_t raw = 0;

    static constexpr uint8_t MAX_LEN = 8;

    /// The identity of length n; n above 8 fails.
    static Permut32 identity(uint8_t n);
    /// Point i maps to values[i]; each value in order must be below 8, then not seen before;
    /// finally every value must be below the length.
    static Permut32 from_iter(std::span<const uint8_t> values);
    static Permut32 from_iter(std::initializer_list<uint8_t> values) {
        return from_iter(std::span<const uint8_t>(values.begin(), values.size()));
    }
    /// Packs at most 8 values that the caller knows form a permutation.
    static Permut32 from_iter_unchecked(std::span<const uint8_t> values) {
        // The one check kept: a ninth value would shift into the length field and beyond the word.
        if (values.size() > MAX_LEN) [[unlikely]]
            panic(fmt::format("Permutation length {} is above the limit of 8", values.size()));
        uint32_t r = 0;
        for (size_t i = 0; i < values.size(); ++i) r |= static_cast<uint32_t>(values[i]) << (3 * i);
        return Permut32{r | (static_cast<uint32_t>(values.size()) << 24)};
    }
    /// Length n whose first images are the members of `used` (bit q = value q) in ascending order,
    /// each further point i taking i when free, else the smallest free value. Used members beyond
    /// the first n are dropped; a member taken that is not below n fails, as the result would
    /// not be a permutation.
    static Permut32 from_iter_with_ext(uint8_t n, uint8_t used);
    /// Row n of ALL_PERMUTATIONS (all n! permutations in Heap order); n at most 8.
    static std::span<const Permut32> all(uint8_t n);

    /// Why `raw` is not a permutation of this model, or none when it is one.
    static std::optional<std::string> raw_defect(uint32_t raw);
    /// A value from stored or plain data; fails with PostcardError when `raw` is no permutation.
    static Permut32 from_stored(uint32_t raw);

    uint8_t len() const { return static_cast<uint8_t>((raw >> 24) & 0xF); }
    /// Image of point i; the stored 0 for points at or beyond the length; i of 8 or more fails.
    uint8_t at(uint8_t i) const {
        if (i >= 8) [[unlikely]]
            panic("assertion failed: idx < 8");
        return static_cast<uint8_t>((raw >> (3 * i)) & 7);
    }
    uint8_t operator[](uint8_t i) const { return at(i); }
    /// Stores v as the image of point i; both must be below 8.
    void set(uint8_t i, uint8_t v);
    /// Replaces the length; the images stay. n above 8 fails.
    void set_len(uint8_t n);
    /// Keeps points 0..n-1 (n not above the length) and clears the rest.
    Permut32 shrink(uint8_t n) const;
    /// Exchanges the images of points i and j.
    Permut32 swap_inputs(uint8_t i, uint8_t j) const {
        uint8_t a = at(i), b = at(j);
        uint32_t r = raw & ~((7u << (3 * i)) | (7u << (3 * j)));
        return Permut32{r | (static_cast<uint32_t>(b) << (3 * i)) | (static_cast<uint32_t>(a) << (3 * j))};
    }
    Permut32Iter iter() const { return Permut32Iter{raw, 0}; }
    Permut32Iter begin() const { return iter(); }
    std::default_sentinel_t end() const { return {}; }
    bool is_identity() const { return raw == identity_raw(len()); }

    /// The product: b applied first, then *this (c[i] = this[b[i]]). Lengths must match.
    Permut32 operator*(Permut32 b) const;
    Permut32 mul(Permut32 b) const { return *this * b; }
    /// q with q[p[i]] = i.
    Permut32 inv() const;
    Permut32 inverse() const { return inv(); }
    /// Both permutations at the longer length, the shorter one extended with fixed points.
    static std::pair<Permut32, Permut32> coordinate_permute(Permut32 a, Permut32 b);
    /// Moves bit i of bv to bit p[i] for every point i below the length.
    uint8_t permut_bv(uint8_t bv) const {
        uint8_t out = 0;
        uint8_t n = len();
        for (uint8_t i = 0; i < n; ++i) out |= static_cast<uint8_t>(((bv >> i) & 1) << ((raw >> (3 * i)) & 7));
        return out;
    }
    /// The exchanges, in order, that realise the permutation: sorting-network comparators of its
    /// length at which the working copy was out of order.
    SwapSequence generate_swaps() const { return SwapSequence(raw); }

    void stable_hash(StableHasher &h) const { h.u32(raw); }
    void encode(PostcardWriter &w) const { w.varint_u32(raw); }
    template <class Reader>
    static Permut32 decode(Reader &r) {
        return from_stored(r.varint_u32());
    }

    /// "(0 1 2)".
    std::string str() const;

    friend bool operator==(Permut32, Permut32) = default;
    friend auto operator<=>(Permut32 a, Permut32 b) { return a.raw <=> b.raw; }

    static constexpr uint32_t identity_raw(uint8_t n) {
        uint32_t images = n >= 8 ? 076543210u : (076543210u & ((1u << (3 * n)) - 1));
        return images | (static_cast<uint32_t>(n) << 24);
    }
};
static_assert(sizeof(Permut32) == 4);

/// All n! permutations of length n in the Heap order that ALL_PERMUTATIONS rows use.
std::vector<Permut32> all_permutation(uint8_t n);

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::Permut32> : fmt::formatter<std::string_view> {
    auto format(tarnwick::Permut32 p, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(p.str(), ctx);
    }
};
