#include "identity/subcircuit.hpp"

#include <array>

#include "utils/panic.hpp"

namespace tarnwick {

std::vector<uint32_t> subsets_of_size(size_t n, size_t k) {
    TW_ASSERT(n <= 32);
    std::vector<uint32_t> out;
    if (k > n) return out;
    // The next index list bumps the last index that can still grow and restarts the ones after it.
    std::array<size_t, 32> idx{};
    for (size_t i = 0; i < k; ++i) idx[i] = i;
    for (;;) {
        uint32_t mask = 0;
        for (size_t i = 0; i < k; ++i) mask |= uint32_t{1} << idx[i];
        out.push_back(mask);
        size_t i = k;
        while (i > 0 && idx[i - 1] == n - k + (i - 1)) --i;
        if (i == 0) return out;
        ++idx[i - 1];
        for (size_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
    }
}

std::span<const uint32_t> combinations(size_t n) {
    if (n > MAX_COMBINATION_LEN) {
        panic(fmt::format("Subcircuit splits cover identities of at most {} instructions, got {}", MAX_COMBINATION_LEN,
                          n));
    }
    using Rows = std::array<std::vector<uint32_t>, MAX_COMBINATION_LEN + 1>;
    static const Rows COMBINATIONS = [] {
        Rows rows;
        for (size_t len = 0; len <= MAX_COMBINATION_LEN; ++len) {
            for (size_t k = 0; k <= std::min(len, len / 2 + 1); ++k) {
                auto part = subsets_of_size(len, k);
                rows[len].insert(rows[len].end(), part.begin(), part.end());
            }
        }
        return rows;
    }();
    return COMBINATIONS[n];
}

IdentityWiring::IdentityWiring(const IdentityCirc &identity) : identity_(&identity) {
    const Circ &c = identity.circ();
    if (c.len() > MAX_LEN) {
        panic(fmt::format("Gate selections cover identities of at most {} instructions, got {}", MAX_LEN, c.len()));
    }
    nodes_.resize(c.len());
    for (size_t i = 0; i < c.len(); ++i) {
        Node &node = nodes_[i];
        const Instr32 instr = c[i];
        auto qubits = instr.qargs();
        node.nargs = static_cast<uint8_t>(qubits.size());
        WireLinks next = identity.qargs_forward(i);
        WireLinks prev = identity.qargs_backward(i);
        for (size_t a = 0; a < qubits.size(); ++a) {
            node.qubits[a] = qubits[a];
            node.next[a] = static_cast<uint8_t>(next[a]);
            node.prev[a] = static_cast<uint8_t>(prev[a]);
            node.neighbours |= (uint64_t{1} << next[a]) | (uint64_t{1} << prev[a]);
        }
    }
}

IdentitySubcircuit::IdentitySubcircuit(const IdentityWiring &wiring, uint64_t gates) : wiring_(&wiring), gates_(gates) {
    size_t n = wiring.len();
    if (n < 64 && (gates >> n) != 0) {
        panic(fmt::format("Gate selection {:#x} names instructions beyond the identity's {}", gates, n));
    }
}

template <bool Forward, class Out>
void IdentitySubcircuit::each_port(Out &&out) const {
    for (uint64_t rest = gates_; rest != 0; rest &= rest - 1) {
        size_t i = static_cast<size_t>(std::countr_zero(rest));
        for (size_t a = 0; a < wiring_->nargs(i); ++a) {
            size_t p = Forward ? wiring_->forward(i, a) : wiring_->backward(i, a);
            if (p == i || ((gates_ >> p) & 1) == 0) out(Port{wiring_->qubit(i, a), i, a});
        }
    }
}

std::vector<Port> IdentitySubcircuit::inputs() const {
    std::vector<Port> out;
    each_port<false>([&](Port p) { out.push_back(p); });
    return out;
}

std::vector<Port> IdentitySubcircuit::outputs() const {
    std::vector<Port> out;
    each_port<true>([&](Port p) { out.push_back(p); });
    return out;
}

bool IdentitySubcircuit::is_connected() const {
    if (gates_ == 0) return true;
    // Grows the reached set by whole neighbourhoods until it stops changing: the same set as a
    // breadth-first search from the first selected instruction.
    uint64_t reached = gates_ & (~gates_ + 1);
    uint64_t frontier = reached;
    while (frontier != 0) {
        uint64_t next = 0;
        for (uint64_t f = frontier; f != 0; f &= f - 1) next |= wiring_->neighbours(std::countr_zero(f));
        frontier = next & gates_ & ~reached;
        reached |= frontier;
    }
    return reached == gates_;
}

template <bool Forward>
bool IdentitySubcircuit::ports_distinct() const {
    // Qubits of compact instructions are below 8, so one byte records the qubits seen.
    uint32_t seen = 0;
    bool distinct = true;
    each_port<Forward>([&](Port p) {
        uint32_t bit = uint32_t{1} << p.qubit;
        if (seen & bit) distinct = false;
        seen |= bit;
    });
    return distinct;
}

bool IdentitySubcircuit::is_convex() const { return ports_distinct<false>() && ports_distinct<true>(); }

namespace {

// The working state of a split: the circuit as a fixed array with the selection mask beside it, and
// the block as a double-ended list with its qubit mask. Selections cover at most 64 instructions.
struct SplitState {
    std::array<Instr32, IdentityWiring::MAX_LEN> circ;
    size_t len = 0;
    uint64_t mask = 0;
    std::array<Instr32, 2 * IdentityWiring::MAX_LEN> block;
    size_t front = IdentityWiring::MAX_LEN, back = IdentityWiring::MAX_LEN;
    uint8_t block_qubits = 0;
    Permut32 perm, inv;

    void swap_with_next(size_t i) {
        std::swap(circ[i], circ[i + 1]);
        uint64_t a = (mask >> i) & 1, b = (mask >> (i + 1)) & 1;
        if (a != b) mask ^= uint64_t{3} << i;
    }
    bool touches_block(Instr32 in) const { return (in.arg_mask() & block_qubits) != 0; }
    void push_back(Instr32 in) {
        block[back++] = in;
        block_qubits |= in.arg_mask();
    }
    void push_front(Instr32 in) {
        block[--front] = in;
        block_qubits |= in.arg_mask();
    }
    /// Circ::rotate(k) for 0 < k < len: the first k move to the end, relabelled through P^-1.
    void rotate_left(size_t k) {
        for (size_t i = 0; i < k; ++i) circ[i] = circ[i].permut(inv);
        std::rotate(circ.begin(), circ.begin() + k, circ.begin() + len);
        mask = (mask >> k) | (k == 0 ? 0 : mask << (len - k));
        mask &= low_bits(len);
    }
    /// Circ::rotate(-k) for 0 < k < len: the last k move to the front, relabelled through P.
    void rotate_right(size_t k) {
        for (size_t i = len - k; i < len; ++i) circ[i] = circ[i].permut(perm);
        std::rotate(circ.begin(), circ.begin() + (len - k), circ.begin() + len);
        mask = (mask << k) | (mask >> (len - k));
        mask &= low_bits(len);
    }
    static uint64_t low_bits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }
};

}  // namespace

std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
    if (gates_ == 0) return std::nullopt;
    const Circ &id = wiring_->identity().circ();
    SplitState st;
    st.len = id.len();
    std::copy(id.instrs().begin(), id.instrs().end(), st.circ.begin());
    st.mask = gates_;
    st.perm = id.perm();
    st.inv = st.perm.inv();
    st.rotate_left(static_cast<size_t>(std::countr_zero(gates_)));

