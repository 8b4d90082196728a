/*
 * Builds and transforms circuits made of Instr32 instructions and a trailing Permut32.
 * Constructors check that each used qubit lies below the permutation's length. Every derived
 * operation allocates its result with uninit, writes instructions through data_mut and computes
 * the new permutation from the old ones, unchecked. Hashing, encoding and ordering read the count,
 * then the instructions, then the permutation.
 */
#include "identity/circuit.hpp"

#include <algorithm>

#include "circ/gate/gates.hpp"
#include "utils/fmt_join.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

namespace {

// The first instruction that uses a qubit at or beyond `n`, with that qubit.
std::optional<std::pair<size_t, uint8_t>> first_uncovered(std::span<const Instr32> instrs, uint8_t n) {
    // Returns the earliest offender, because it scans instructions in order and each one's qubits
    // in order.
    for (size_t i = 0; i < instrs.size(); ++i) {
        for (uint8_t q : instrs[i].qargs_) {
            if (q >= n) return std::pair{i, q};
        }
    }
    return std::nullopt;
}

}  // namespace

Circ Circ::create(std::vector<Instr32> instrs, Permut32 perm) {
    if (first_uncovered(instrs, perm.len())) panic("Permutation length must be greater than the max qubit index.");
    return Circ(std::span<const Instr32>(instrs), perm);
}

Circ Circ::new_no_perm(std::vector<Instr32> instrs) {
    // Starts at -1 so that a circuit using no qubit gets the empty permutation; "cx02" ends with
    // top = 2 and gets identity(3).
    int top = -1;
    for (Instr32 i : instrs) {
        for (uint8_t q : i.qargs_) top = std::max(top, static_cast<int>(q));
    }
    if (top + 1 > Permut32::MAX_LEN) panic("Permutation length must be less than or equal to 8");
    Permut32 perm = top < 0 ? Permut32{} : Permut32::identity(static_cast<uint8_t>(top + 1));
    return Circ(std::span<const Instr32>(instrs), perm);
}

std::optional<std::string> Circ::stored_defect(std::span<const Instr32> instrs, Permut32 perm) {
    if (auto bad = first_uncovered(instrs, perm.len())) {
        return fmt::format("invalid circuit: instruction {} uses qubit {}, not below the permutation length {}",
                           bad->first, bad->second, perm.len());
    }
    return std::nullopt;
}

Instr32 Circ::at(size_t i) const {
    if (i >= len()) {
        panic(fmt::format("Instruction index {} is out of range for a circuit of {} instructions", i, len()));
    }
    return data()[i];
}

Instr32 Circ::at_cyclic(int64_t i) const {
    if (len() == 0) panic(fmt::format("Instruction index {} is out of range for a circuit of 0 instructions", i));
    auto m = static_cast<int64_t>(len());
    // The % operator keeps the dividend's sign, so a negative remainder is lifted by m: with 3
    // instructions, i = -4 gives r = -1 and index 2.
    int64_t r = i % m;
    return data()[static_cast<size_t>(r < 0 ? r + m : r)];
}

// Every operation below maps instructions through permutations that cover their qubits, so its
// result keeps the invariant without a check.

Circ Circ::permut(Permut32 p) const {
    // Both permutations come back on a common length. The instructions map through q, and the
    // stored permutation becomes q * P * q^-1.
    auto [big_p, q] = Permut32::coordinate_permute(perm_, p);
    Circ out = uninit(len(), q * big_p * q.inv());
    const Instr32 *in = data();
    Instr32 *o = out.data_mut();
    for (size_t i = 0; i < len(); ++i) o[i] = in[i].permut(q);
    return out;
}

Circ Circ::rotate(int64_t n) const {
    auto m = static_cast<int64_t>(len());
    if (n < -m || n > m) {
        panic(fmt::format("Rotation by {} is out of range for a circuit of {} instructions (allowed {} to {})", n, m,
                          -m, m));
    }
    Circ out = uninit(len(), perm_);
    const Instr32 *in = data();
    Instr32 *o = out.data_mut();
    if (n >= 0) {
        auto k = static_cast<size_t>(n);
        Permut32 back = perm_.inv();
        std::copy(in + k, in + len(), o);
        // Instructions wrapped to the back now run after the permutation, so they map through its
        // inverse: "h0 cx01" with (1 0) and n = 1 gives "cx01 h1".
        for (size_t i = 0; i < k; ++i) o[len() - k + i] = in[i].permut(back);
    } else {
        auto k = static_cast<size_t>(m + n);
        // Wrapped instructions now run before the permutation, so they map through it: the same
        // circuit with n = -1 gives "cx10 h0".
        for (size_t i = k; i < len(); ++i) o[i - k] = in[i].permut(perm_);
        std::copy(in, in + k, o + (len() - k));
    }
    return out;
}

Circ Circ::inverse() const {
    Circ out = uninit(len(), perm_.inv());
    const Instr32 *in = data();
    Instr32 *o = out.data_mut();
    AdjointMemo &adjoint = AdjointMemo::of_this_thread();
    // Instructions are reversed, replaced by their adjoints, then mapped by P: "h0 s1" with (1 0)
    // becomes "sdg0 h1".
    for (size_t i = 0; i < len(); ++i) o[i] = adjoint(in[len() - 1 - i]).permut(perm_);
    return out;
}

