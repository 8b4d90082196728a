/*
 * Keys circuits into equivalence classes and fills those classes by breadth-first enumeration. An
 * Evaluator runs its initial_state forward through a circuit. For each permutation that the
 * result's ordering info allows, it runs a permuted backtrack_state back through the circuit's
 * adjoints; the smallest canonical state becomes the class key, and every permutation pair
 * reaching it is kept. CircuitECCMap is an open-addressing table from 64-bit keys to CircuitECC
 * entries held in fixed blocks. run_search extends each queued circuit by every instruction, keys
 * all extensions first, then lets a Filer file them, queueing only circuits that opened a new
 * class.
 */
#include "search/double_perm_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <ranges>

#include "state/gates.hpp"
#include "state/order_info.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

// ---------------------------------------------------------------------------------------------------
// Evaluator

Evaluator Evaluator::from_random(ChaCha12 &rng, uint32_t nqubits) {
    // 64 and more keep the state vector's own failure; below that, orderings are the binding limit.
    if (nqubits > MAX_QUBITS && nqubits < 64) {
        panic(fmt::format("An evaluator holds at most {} qubits, as qubit orderings are permutations; got {}",
                          MAX_QUBITS, nqubits));
    }
    Evaluator ev;
    ev.initial_state = StateVec::from_random_symmetric(rng, nqubits);
    // The rng is drawn for initial_state first and then for this state, so a seed fixes both in
    // that order. This independent state is reordered by the inverse of the permutation
    // get_permutation reports for it, and finish_key permutes every candidate from the result.
    StateVec s = StateVec::from_random(rng, nqubits);
    apply_permutation(s, get_permutation(s).inv());
    ev.backtrack_state = std::move(s);
    return ev;
}

// Panics at the first instruction that names a qubit at or above nqubits(). evaluate_into,
// run_forward, naive_key and run_search call it before touching any state.
void Evaluator::check_instrs(std::span<const Instr32> instrs) const {
    const unsigned n = nqubits();
    for (Instr32 i : instrs) {
        for (uint8_t q : i.qargs()) {
            if (q >= n) {
                panic(fmt::format("Instruction {} acts on qubit {}, but the evaluator has {} qubits", i, q, n));
            }
        }
    }
}

namespace {

// The adjoints of a circuit, last instruction first: looked up once per evaluation rather than once per
// candidate, and in the order a backward run meets them, so missing adjoints are registered in that order.
class BackwardRun {
public:
    // Slot k holds the adjoint of instrs[n-1-k], so applying the run in order undoes the circuit
    // from its end. Up to 64 instructions fit in inline_, and longer circuits use heap_. run_
    // points into this object, so a BackwardRun must stay where it was built and must not be
    // copied or moved.
    explicit BackwardRun(std::span<const Instr32> instrs) {
        AdjointMemo &adjoint = AdjointMemo::of_this_thread();
        if (instrs.size() > INLINE) heap_.resize(instrs.size());
        Instr32 *out = heap_.empty() ? inline_.data() : heap_.data();
        for (size_t k = 0; k < instrs.size(); ++k) out[k] = adjoint(instrs[instrs.size() - 1 - k]);
        run_ = {out, instrs.size()};
    }
    std::span<const Instr32> instrs() const { return run_; }

private:
    static constexpr size_t INLINE = 64;
    std::array<Instr32, INLINE> inline_;
    std::vector<Instr32> heap_;
    std::span<const Instr32> run_;
};

}  // namespace

void Evaluator::check_keyable() const {
    const unsigned n = nqubits();
    if (n > MAX_KEYED_QUBITS) {
        panic(
            fmt::format("Circuits are keyed on at most {} qubits (the symmetry table covers {}), but the "
                        "evaluator has {}",
                        MAX_KEYED_QUBITS, MAX_KEYED_QUBITS, n));
    }
}