    // The block grows at its back while the selected gates can be brought to the front.
    bool stuck = false;
    while (st.mask != 0 && !stuck) {
        size_t i = static_cast<size_t>(std::countr_zero(st.mask));
        if (i == 0) {
            st.push_back(st.circ[0]);
            std::copy(st.circ.begin() + 1, st.circ.begin() + st.len, st.circ.begin());
            --st.len;
            st.mask >>= 1;
        } else if (st.circ[i - 1].disjoint(st.circ[i])) {
            st.swap_with_next(i - 1);
        } else {
            stuck = std::any_of(st.circ.begin(), st.circ.begin() + i, [&](Instr32 in) { return st.touches_block(in); });
            if (!stuck) st.rotate_left(i);
        }
    }
    // Then at its front, from the back of the circuit.
    while (st.mask != 0) {
        size_t j = 63 - static_cast<size_t>(std::countl_zero(st.mask));
        if (j == st.len - 1) {
            st.push_front(st.circ[j].permut(st.perm));
            --st.len;
            st.mask &= ~(uint64_t{1} << j);
        } else if (st.circ[j].disjoint(st.circ[j + 1])) {
            st.swap_with_next(j);
        } else {
            bool blocked = std::any_of(st.circ.begin() + j + 1, st.circ.begin() + st.len,
                                       [&](Instr32 in) { return st.touches_block(in.permut(st.perm)); });
            if (blocked) return std::nullopt;
            st.rotate_right(st.len - j - 1);
        }
    }

    std::vector<Instr32> block(st.block.begin() + st.front, st.block.begin() + st.back);
    std::vector<Instr32> rest(st.circ.begin(), st.circ.begin() + st.len);
    return std::pair{Circ::create(std::move(block), Permut32::identity(st.perm.len())),
                     Circ::create(std::move(rest), st.perm)};
}

std::vector<std::pair<Circ, Circ>> IdentitySubcircuit::par_subcircuit_splits(const IdentityCirc &identity) {
    return par_flat_map_splits(identity, [](Circ &&block, Circ &&rest) {
        std::vector<std::pair<Circ, Circ>> one;
        one.emplace_back(std::move(block), std::move(rest));
        return one;
    });
}

}  // namespace tarnwick
