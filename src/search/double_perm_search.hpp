#pragma once
// The randomized evaluator that keys circuits by equivalence class, and the breadth-first search that
// files every circuit of an instruction set into its class (RawECCs).
//
// Keys are exact only for one evaluator: two evaluators hold different random states, so a raw map is
// meaningful together with the evaluator that built it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "state/state_vec.hpp"
#include "utils/alias_list.hpp"
#include "utils/chacha.hpp"
#include "utils/inline_vec.hpp"
#include "utils/large_alloc.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

/// One relabelling under which a circuit reaches its key state: (front_perm, back_perm).
struct PermPair {
    Permut32 front;
    Permut32 back;
    friend bool operator==(PermPair, PermPair) = default;
};

/// The pairs of one evaluation in candidate order. There are never more than the 5! relabellings of
/// five qubits, so they live inline and an evaluation allocates nothing for them.
class PermPairs {
public:
    static constexpr size_t CAPACITY = 120;

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const PermPair &operator[](size_t i) const { return items_[i]; }
    const PermPair &front() const { return items_[0]; }
    const PermPair *begin() const { return items_.data(); }
    const PermPair *end() const { return items_.data() + n_; }
    void clear() { n_ = 0; }
    void push_back(PermPair p) {
        TW_ASSERT(n_ < CAPACITY);
        items_[n_++] = p;
    }

private:
    std::array<PermPair, CAPACITY> items_;
    size_t n_ = 0;
};

/// What keying a circuit gives: the smallest canonical backward state, the pairs that reach it and the
/// phase-normalised forward state.
struct Evaluation {
    StateVec key;
    PermPairs pairs;
    StateVec forward;
};

/// Two random states drawn once: one symmetric under every qubit permutation, run forward through a
/// circuit, and one general state in its own canonical qubit order, run backward through the adjoints.
struct Evaluator {
    StateVec initial_state;
    StateVec backtrack_state;

    /// The symmetry table covers five qubits; keying needs it for every circuit.
    static constexpr unsigned MAX_KEYED_QUBITS = 5;
    /// Qubit orderings are permutations, which hold at most 8 points.
    static constexpr unsigned MAX_QUBITS = 8;

    /// Draws the symmetric state, then the general state, from `rng`. 64 or more qubits fail as state
    /// vectors do; 9 to 63 fail because no permutation orders them.
    static Evaluator from_random(ChaCha12 &rng, uint32_t nqubits);

    unsigned nqubits() const { return initial_state.nqubits(); }

    /// Keys `instrs` (time order). Fails on more than 5 qubits and on a qubit not below nqubits().
    Evaluation evaluate_multiple(std::span<const Instr32> instrs) const;
    /// As evaluate_multiple, reusing the storage of `out` (no allocation for states of the search).
    void evaluate_into(std::span<const Instr32> instrs, Evaluation &out) const;
    /// initial_state after the gates of `instrs`, before its phase is removed: the start of
    /// evaluate_extension for every one-instruction extension of `instrs`.
    StateVec run_forward(std::span<const Instr32> instrs) const;
    /// As evaluate_into for `instrs`, whose last instruction extends the circuit that ran `prefix`
    /// (run_forward of all but the last instruction). The instructions must have been checked.
    void evaluate_extension(const StateVec &prefix, std::span<const Instr32> instrs, Evaluation &out) const;
    /// evaluate_multiple reduced to its first pair: (key state, front_perm, back_perm, forward state).
    std::tuple<StateVec, Permut32, Permut32, StateVec> evaluate(std::span<const Instr32> instrs) const;
    /// Class key of the empty circuit.
    uint64_t initial_key() const;
    /// Key without relabelling: the hash of backtrack_state after the gates of `instrs`, phase-normalised.
    uint64_t naive_key(std::span<const Instr32> instrs) const;

    /// Every instruction acts on qubits below nqubits(), else a failure naming the first that does not.
    void check_instrs(std::span<const Instr32> instrs) const;

    friend bool operator==(const Evaluator &, const Evaluator &) = default;

private:
    void check_keyable() const;
    /// The part of keying after the forward run, which `out.forward` holds before its phase is removed.
    void finish_key(std::span<const Instr32> instrs, Evaluation &out) const;
};