// Normalizes the forward state and takes the permutations its ordering info allows. For each
// candidate e, it permutes backtrack_state by e, runs the adjoint circuit, normalizes, and
// reorders by the inverse of the ordering o read from that result. The smallest reordered state
// becomes out.key, and pairs holds (o, e.inv()) for every candidate that reached it, in candidate
// order. Example: if three candidates give K2, K1 and K1 with K1 < K2, the key is K1 and the pairs
// come from the second and third.
void Evaluator::finish_key(std::span<const Instr32> instrs, Evaluation &out) const {
    out.forward.normalize_arg();
    const SymmetryCandidates candidates = get_orderinfo(out.forward).as_perms();

    const BackwardRun backward(instrs);
    out.pairs.clear();
    // The backward state is permuted straight from backtrack_state and into the key: no state is copied
    // only to be permuted in place.
    StateVec b, canonical;
    for (Permut32 e : candidates) {
        permute_into(backtrack_state, e, b);
        apply_gates(b, backward.instrs());
        b.normalize_arg();
        const auto [mask, o] = get_orderinfo(b).as_bits();
        // A nonzero mask leaves the backward state's ordering undetermined; the evaluation stops
        // rather than pick one o.
        if (mask != 0) panic("Non-deterministic front permutation detected during evaluation");
        const PermPair pair{o, e.inv()};
        if (out.pairs.empty()) {
            permute_into(b, o.inv(), out.key);
            out.pairs.push_back(pair);
            continue;
        }
        permute_into(b, o.inv(), canonical);
        const auto c = canonical <=> out.key;
        if (c < 0) {
            out.key = canonical;
            out.pairs.clear();
            out.pairs.push_back(pair);
        } else if (c == 0) {
            out.pairs.push_back(pair);  // ties keep the earlier state
        }
    }
}

// Runs the bounds checks, then initial_state through every instruction, then keying. Every field
// of out is overwritten, so one Evaluation can serve many calls.
void Evaluator::evaluate_into(std::span<const Instr32> instrs, Evaluation &out) const {
    check_keyable();
    check_instrs(instrs);
    out.forward = initial_state;
    apply_gates(out.forward, instrs);
    finish_key(instrs, out);
}

// Gives the forward state alone, without the keyability check; PermutedKeyer computes it once per
// queued circuit as the prefix shared by all its extensions.
StateVec Evaluator::run_forward(std::span<const Instr32> instrs) const {
    check_instrs(instrs);
    StateVec s = initial_state;
    apply_gates(s, instrs);
    return s;
}

// instrs must be non-empty and prefix must be run_forward of all but its last instruction, since
// only instrs.back() is applied here. Qubits are not checked here, so the caller must already have
// checked them, as run_search does for its instruction set.
void Evaluator::evaluate_extension(const StateVec &prefix, std::span<const Instr32> instrs, Evaluation &out) const {
    check_keyable();
    out.forward = prefix;
    apply_gate(out.forward, instrs.back());
    finish_key(instrs, out);
}

Evaluation Evaluator::evaluate_multiple(std::span<const Instr32> instrs) const {
    Evaluation out;
    evaluate_into(instrs, out);
    return out;
}

// Keeps only the first tying pair, returning its front and back permutations beside the key and
// the forward state.
std::tuple<StateVec, Permut32, Permut32, StateVec> Evaluator::evaluate(std::span<const Instr32> instrs) const {
    Evaluation e = evaluate_multiple(instrs);
    const PermPair first = e.pairs.front();
    return {std::move(e.key), first.front, first.back, std::move(e.forward)};
}

// The key of the empty circuit, which RawECCs::create files as the root class.
uint64_t Evaluator::initial_key() const { return std::get<0>(evaluate({})).hash_value(); }

// Does no ordering search: backtrack_state runs forward through the circuit itself, not its
// adjoints, and the normalized state's hash is the key. NaiveKeyer reproduces this one gate at a
// time.
uint64_t Evaluator::naive_key(std::span<const Instr32> instrs) const {
    check_instrs(instrs);
    StateVec s = backtrack_state;
    apply_gates(s, instrs);
    s.normalize_arg();
    return s.hash_value();
}

// ---------------------------------------------------------------------------------------------------
// Raw classes

std::vector<Instr32> circuit_get_surface_gates(std::span<const Instr32> instrs) {
    std::vector<Instr32> out;
    circuit_get_surface_gates(instrs, out);
    return out;
}

