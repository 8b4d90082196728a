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

namespace {

void check_row(size_t n) {
    if (n > MAX_COMBINATION_LEN) {
        panic(fmt::format("Subcircuit splits cover identities of at most {} instructions, got {}", MAX_COMBINATION_LEN,
                          n));
    }
}

}  // namespace

std::span<const uint32_t> combinations(size_t n) {
    check_row(n);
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
    if (!link_wires()) {
        // A wire that does not close up, or an instruction that names one qubit twice: the neighbour
        // queries say what is wrong.
        for (size_t i = 0; i < c.len(); ++i) {
            WireLinks next = identity.qargs_forward(i);
            WireLinks prev = identity.qargs_backward(i);
            for (size_t a = 0; a < next.size(); ++a) {
                nodes_[i].next[a] = static_cast<uint8_t>(next[a]);
                nodes_[i].prev[a] = static_cast<uint8_t>(prev[a]);
            }
        }
    }
    for (size_t i = 0; i < c.len(); ++i) {
        Node &node = nodes_[i];
        for (size_t a = 0; a < node.nargs; ++a) {
            node.neighbours |= (uint64_t{1} << node.next[a]) | (uint64_t{1} << node.prev[a]);
            node.before[a] = node.prev[a] == i ? 0 : uint64_t{1} << node.prev[a];
            node.after[a] = node.next[a] == i ? 0 : uint64_t{1} << node.next[a];
        }
    }
}

bool IdentityWiring::link_wires() {
    const Circ &c = identity_->circ();
    const auto instrs = c.instrs();
    const Permut32 p = c.perm();
    // The first and the last (instruction, slot) on each qubit; one pass links each to the next on it.
    constexpr uint8_t NONE = 0xFF;
    std::array<uint8_t, QArgs16::MAX_QUBITS> first, first_slot, last, last_slot;
    first.fill(NONE);
    last.fill(NONE);
    for (size_t i = 0; i < instrs.size(); ++i) {
        Node &node = nodes_[i];
        const auto qubits = instrs[i].qargs();
        node.nargs = static_cast<uint8_t>(qubits.size());
        if (qubits.size() == 2 && qubits[0] == qubits[1]) return false;
        for (uint8_t a = 0; a < qubits.size(); ++a) {
            const uint8_t q = qubits[a];
            node.qubits[a] = q;
            if (last[q] == NONE) {
                first[q] = static_cast<uint8_t>(i);
                first_slot[q] = a;
            } else {
                nodes_[last[q]].next[last_slot[q]] = static_cast<uint8_t>(i);
                node.prev[a] = last[q];
            }
            last[q] = static_cast<uint8_t>(i);
            last_slot[q] = a;
        }
    }
    // Around the cycle, wire q leaves the circuit and comes back as wire P(q): the last gate on q links to
    // the first gate on P(q), which must not lie beyond it (the queries look around the cycle once).
    for (uint8_t q = 0; q < QArgs16::MAX_QUBITS; ++q) {
        if (last[q] == NONE) continue;
        const uint8_t y = p.at(q);
        if (first[y] == NONE || first[y] > last[q]) return false;
        nodes_[last[q]].next[last_slot[q]] = first[y];
        nodes_[first[y]].prev[first_slot[y]] = last[q];
    }
    return true;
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
            uint64_t link = Forward ? wiring_->after_bit(i, a) : wiring_->before_bit(i, a);
            if ((gates_ & link) == 0) out(Port{wiring_->qubit(i, a), i, a});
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
    for (uint64_t rest = gates_; rest != 0; rest &= rest - 1) {
        size_t i = static_cast<size_t>(std::countr_zero(rest));
        for (size_t a = 0; a < wiring_->nargs(i); ++a) {
            uint64_t link = Forward ? wiring_->after_bit(i, a) : wiring_->before_bit(i, a);
            if ((gates_ & link) != 0) continue;
            uint32_t bit = uint32_t{1} << wiring_->qubit(i, a);
            if (seen & bit) return false;
            seen |= bit;
        }
    }
    return true;
}

