#include "identity/circuit.hpp"

#include <algorithm>

#include "circ/gate/gates.hpp"
#include "utils/fmt_join.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

namespace {

// The first instruction that uses a qubit at or beyond `n`, with that qubit.
std::optional<std::pair<size_t, uint8_t>> first_uncovered(std::span<const Instr32> instrs, uint8_t n) {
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
    return Circ(std::move(instrs), perm);
}

Circ Circ::new_no_perm(std::vector<Instr32> instrs) {
    int top = -1;
    for (Instr32 i : instrs) {
        for (uint8_t q : i.qargs_) top = std::max(top, static_cast<int>(q));
    }
    if (top + 1 > Permut32::MAX_LEN) panic("Permutation length must be less than or equal to 8");
    Permut32 perm = top < 0 ? Permut32{} : Permut32::identity(static_cast<uint8_t>(top + 1));
    return Circ(std::move(instrs), perm);
}

std::optional<std::string> Circ::stored_defect(std::span<const Instr32> instrs, Permut32 perm) {
    if (auto bad = first_uncovered(instrs, perm.len())) {
        return fmt::format("invalid circuit: instruction {} uses qubit {}, not below the permutation length {}",
                           bad->first, bad->second, perm.len());
    }
    return std::nullopt;
}

Instr32 Circ::at(size_t i) const {
    if (i >= instrs_.size()) {
        panic(fmt::format("Instruction index {} is out of range for a circuit of {} instructions", i, instrs_.size()));
    }
    return instrs_[i];
}

Instr32 Circ::at_cyclic(int64_t i) const {
    if (instrs_.empty()) panic(fmt::format("Instruction index {} is out of range for a circuit of 0 instructions", i));
    auto m = static_cast<int64_t>(instrs_.size());
    int64_t r = i % m;
    return instrs_[static_cast<size_t>(r < 0 ? r + m : r)];
}

Circ Circ::permut(Permut32 p) const {
    auto [big_p, q] = Permut32::coordinate_permute(perm_, p);
    std::vector<Instr32> out;
    out.reserve(instrs_.size());
    for (Instr32 i : instrs_) out.push_back(i.permut(q));
    return create(std::move(out), q * big_p * q.inv());
}

Circ Circ::rotate(int64_t n) const {
    auto m = static_cast<int64_t>(instrs_.size());
    if (n < -m || n > m) {
        panic(fmt::format("Rotation by {} is out of range for a circuit of {} instructions (allowed {} to {})", n, m,
                          -m, m));
    }
    std::vector<Instr32> out;
    out.reserve(instrs_.size());
    if (n >= 0) {
        auto k = static_cast<size_t>(n);
        Permut32 back = perm_.inv();
        out.insert(out.end(), instrs_.begin() + static_cast<ptrdiff_t>(k), instrs_.end());
        for (size_t i = 0; i < k; ++i) out.push_back(instrs_[i].permut(back));
    } else {
        auto k = static_cast<size_t>(m + n);
        for (size_t i = k; i < instrs_.size(); ++i) out.push_back(instrs_[i].permut(perm_));
        out.insert(out.end(), instrs_.begin(), instrs_.begin() + static_cast<ptrdiff_t>(k));
    }
    return create(std::move(out), perm_);
}

Circ Circ::inverse() const {
    std::vector<Instr32> out;
    out.reserve(instrs_.size());
    for (auto it = instrs_.rbegin(); it != instrs_.rend(); ++it) out.push_back(it->adjoint().permut(perm_));
    return create(std::move(out), perm_.inv());
}

Circ Circ::operator+(const Circ &b) const {
    auto [pa, pb] = Permut32::coordinate_permute(perm_, b.perm_);
    Permut32 back = pa.inv();
    std::vector<Instr32> out;
    out.reserve(instrs_.size() + b.instrs_.size());
    out.insert(out.end(), instrs_.begin(), instrs_.end());
    for (Instr32 i : b.instrs_) out.push_back(i.permut(back));
    return create(std::move(out), pb * pa);
}

std::vector<uint8_t> Circ::affected_qubits() const {
    std::vector<uint8_t> out;
    for (Instr32 i : instrs_) out.insert(out.end(), i.qargs_.begin(), i.qargs_.end());
    for (uint8_t k = 0, n = perm_.len(); k < n; ++k) {
        if (perm_.at(k) != k) out.push_back(k);
    }
    return out;
}

Circ Circ::compact_qubits() && {
    if (instrs_.empty()) return std::move(*this);
    // The largest member of affected_qubits, without building the list.
    int top = -1;
    for (Instr32 i : instrs_) {
        for (uint8_t q : i.qargs_) top = std::max(top, static_cast<int>(q));
    }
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
    for (size_t i = 1; i < instrs_.size(); ++i) {
        for (size_t j = i; j > 0 && instrs_[j - 1].disjoint(instrs_[j]) && instrs_[j] < instrs_[j - 1]; --j) {
            std::swap(instrs_[j - 1], instrs_[j]);
        }
    }
    return std::move(*this);
}

Circ Circ::remove_swaps() const {
    const Gate16 swap = gates::SWAP;
    const uint8_t n = perm_.len();
    // Images of the running relabelling: the wire whose content lies on each qubit.
    Permut32 w = Permut32::identity(n);
    std::vector<Instr32> out;
    out.reserve(instrs_.size());
    for (Instr32 i : instrs_) {
        if (i.gate() == swap) {
            w = w.swap_inputs(i.qargs_.index(0), i.qargs_.index(1));
        } else {
            out.push_back(i.permut(w));
        }
    }
    return create(std::move(out), perm_ * w.inv());
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
    const Gate16 swap = gates::SWAP;
    std::vector<Instr32> out = instrs_;
    for (auto [i, j] : perm_.generate_swaps()) {
        Instr32 s{swap, {}};
        s.qargs_.slots = {i, j};
        out.push_back(s);
    }
    return out;
}

void Circ::stable_hash(StableHasher &h) const {
    h.len(instrs_.size());
    for (Instr32 i : instrs_) i.stable_hash(h);
    perm_.stable_hash(h);
}

void Circ::encode(PostcardWriter &w) const {
    w.len(instrs_.size());
    for (Instr32 i : instrs_) i.encode(w);
    perm_.encode(w);
}

std::string Circ::str() const {
    return fmt::format("Circuit {{ {}{} }}", fjoin_opt_braces(instrs_, " ", "", " "), perm_);
}

std::string Circ::debug() const {
    return fmt::format("Circ {{ instrs: [{}], perm: {} }}", fjoin(instrs_, ", "), perm_);
}

std::strong_ordering operator<=>(const Circ &a, const Circ &b) {
    if (auto c = a.instrs_.size() <=> b.instrs_.size(); c != 0) return c;
    for (size_t i = 0; i < a.instrs_.size(); ++i) {
        if (auto c = a.instrs_[i] <=> b.instrs_[i]; c != 0) return c;
    }
    return a.perm_ <=> b.perm_;
}

}  // namespace tarnwick