// Records the circuit's surface gates seen from its start and, through the reversed view, from its
// end. It also records the union of every instruction's qubit mask, which extend uses.
void ExtensionSurface::start(std::span<const Instr32> circuit) {
    circuit_front_.clear();
    circuit_back_.clear();
    circuit_get_surface_gates(circuit, circuit_front_);
    circuit_get_surface_gates(std::views::reverse(circuit), circuit_back_);
    circuit_mask_ = 0;
    for (Instr32 i : circuit) circuit_mask_ |= i.arg_mask();
}

// Builds the surfaces of the circuit followed by `last`. `last` joins the front only when it
// shares no qubit with any instruction of the circuit. Example: for a circuit on qubits 0 and 1
// and `last` on qubit 2, the front is the circuit's front plus `last`, and the back is `last` plus
// every circuit back gate.
void ExtensionSurface::extend(Instr32 last) {
    const uint8_t m = last.arg_mask();
    front_.assign(circuit_front_.begin(), circuit_front_.end());
    if ((m & circuit_mask_) == 0) front_.push_back(last);
    // A gate that the circuit's own end hides stays hidden behind `last`, and `last` hides those on
    // its qubits.
    back_.clear();
    back_.push_back(last);
    for (Instr32 g : circuit_back_)
        if ((g.arg_mask() & m) == 0) back_.push_back(g);
}

// circ lists the newest instruction first, because Filer conses the last instruction onto the
// queued list; reversing gives execution order.
std::vector<Instr32> CircTriple::instrs() const {
    std::vector<Instr32> out(circ.begin(), circ.end());
    std::reverse(out.begin(), out.end());
    return out;
}

std::string CircTriple::debug() const { return fmt::format("{} {} {}", front_perm, fjoin(instrs(), " "), back_perm); }

CircuitECC CircuitECC::root(uint8_t nqubits) {
    CircuitECC ecc;
    const Permut32 id = Permut32::identity(nqubits);
    ecc.circuits.push_back(CircTriple{id, InstrList{}, id});
    return ecc;
}

std::string CircuitECC::debug() const {
    std::vector<std::string> triples;
    triples.reserve(circuits.size());
    for (const CircTriple &t : circuits) triples.push_back(t.debug());
    return fmt::format("CircuitECC {{ size: {}, front_gates: {{{}}}, back_gates: {{{}}}, circuits: [{}] }}", size,
                       fjoin(front_gates, ", "), fjoin(back_gates, ", "), fjoin(triples, ", "));
}

// slots_ is copied as is, because entries are rebuilt at the same indices. size_ grows after each
// construction, so if a copy throws, clear() destroys only the built entries and frees every
// block.
CircuitECCMap::CircuitECCMap(const CircuitECCMap &o) : slots_(o.slots_) {
    try {
        for (size_t i = 0; i < o.size_; ++i) {
            if (i % BLOCK == 0) add_block();
            new (entry_ptr(i)) Entry(o.entry(i));
            size_ = i + 1;
        }
    } catch (...) {
        clear();
        throw;
    }
}

// Reserving before allocating means push_back cannot throw once the block exists, so a failure
// leaks nothing.
void CircuitECCMap::add_block() {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(std::allocator<Entry>().allocate(BLOCK));
}

// Leaves o with no blocks and size zero, so its destructor frees nothing that was moved.
CircuitECCMap::CircuitECCMap(CircuitECCMap &&o) noexcept
    : blocks_(std::move(o.blocks_)), size_(std::exchange(o.size_, 0)), slots_(std::move(o.slots_)) {
    o.blocks_.clear();
    o.slots_.clear();
}

CircuitECCMap &CircuitECCMap::operator=(const CircuitECCMap &o) {
    // Copies into a temporary and moves it in, so a throwing copy leaves *this unchanged.
    if (this != &o) *this = CircuitECCMap(o);
    return *this;
}

CircuitECCMap &CircuitECCMap::operator=(CircuitECCMap &&o) noexcept {
    if (this != &o) {
        clear();
        blocks_ = std::move(o.blocks_);
        size_ = std::exchange(o.size_, 0);
        slots_ = std::move(o.slots_);
        o.blocks_.clear();
        o.slots_.clear();
    }
    return *this;
}

CircuitECCMap::~CircuitECCMap() { clear(); }