bool IdentitySubcircuit::is_convex() const { return ports_distinct<false>() && ports_distinct<true>(); }

namespace {

// Instructions in place, left unset until written.
template <size_t N>
union InstrBuf {
    InstrBuf() {}
    Instr32 at[N];
};

// The working state of a split: the circuit in a ring with the selection mask beside it (bit i for
// position i), and the block as a double-ended list with its qubit mask. A rotation moves only the
// instructions that wrap around: the ring has room for them behind the end and in front of the start.
struct SplitState {
    static constexpr size_t RING = 2 * IdentityWiring::MAX_LEN;
    InstrBuf<RING> ring;
    size_t head = 0, len = 0;
    uint64_t mask = 0;
    InstrBuf<2 * IdentityWiring::MAX_LEN> block;
    size_t front = IdentityWiring::MAX_LEN, back = IdentityWiring::MAX_LEN;
    uint8_t block_qubits = 0;
    Permut32 perm, inv;

    Instr32 &at(size_t i) { return ring.at[(head + i) & (RING - 1)]; }
    void swap_with_next(size_t i) {
        std::swap(at(i), at(i + 1));
        uint64_t a = (mask >> i) & 1, b = (mask >> (i + 1)) & 1;
        if (a != b) mask ^= uint64_t{3} << i;
    }
    bool touches_block(Instr32 in) const { return (in.arg_mask() & block_qubits) != 0; }
    void take_front() {
        Instr32 in = at(0);
        block.at[back++] = in;
        block_qubits |= in.arg_mask();
        head = (head + 1) & (RING - 1);
        --len;
        mask >>= 1;
    }
    void take_back() {
        Instr32 in = at(len - 1).permut(perm);
        block.at[--front] = in;
        block_qubits |= in.arg_mask();
        --len;
        mask &= ~(uint64_t{1} << len);
    }
    /// Circ::rotate(k) for 0 < k < len: the first k move to the end, relabelled through P^-1.
    void rotate_left(size_t k) {
        for (size_t i = 0; i < k; ++i) at(len + i) = at(i).permut(inv);
        head = (head + k) & (RING - 1);
        mask = ((mask >> k) | (mask << (len - k))) & low_bits(len);
    }
    /// Circ::rotate(-k) for 0 < k < len: the last k move to the front, relabelled through P.
    void rotate_right(size_t k) {
        for (size_t i = 0; i < k; ++i) ring.at[(head + RING - k + i) & (RING - 1)] = at(len - k + i).permut(perm);
        head = (head + RING - k) & (RING - 1);
        mask = ((mask << k) | (mask >> (len - k))) & low_bits(len);
    }
    static uint64_t low_bits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }
};

}  // namespace

std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
    if (gates_ == 0) return std::nullopt;
    const Circ &id = wiring_->identity().circ();
    SplitState st;
    st.len = id.len();
    std::copy(id.instrs().begin(), id.instrs().end(), st.ring.at);
    st.mask = gates_;
    st.perm = id.perm();
    st.inv = st.perm.inv();
    if (size_t s = static_cast<size_t>(std::countr_zero(gates_)); s != 0) st.rotate_left(s);

    // The block grows at its back while the selected gates can be brought to the front.
    bool stuck = false;
    while (st.mask != 0 && !stuck) {
        size_t i = static_cast<size_t>(std::countr_zero(st.mask));
        if (i == 0) {
            st.take_front();
        } else if (st.at(i - 1).disjoint(st.at(i))) {
            st.swap_with_next(i - 1);
        } else {
            for (size_t k = 0; k < i && !stuck; ++k) stuck = st.touches_block(st.at(k));
            if (!stuck) st.rotate_left(i);
        }
    }
    // Then at its front, from the back of the circuit.
    while (st.mask != 0) {
        size_t j = 63 - static_cast<size_t>(std::countl_zero(st.mask));
        if (j == st.len - 1) {
            st.take_back();
        } else if (st.at(j).disjoint(st.at(j + 1))) {
            st.swap_with_next(j);
        } else {
            for (size_t k = j + 1; k < st.len; ++k) {
                if (st.touches_block(st.at(k).permut(st.perm))) return std::nullopt;
            }
            st.rotate_right(st.len - j - 1);
        }
    }

    std::pair out{Circ::uninit(st.back - st.front, Permut32::identity(st.perm.len())), Circ::uninit(st.len, st.perm)};
    std::copy(st.block.at + st.front, st.block.at + st.back, out.first.data_mut());
    for (size_t i = 0; i < st.len; ++i) out.second.data_mut()[i] = st.at(i);
    return out;
}

