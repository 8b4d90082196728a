#pragma once
// Instr32: a gate handle and at most two qubit indices packed into 32 bits
// (gate in bits 0..15, slot 0 in bits 16..23, slot 1 in bits 24..31).
//
// Every Instr32 in memory holds qubits below 8 in its used slots (QArgs16 packing refuses others,
// and the stored form is checked where it is read), so relabelling and the 8-bit masks are exact.
// A gate of three or more qubits cannot become a compact instruction: packing fails.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "circ/gate.hpp"
#include "circ/qargs.hpp"
#include "groups/permutation.hpp"
#include "utils/postcard.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

struct Instr32 {
    Gate16 gate_;
    QArgs16 qargs_;

    /// The checked construction: the count must equal the gate's arity, the qubits must be
    /// distinct, then they are packed (below 8, at most two).
    static Instr32 create(Gate16 gate, std::span<const uint8_t> qubits);
    static Instr32 create(Gate16 gate, std::initializer_list<uint8_t> qubits) {
        return create(gate, std::span<const uint8_t>(qubits.begin(), qubits.size()));
    }
    /// Why a gate and two slot bytes from stored or plain data are no instruction of this model
    /// (a qubit of 8 or more, slot 1 behind an unused slot 0, one qubit twice, a count other than the
    /// gate's arity).
    static std::optional<std::string> stored_defect(Gate16 gate, uint8_t s0, uint8_t s1);

    Gate16 gate() const { return gate_; }
    /// The used qubits in slot order.
    std::span<const uint8_t> qargs() const { return qargs_.as_slice(); }

    /// Same gate, each used qubit q replaced by p[q]. A qubit the permutation does not cover fails
    /// rather than taking the stored 0 of an unused image field.
    Instr32 apply_permutation(Permut32 p) const {
        Instr32 out = *this;
        for (uint8_t i = 0, n = qargs_.len(); i < n; ++i) {
            uint8_t q = qargs_.slots[i];
            if (q >= p.len()) [[unlikely]]
                uncovered(p, q);
            out.qargs_.slots[i] = p.at(q);
        }
        return out;
    }
    Instr32 permut(Permut32 p) const { return apply_permutation(p); }
    /// Bit q set for each used qubit q.
    uint8_t arg_mask() const {
        uint8_t m = 0;
        for (uint8_t q : qargs_) m |= static_cast<uint8_t>(1u << q);
        return m;
    }
    bool disjoint(Instr32 other) const { return (arg_mask() & other.arg_mask()) == 0; }
    /// Frontier update: qubits new to `mask` must each be its lowest clear bit; none otherwise.
    std::optional<uint8_t> pass_mask(uint8_t mask) const;
    /// The largest used qubit, 0 when there is none.
    uint8_t largest_qubit() const;
    /// 0 or 1 when slot 0 or slot 1 is used and holds q.
    std::optional<uint8_t> position_of_qubit(uint8_t q) const;
    /// The adjoint gate on the same qubits (may register the adjoint gate).
    Instr32 adjoint() const { return Instr32{gate_.adjoint(), qargs_}; }

    /// The 32-bit packed word.
    uint32_t packed() const {
        return gate_.idx | (static_cast<uint32_t>(qargs_.slots[0]) << 16) |
               (static_cast<uint32_t>(qargs_.slots[1]) << 24);
    }

    void stable_hash(StableHasher &h) const {
        h.u16(gate_.idx);
        qargs_.stable_hash(h);
    }
    /// Gate display text, then the two slot bytes.
    void encode(PostcardWriter &w) const;
    /// Reads a stored instruction: unknown gate texts fail as the registry says; slots that break
    /// the model fail with PostcardError.
    template <class Reader>
    static Instr32 decode(Reader &r) {
        Gate16 gate = Gate16::from_name_or_fail(r.str());
        uint8_t s0 = r.u8();
        uint8_t s1 = r.u8();
        if (auto d = stored_defect(gate, s0, s1)) throw PostcardError(*d);
        Instr32 out{gate, {}};
        out.qargs_.slots = {s0, s1};
        return out;
    }

    /// "cx(0, 1)", "rz(pi/3)(2)".
    std::string str() const;

    friend bool operator==(Instr32, Instr32) = default;
    /// Qubits first, the gate index only between equal qubits.
    friend std::strong_ordering operator<=>(Instr32 a, Instr32 b) {
        if (auto c = a.qargs_ <=> b.qargs_; c != 0) return c;
        return a.gate_.idx <=> b.gate_.idx;
    }

private:
    [[noreturn]] static void uncovered(Permut32 p, uint8_t q);
};
static_assert(sizeof(Instr32) == 4);

/// Instr32::adjoint through a memo of the calling thread. A gate's adjoint never changes once known, and
/// asking the registry takes its lock, a cache line that every thread of a parallel round would write
/// for every instruction it inverts, and that a search would take for every instruction it keys. A
/// missing adjoint is looked for, or registered, as Gate16::adjoint says, and remembered only once it
/// exists.
class AdjointMemo {
public:
    static AdjointMemo &of_this_thread();
    Instr32 operator()(Instr32 i) {
        const size_t slot = i.gate_.idx % SLOTS;
        if (keys_[slot] != i.gate_.idx + 1u) {
            values_[slot] = i.gate_.adjoint().idx;
            keys_[slot] = i.gate_.idx + 1u;
        }
        return Instr32{Gate16{values_[slot]}, i.qargs_};
    }

private:
    static constexpr size_t SLOTS = 256;
    std::array<uint32_t, SLOTS> keys_{};  // gate index + 1, 0 for an empty slot
    std::array<uint16_t, SLOTS> values_{};
};

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::Instr32> : fmt::formatter<std::string_view> {
    auto format(tarnwick::Instr32 i, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(i.str(), ctx);
    }
};