// Destroys only the first size_ entries, the ones constructed, then frees every block. With slots_
// empty afterwards, every lookup returns NONE.
void CircuitECCMap::clear() noexcept {
    for (size_t i = 0; i < size_; ++i) entry_ptr(i)->~Entry();
    for (Entry *b : blocks_) std::allocator<Entry>().deallocate(b, BLOCK);
    blocks_.clear();
    size_ = 0;
    slots_.clear();
}

// Linear probing over a power-of-two table: it starts at the key's low bits and steps by one with
// wraparound. Each slot keeps the key's high 32 bits beside the entry index, so a mismatch in
// those bits is rejected without reading the entry. The walk ends at the first empty slot (index
// NONE); insert_or_assign keeps the table at most three quarters full, so such a slot always
// exists.
uint32_t CircuitECCMap::find_index(uint64_t key) const {
    if (slots_.empty()) return NONE;
    const size_t mask = slots_.size() - 1;
    const auto high = static_cast<uint32_t>(key >> 32);
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        const Slot s = slots_[i];
        if (s.index == NONE) return NONE;
        if (s.high == high && entry(s.index).first == key) return s.index;
    }
}

const CircuitECC *CircuitECCMap::find(uint64_t key) const {
    const uint32_t i = find_index(key);
    return i == NONE ? nullptr : &entry(i).second;
}

void CircuitECCMap::prefetch_slot(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key & (slots_.size() - 1)]);
}

// Prefetches the entry only when the key's home slot already names it by its high bits; a class
// reached only by probing further is not prefetched.
void CircuitECCMap::prefetch_class(uint64_t key) const {
    if (slots_.empty()) return;
    const Slot s = slots_[key & (slots_.size() - 1)];
    if (s.index != NONE && s.high == static_cast<uint32_t>(key >> 32)) __builtin_prefetch(&entry(s.index));
}

const CircuitECC &CircuitECCMap::at(uint64_t key) const {
    const CircuitECC *ecc = find(key);
    if (ecc == nullptr) panic("no entry found for key");
    return *ecc;
}

// An existing key keeps its entry and index, and only its class is replaced. A new key takes the
// next index, size_, and the first free slot from its home. The table grows when the count after
// insertion would pass three quarters of the slots: with 16 slots, a 13th entry gives 52 > 48 and
// doubles the table to 32, and the first insert grows an empty table to 16. A block is added at
// each multiple of BLOCK, zero included.
CircuitECC &CircuitECCMap::insert_or_assign(uint64_t key, CircuitECC ecc) {
    if (CircuitECC *old = find(key)) {
        *old = std::move(ecc);
        return *old;
    }
    // NONE marks an empty slot, so no entry may take that index.
    if (size_ >= NONE - 1) panic(fmt::format("A raw ECC map holds at most {} classes", NONE - 1));
    if (4 * (size_ + 1) > 3 * slots_.size()) grow();
    if (size_ % BLOCK == 0) add_block();
    const size_t mask = slots_.size() - 1;
    size_t i = key & mask;
    while (slots_[i].index != NONE) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(size_)};
    Entry *e = new (entry_ptr(size_)) Entry(key, std::move(ecc));
    ++size_;
    return e->second;
}

// Only slots_ is rebuilt; entries stay in their blocks, so references returned by insert_or_assign
// and find stay valid across growth. Keys are already unique, so reinsertion needs no key
// comparison.
void CircuitECCMap::grow() {
    const size_t size = slots_.empty() ? 16 : 2 * slots_.size();
    slots_.assign(size, Slot{});
    const size_t mask = size - 1;
    for (size_t e = 0; e < size_; ++e) {
        const uint64_t key = entry(e).first;
        size_t i = key & mask;
        while (slots_[i].index != NONE) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(e)};
    }
}

// ---------------------------------------------------------------------------------------------------
// Filing and search

RawECCs RawECCs::create(const Evaluator &evaluator) {
    // Every map starts with the root class (the empty circuit with identity permutations) under
    // the evaluator's initial key.
    RawECCs map;
    map.nqubits = evaluator.nqubits();
    map.inner.insert_or_assign(evaluator.initial_key(), CircuitECC::root(static_cast<uint8_t>(map.nqubits)));
    return map;
}

namespace {

// Scratch of one search, reused for every candidate so that filing allocates only what it stores.
class Filer {
public:
    /// Scans the surface gates of a candidate once for all of its pairs.
    void scan(std::span<const Instr32> instr_vec) {
        TW_ASSERT(!instr_vec.empty());
        start(instr_vec.first(instr_vec.size() - 1));
        scan_extension(instr_vec.back());
    }