void connected_subsets(const IdentityWiring &wiring, size_t k, size_t first, std::vector<uint32_t> &out) {
    TW_ASSERT(wiring.len() <= 32 && first < wiring.len());
    if (k == 0) return;
    const size_t start = out.size();
    const uint64_t later = ~uint64_t{0} << first << 1;
    // Each connected set whose lowest gate is `first` is grown exactly once: a gate joins the
    // candidates only through the first member it neighbours, and only gates after `first` join.
    auto grow = [&](auto &self, uint64_t set, size_t size, uint64_t candidates, uint64_t seen) -> void {
        if (size == k) {
            out.push_back(static_cast<uint32_t>(set));
            return;
        }
        while (candidates != 0) {
            const uint64_t bit = candidates & (~candidates + 1);
            candidates ^= bit;
            const uint64_t near = wiring.neighbours(static_cast<size_t>(std::countr_zero(bit)));
            self(self, set | bit, size + 1, candidates | (near & ~seen & later), seen | near);
        }
    };
    const uint64_t own = uint64_t{1} << first;
    const uint64_t near = wiring.neighbours(first);
    grow(grow, own, 1, near & later, near | own);
    // Between sets of one size, the first index where they differ belongs to the earlier set.
    std::sort(out.begin() + static_cast<ptrdiff_t>(start), out.end(), [](uint32_t a, uint32_t b) {
        const uint32_t diff = a ^ b;
        return (a & diff & (~diff + 1)) != 0;
    });
}

namespace {

uint64_t row_len(size_t n, size_t top) {
    uint64_t total = 0, choose = 1;
    for (size_t k = 0; k <= top; ++k) {
        total += choose;
        choose = choose * (n - k) / (k + 1);
    }
    return total;
}

// Rounds enumerate their selections themselves, so they never build the table; they share its limit.
const IdentityCirc &with_row(const IdentityCirc &identity) {
    check_row(identity.len());
    return identity;
}

}  // namespace

SplitGroups::SplitGroups(const IdentityCirc &identity, size_t max_gates) : wiring_(with_row(identity)) {
    const size_t n = identity.len();
    const size_t top = std::min({n, n / 2 + 1, max_gates});
    for (size_t k = 1; k <= top; ++k) {
        for (size_t first = 0; first + k <= n; ++first) {
            groups_[count_++] = {static_cast<uint8_t>(k), static_cast<uint8_t>(first)};
        }
    }
    // Groups are laid out by size, so handing them out from the largest size down is a walk over
    // the sizes in reverse, each from its first group.
    size_t j = 0;
    for (size_t end = count_; end > 0;) {
        size_t begin = end;
        while (begin > 0 && groups_[begin - 1].k == groups_[end - 1].k) --begin;
        for (size_t g = begin; g < end; ++g) schedule_[j++] = static_cast<uint8_t>(g);
        end = begin;
    }
    // The empty subset is no group's.
    work_ = row_len(n, top) - 1;
}

std::span<const uint32_t> SplitGroups::selections(size_t g) const {
    thread_local std::vector<uint32_t> buffer;
    buffer.clear();
    connected_subsets(wiring_, groups_[g].k, groups_[g].first, buffer);
    return buffer;
}

std::vector<std::pair<Circ, Circ>> IdentitySubcircuit::par_subcircuit_splits(const IdentityCirc &identity) {
    using Split = std::pair<Circ, Circ>;
    return concat(par_split_groups<Split>(identity, [](Circ &&block, Circ &&rest, std::vector<Split> &out) {
        out.emplace_back(std::move(block), std::move(rest));
    }));
}

}  // namespace tarnwick