/// A circuit as the search stores it: its instructions newest first, sharing the tail with the circuit
/// it extends.
using InstrList = AliasList<Instr32>;
/// Owner of the cells of a search's lists, shared by every map that holds them.
using InstrArena = AliasArena<Instr32>;

/// The surface gates of `instrs` in the given order: each instruction none of whose qubits an earlier
/// one touched (an instruction without qubits always is). Pass the sequence reversed for the back scan.
template <class Range, class Out>
void circuit_get_surface_gates(const Range &instrs, Out &out) {
    uint8_t mask = 0;
    for (Instr32 i : instrs) {
        uint8_t m = i.arg_mask();
        if ((m & mask) == 0) out.push_back(i);
        mask |= m;
    }
}
/// As above, into a new vector.
std::vector<Instr32> circuit_get_surface_gates(std::span<const Instr32> instrs);

/// The front and back surface gates of a circuit followed by one more instruction, for every such
/// extension of one circuit, from two scans of that circuit alone.
class ExtensionSurface {
public:
    /// Scans `circuit` (time order).
    void start(std::span<const Instr32> circuit);
    /// The surface gates of the started circuit followed by `last`: front() in scan order, back() in
    /// backward scan order, as circuit_get_surface_gates gives them.
    void extend(Instr32 last);
    std::span<const Instr32> front() const { return front_; }
    std::span<const Instr32> back() const { return back_; }

private:
    std::vector<Instr32> circuit_front_, circuit_back_, front_, back_;
    uint8_t circuit_mask_ = 0;
};

/// A short list of gates in insertion order without duplicates; lookup scans it. A class's first circuit
/// has at most one front and one back surface gate per qubit, so three fit inline for most classes.
class GateSet {
public:
    bool contains(Instr32 g) const {
        for (Instr32 x : items_)
            if (x == g) return true;
        return false;
    }
    /// Appends `g` unless present.
    void insert(Instr32 g) {
        if (!contains(g)) items_.push_back(g);
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Instr32 *begin() const { return items_.begin(); }
    const Instr32 *end() const { return items_.end(); }

private:
    InlineVec<Instr32, 3> items_;
};

/// One stored circuit of a class: the evaluator pair it was filed under and its list. The list is stored
/// last so that the record packs into 16 bytes.
struct CircTriple {
    Permut32 front_perm;
    Permut32 back_perm;
    InstrList circ;

    CircTriple(Permut32 front, InstrList list, Permut32 back) : front_perm(front), back_perm(back), circ(list) {}

    /// The stored instructions in time order, unmapped.
    std::vector<Instr32> instrs() const;
    /// "(0 1) h(0) cx(0, 1) (1 0)": front_perm, the instructions in time order, back_perm.
    std::string debug() const;
};

/// One raw class: the size of the circuit that opened it, the surface gates of its circuits in the
/// class frame, and the circuits in filing order (entry 0 opened the class). Most classes hold one
/// circuit, which lives inline.
struct CircuitECC {
    uint32_t size = 0;
    GateSet front_gates;
    GateSet back_gates;
    InlineVec<CircTriple, 1> circuits;

    /// The empty-circuit class: one empty circuit under identity permutations of `nqubits` points.
    static CircuitECC root(uint8_t nqubits);
    /// "CircuitECC { size: 1, front_gates: {h(0)}, back_gates: {h(0)}, circuits: [(0 1) h(0) (0 1)] }".
    std::string debug() const;
};

/// The classes by key, iterated in insertion order. Keys are stable hashes already, so a key is its
/// own bucket hash. The probe table holds the high half of each key beside the class's position, so
/// a probe reads no class but the one it finds; classes sit in fixed blocks that never move.
class CircuitECCMap {
public:
    using Entry = std::pair<uint64_t, CircuitECC>;