    /// Scans a queued circuit for all of its one-instruction extensions.
    void start(std::span<const Instr32> circuit) {
        // size_ is the extension's length, one more than the circuit's, and it is stored in
        // CircuitECC's 32-bit size, so a length above UINT32_MAX is refused.
        if (circuit.size() >= UINT32_MAX) {
            panic(fmt::format("Circuits of at most {} instructions can be filed, got {}", UINT32_MAX,
                              circuit.size() + 1));
        }
        surface_.start(circuit);
        size_ = circuit.size() + 1;
    }

    /// Scans the started circuit followed by `last`.
    void scan_extension(Instr32 last) {
        surface_.extend(last);
        last_ = last;
    }

    /// Files the scanned candidate under one pair (see RawECCs::add_entry).
    std::optional<InstrList> file(RawECCs &map, uint64_t hash, PermPair pair, InstrList circ) {
        // The front surface is mapped through the inverse of pair.front and the back surface
        // through pair.back, then compared with the class's gate sets. For an existing class, any
        // overlap drops the candidate; otherwise its gates join the sets and its triple joins the
        // class. Both cases return nullopt, so only a candidate that opens a new class comes back
        // for queueing, as the list consed from last_ and circ.
        const Permut32 front_inv = pair.front.inv();
        front_mapped_.clear();
        back_mapped_.clear();
        for (Instr32 g : surface_.front()) front_mapped_.push_back(g.apply_permutation(front_inv));
        for (Instr32 g : surface_.back()) back_mapped_.push_back(g.apply_permutation(pair.back));

        if (CircuitECC *ecc = map.inner.find(hash)) {
            for (Instr32 g : front_mapped_)
                if (ecc->front_gates.contains(g)) return std::nullopt;
            for (Instr32 g : back_mapped_)
                if (ecc->back_gates.contains(g)) return std::nullopt;
            for (Instr32 g : front_mapped_) ecc->front_gates.insert(g);
            for (Instr32 g : back_mapped_) ecc->back_gates.insert(g);
            ecc->circuits.push_back(CircTriple{pair.front, map.arena->cons(last_, circ), pair.back});
            return std::nullopt;
        }
        CircuitECC ecc;
        ecc.size = static_cast<uint32_t>(size_);
        for (Instr32 g : front_mapped_) ecc.front_gates.insert(g);
        for (Instr32 g : back_mapped_) ecc.back_gates.insert(g);
        const InstrList list = map.arena->cons(last_, circ);
        ecc.circuits.push_back(CircTriple{pair.front, list, pair.back});
        // Later pairs of the same candidate find the class this call created and are checked
        // against the gates it just stored.
        map.inner.insert_or_assign(hash, std::move(ecc));
        return list;
    }

private:
    ExtensionSurface surface_;
    std::vector<Instr32> front_mapped_, back_mapped_;
    Instr32 last_{};
    size_t size_ = 0;
};

// The keys of the extensions of one queued circuit.
class Batch {
public:
    void clear() {
        hashes_.clear();
        ends_.clear();
        pairs_.clear();
    }
    void add(uint64_t hash, std::span<const PermPair> pairs) {
        hashes_.push_back(hash);
        pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
        ends_.push_back(pairs_.size());
    }
    uint64_t hash(size_t k) const { return hashes_[k]; }
    // pairs_ is flat, and ends_[k] is one past extension k's last pair. Example: adding 2 pairs
    // and then 3 gives ends_ {2, 5}, and pairs(1) covers pairs_[2..5).
    std::span<const PermPair> pairs(size_t k) const {
        const size_t begin = k == 0 ? 0 : ends_[k - 1];
        return {pairs_.data() + begin, ends_[k] - begin};
    }

private:
    std::vector<uint64_t> hashes_;
    std::vector<size_t> ends_;
    std::vector<PermPair> pairs_;
};

// The breadth-first walk shared by both searches. `keyer.start(circuit)` prepares the one-instruction
// extensions of a queued circuit; `keyer.key(extension)` gives the class key and the pairs of one.
template <class Keyer>
std::pair<RawECCs, SearchCounters> run_search(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                              size_t max_size, Keyer &keyer) {
    // Checked before anything is keyed or printed, so a bad set fails without output.
    evaluator.check_instrs(instrs);
    RawECCs map = RawECCs::create(evaluator);
    // counters[0] counts queued circuits explored, counters[1] extensions filed, and counters[2]
    // pair filings, as the progress line prints them.
    SearchCounters counters{};
    // The empty circuit is queued so that its one-instruction extensions are explored; its own
    // class is already the root.
    std::deque<InstrList> queue{InstrList{}};
    std::vector<Instr32> work;
    Filer filer;
    Batch batch;
    // A set of many instructions makes as many extensions of each circuit: each one's state counts.
    const size_t key_work = evaluator.initial_state.len();
    BatchedWork counted;
    while (!queue.empty()) {
        check_interrupt();
        const InstrList l = queue.front();
        queue.pop_front();
        work.assign(l.begin(), l.end());
        std::reverse(work.begin(), work.end());
        if (counters[0] % 400 == 0) {
            write_fd(1, fmt::format("#{} Exploring {} ({} queued, {} ECCs, {} circs, {} circs perm)\n", counters[0],
                                    fjoin(work, " "), queue.size(), map.inner.size(), counters[1], counters[2]),
                     Polling::interrupts);
        }
        // Every extension is keyed before the first is filed (keying reads nothing that filing writes),
        // so the class lookups of the whole batch are on their way while the keys are computed.
        keyer.start(std::span<const Instr32>(work));
        batch.clear();
        for (Instr32 i : instrs) {
            counted.add(key_work);
            work.push_back(i);
            const auto [hash, pairs] = keyer.key(std::span<const Instr32>(work));
            batch.add(hash, pairs);
            map.inner.prefetch_slot(hash);
            work.pop_back();
        }
        // By now each extension's home slot was prefetched while the later extensions were keyed;
        // this pass prefetches the class entries too.
        for (size_t k = 0; k < instrs.size(); ++k) map.inner.prefetch_class(batch.hash(k));
        // work holds the queued circuit again, because each extension was popped after it was
        // keyed.
        filer.start(work);
        for (size_t k = 0; k < instrs.size(); ++k) {
            counted.add(batch.pairs(k).size() + 1);
            filer.scan_extension(instrs[k]);
            for (PermPair pair : batch.pairs(k)) {
                std::optional<InstrList> r = filer.file(map, batch.hash(k), pair, l);
                // Only a new class is queued, and only when the extension is shorter than
                // max_size, so its own extensions are at most max_size long. Example: with
                // max_size 3, a new class found by a 2-instruction extension is queued, and its
                // 3-instruction extensions are filed but never queued.
                if (r && work.size() + 1 < max_size) queue.push_back(*r);
                ++counters[2];
            }
            ++counters[1];
        }
        ++counters[0];
    }
    map.drop = true;
    return {std::move(map), counters};
}

// Keys by the evaluator; the forward run of the queued circuit is shared by all of its extensions.
class PermutedKeyer {
public:
    explicit PermutedKeyer(const Evaluator &evaluator) : evaluator_(evaluator) {}
    void start(std::span<const Instr32> circuit) { prefix_ = evaluator_.run_forward(circuit); }
    // The returned span points into eval_.pairs, which the next call overwrites; run_search copies
    // it into the batch at once.
    std::pair<uint64_t, std::span<const PermPair>> key(std::span<const Instr32> extension) {
        evaluator_.evaluate_extension(prefix_, extension, eval_);
        return {eval_.key.hash_value(), {eval_.pairs.begin(), eval_.pairs.end()}};
    }

private:
    const Evaluator &evaluator_;
    StateVec prefix_;
    Evaluation eval_;
};

// Keys as Evaluator::naive_key does, from the queued circuit's run of backtrack_state.
class NaiveKeyer {
public:
    explicit NaiveKeyer(const Evaluator &evaluator) : evaluator_(evaluator) {
        const Permut32 id = Permut32::identity(static_cast<uint8_t>(evaluator.nqubits()));
        identity_ = {id, id};
    }
    void start(std::span<const Instr32> circuit) {
        prefix_ = evaluator_.backtrack_state;
        apply_gates(prefix_, circuit);
    }
    // Matches naive_key on the whole extension: only the last gate is applied to the shared
    // prefix, and each extension gets the single identity pair.
    std::pair<uint64_t, std::span<const PermPair>> key(std::span<const Instr32> extension) {
        state_ = prefix_;
        apply_gate(state_, extension.back());
        state_.normalize_arg();
        return {state_.hash_value(), {&identity_, 1}};
    }

private:
    const Evaluator &evaluator_;
    PermPair identity_;
    StateVec prefix_, state_;
};

}  // namespace