Circ Circ::operator+(const Circ &b) const {
    auto [pa, pb] = Permut32::coordinate_permute(perm_, b.perm_);
    // b runs after this circuit's permutation, so b's instructions map through its inverse while
    // this circuit's own are copied as they are: "h0" with (1 0) plus "x0" gives "h0 x1".
    Permut32 back = pa.inv();
    Circ out = uninit(len() + b.len(), pb * pa);
    Instr32 *o = out.data_mut();
    std::copy(data(), data() + len(), o);
    const Instr32 *bi = b.data();
    for (size_t i = 0; i < b.len(); ++i) o[len() + i] = bi[i].permut(back);
    return out;
}

std::vector<uint8_t> Circ::affected_qubits() const {
    std::vector<uint8_t> out;
    for (Instr32 i : instrs()) out.insert(out.end(), i.qargs_.begin(), i.qargs_.end());
    for (uint8_t k = 0, n = perm_.len(); k < n; ++k) {
        if (perm_.at(k) != k) out.push_back(k);
    }
    return out;
}

Circ Circ::compact_qubits() && {
    // An empty circuit keeps its whole permutation, moved points included.
    if (len() == 0) return std::move(*this);
    // The largest member of affected_qubits, without building the list.
    int top = -1;
    for (Instr32 i : instrs()) {
        for (uint8_t q : i.qargs_) top = std::max(top, static_cast<int>(q));
    }
    // Only points above the largest used qubit are scanned, from the top down, and the first moved
    // one sets the cut; "h1" under identity(4) is cut to 2 points.
    for (int k = perm_.len() - 1; k > top; --k) {
        if (perm_.at(static_cast<uint8_t>(k)) != k) {
            top = k;
            break;
        }
    }
    if (top >= 0 && top + 1 < perm_.len()) perm_ = perm_.shrink(static_cast<uint8_t>(top + 1));
    return std::move(*this);
}

Circ Circ::reorder_instrs() && {
    Instr32 *c = data_mut();
    for (size_t i = 1; i < len(); ++i) {
        // An instruction walks left only past neighbours that share no qubit and compare greater.
        // "h2 x1 h0 cx01" ends as "h0 x1 cx01 h2", with cx01 stopping at x1.
        for (size_t j = i; j > 0 && c[j - 1].disjoint(c[j]) && c[j] < c[j - 1]; --j) std::swap(c[j - 1], c[j]);
    }
    return std::move(*this);
}

Circ Circ::remove_swaps() const {
    const Gate16 swap = gates::SWAP;
    const uint8_t n = perm_.len();
    // Images of the running relabelling: the wire whose content lies on each qubit.
    Permut32 w = Permut32::identity(n);
    size_t kept = 0;
    for (Instr32 i : instrs()) kept += i.gate() != swap;
    if (kept == len()) return *this;
    Circ out = uninit(kept, perm_);
    Instr32 *o = out.data_mut();
    for (Instr32 i : instrs()) {
        if (i.gate() == swap) {
            // A SWAP only updates the relabelling that later instructions map through, and the
            // permutation absorbs its inverse: "swap01 h0" becomes "h1" under (1 0).
            w = w.swap_inputs(i.qargs_.index(0), i.qargs_.index(1));
        } else {
            *o++ = i.permut(w);
        }
    }
    out.perm_ = perm_ * w.inv();
    return out;
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
    const Gate16 swap = gates::SWAP;
    std::vector<Instr32> out(instrs().begin(), instrs().end());
    // Images {1, 2, 0} give swap02 then swap12, appended after the instructions.
    for (auto [i, j] : perm_.generate_swaps()) {
        Instr32 s{swap, {}};
        s.qargs_.slots = {i, j};
        out.push_back(s);
    }
    return out;
}

void Circ::stable_hash(StableHasher &h) const {
    h.len(len());
    for (Instr32 i : instrs()) i.stable_hash(h);
    perm_.stable_hash(h);
}

void Circ::encode(PostcardWriter &w) const {
    w.len(len());
    for (Instr32 i : instrs()) i.encode(w);
    perm_.encode(w);
}

std::string Circ::str() const {
    return fmt::format("Circuit {{ {}{} }}", fjoin_opt_braces(instrs(), " ", "", " "), perm_);
}

std::string Circ::debug() const {
    return fmt::format("Circ {{ instrs: [{}], perm: {} }}", fjoin(instrs(), ", "), perm_);
}

std::strong_ordering operator<=>(const Circ &a, const Circ &b) {
    // Length decides first, so a shorter circuit sorts before a longer one whatever its contents.
    if (auto c = a.len() <=> b.len(); c != 0) return c;
    const Instr32 *x = a.data(), *y = b.data();
    for (size_t i = 0; i < a.len(); ++i) {
        if (auto c = x[i] <=> y[i]; c != 0) return c;
    }
    return a.perm_ <=> b.perm_;
}

}  // namespace tarnwick