    CircuitECCMap() = default;
    CircuitECCMap(const CircuitECCMap &o);
    CircuitECCMap(CircuitECCMap &&o) noexcept;
    CircuitECCMap &operator=(const CircuitECCMap &o);
    CircuitECCMap &operator=(CircuitECCMap &&o) noexcept;
    ~CircuitECCMap();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contains(uint64_t key) const { return find(key) != nullptr; }
    CircuitECC *find(uint64_t key) { return const_cast<CircuitECC *>(std::as_const(*this).find(key)); }
    const CircuitECC *find(uint64_t key) const;
    /// The class under `key`; fails with "no entry found for key" when there is none.
    const CircuitECC &at(uint64_t key) const;
    /// Files `ecc` under `key`, replacing a class standing there (which keeps its place in the order).
    CircuitECC &insert_or_assign(uint64_t key, CircuitECC ecc);

    /// Asks for the probe slot of `key` ahead of a lookup.
    void prefetch_slot(uint64_t key) const;
    /// Asks for the class that a lookup of `key` would read first, once its slot is at hand.
    void prefetch_class(uint64_t key) const;

    /// Entry `i` in insertion order.
    const Entry &entry(size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry *;
        using reference = const Entry &;

        iterator() = default;
        iterator(const CircuitECCMap *map, size_t i) : map_(map), i_(i) {}
        reference operator*() const { return map_->entry(i_); }
        pointer operator->() const { return &map_->entry(i_); }
        iterator &operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const iterator &o) const { return i_ == o.i_; }

    private:
        const CircuitECCMap *map_ = nullptr;
        size_t i_ = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size_); }

private:
    static constexpr size_t BLOCK = 4096;
    static constexpr uint32_t NONE = UINT32_MAX;
    /// The high half of a key (the low bits choose the slot) and the class's position; NONE when free.
    struct Slot {
        uint32_t high = 0;
        uint32_t index = NONE;
    };

    Entry *entry_ptr(size_t i) { return &blocks_[i / BLOCK][i % BLOCK]; }
    void add_block();
    uint32_t find_index(uint64_t key) const;
    void grow();
    void clear() noexcept;

    std::vector<Entry *> blocks_;  // BLOCK entries each, the last one filled up to size_
    size_t size_ = 0;
    // Open addressing, power-of-two size, at most three quarters full.
    std::vector<Slot, LargeTableAllocator<Slot>> slots_;
};

/// Circuits taken from the queue, circuits evaluated, evaluator pairs offered for filing.
using SearchCounters = std::array<uint64_t, 3>;

/// The raw result of a search: classes by key, the qubit count of the evaluator that built it, whether
/// it created the cells of its lists, and the arena those cells live in.
struct RawECCs {
    CircuitECCMap inner;
    unsigned nqubits = 0;
    /// True in a map returned by a search: it made the cells of its lists. The cells themselves go with
    /// the last holder of `arena`, so maps sharing them stay valid whichever is released first.
    bool drop = false;
    std::shared_ptr<InstrArena> arena = std::make_shared<InstrArena>();

    /// Only the empty-circuit class, under the evaluator's initial key; `drop` false.
    static RawECCs create(const Evaluator &evaluator);

    /// Files the candidate `instr_vec` (time order, not empty; its last instruction extends `circ`) under
    /// `hash_value` with one evaluator pair. Returns its new list when it opened a class, nothing when it
    /// was filed into an existing class or rejected because a surface gate repeats one of the class.
    std::optional<InstrList> add_entry(uint64_t hash_value, Permut32 front_perm, Permut32 back_perm, InstrList circ,
                                       std::span<const Instr32> instr_vec);

    /// Breadth-first search over `instrs` (in the given order) up to `max_size` instructions; progress
    /// lines on file descriptor 1.
    static std::pair<RawECCs, SearchCounters> search(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                     size_t max_size);
    /// The same search keyed without qubit relabelling.
    static std::pair<RawECCs, SearchCounters> search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                           size_t max_size);
    /// Adds missing adjoints to `gates`, places every gate on every qubit (ordered pair) and searches.
    static std::pair<RawECCs, SearchCounters> generate(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                       size_t max_size);
    static std::pair<RawECCs, SearchCounters> generate_naive(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                             size_t max_size);

    /// The instruction set of `generate` on `nqubits` qubits: adjoints added, placed, sorted by largest qubit.
    static std::vector<Instr32> generate_instructions(std::vector<Gate16> gates, unsigned nqubits);
};

}  // namespace tarnwick