// Files one candidate outside a search. A fresh Filer scans instr_vec, taking all but the last
// instruction as the circuit and the last as the extension.
std::optional<InstrList> RawECCs::add_entry(uint64_t hash_value, Permut32 front_perm, Permut32 back_perm,
                                            InstrList circ, std::span<const Instr32> instr_vec) {
    Filer filer;
    filer.scan(instr_vec);
    return filer.file(*this, hash_value, PermPair{front_perm, back_perm}, circ);
}

std::pair<RawECCs, SearchCounters> RawECCs::search(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                   size_t max_size) {
    PermutedKeyer keyer(evaluator);
    return run_search(evaluator, instrs, max_size, keyer);
}

std::pair<RawECCs, SearchCounters> RawECCs::search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                         size_t max_size) {
    NaiveKeyer keyer(evaluator);
    return run_search(evaluator, instrs, max_size, keyer);
}

std::vector<Instr32> RawECCs::generate_instructions(std::vector<Gate16> gates, unsigned nqubits) {
    // All adjoints first: they may register gates, and the list only grows after.
    std::vector<Gate16> adjoints;
    adjoints.reserve(gates.size());
    // A new gate's adjoint is looked up among all registered gates, and a set may hold many gates.
    for (Gate16 g : gates) {
        poll_interrupt();
        adjoints.push_back(g.adjoint());
    }
    // Each adjoint is searched in the list as it grows, so an adjoint that is already present, or
    // shared by two gates, is added once. The work charged is the position reached plus one.
    for (Gate16 a : adjoints) {
        const auto found = std::find(gates.begin(), gates.end(), a);
        spend_work(static_cast<uint64_t>(found - gates.begin()) + 1);
        if (found == gates.end()) gates.push_back(a);
    }
    std::vector<std::pair<unsigned, Gate16>> keyed;
    keyed.reserve(gates.size());
    for (Gate16 g : gates) keyed.emplace_back(g.nqargs(), g);
    // Orders gates by qubit count, then by idx.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return std::pair(a.first, a.second.idx) < std::pair(b.first, b.second.idx);
    });
    std::vector<Instr32> out;
    // One-qubit gates go on every qubit and two-qubit gates on every ordered pair of distinct
    // qubits: with 3 qubits, that gives 3 instructions per one-qubit gate and 6 per two-qubit
    // gate.
    for (const auto &[k, g] : keyed) {
        if (k == 1) {
            for (unsigned q = 0; q < nqubits; ++q) out.push_back(Instr32::create(g, {static_cast<uint8_t>(q)}));
        } else if (k == 2) {
            for (unsigned a = 0; a < nqubits; ++a) {
                for (unsigned b = 0; b < nqubits; ++b) {
                    if (b != a) out.push_back(Instr32::create(g, {static_cast<uint8_t>(a), static_cast<uint8_t>(b)}));
                }
            }
        } else {
            panic("Only 1 and 2 qubit instructions are supported");
        }
    }
    // The stable sort puts instructions with a lower largest qubit first and keeps the
    // count-then-idx order within each group, so with 3 qubits the instructions on qubit 0 alone
    // come first.
    std::stable_sort(out.begin(), out.end(),
                     [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
    return out;
}

// generate and generate_naive differ only in the keyer their search uses.
std::pair<RawECCs, SearchCounters> RawECCs::generate(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                     size_t max_size) {
    return search(evaluator, generate_instructions(std::move(gates), evaluator.nqubits()), max_size);
}

std::pair<RawECCs, SearchCounters> RawECCs::generate_naive(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                           size_t max_size) {
    return search_naive(evaluator, generate_instructions(std::move(gates), evaluator.nqubits()), max_size);
}

}  // namespace tarnwick
