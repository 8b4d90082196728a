#include "search/double_perm_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <ranges>

#include "state/gates.hpp"
#include "state/order_info.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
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
    StateVec s = StateVec::from_random(rng, nqubits);
    apply_permutation(s, get_permutation(s).inv());
    ev.backtrack_state = std::move(s);
    return ev;
}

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
    explicit BackwardRun(std::span<const Instr32> instrs) {
        if (instrs.size() > INLINE) heap_.resize(instrs.size());
        Instr32 *out = heap_.empty() ? inline_.data() : heap_.data();
        for (size_t k = 0; k < instrs.size(); ++k) out[k] = instrs[instrs.size() - 1 - k].adjoint();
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

void Evaluator::evaluate_into(std::span<const Instr32> instrs, Evaluation &out) const {
    const unsigned n = nqubits();
    if (n > MAX_KEYED_QUBITS) {
        panic(
            fmt::format("Circuits are keyed on at most {} qubits (the symmetry table covers {}), but the "
                        "evaluator has {}",
                        MAX_KEYED_QUBITS, MAX_KEYED_QUBITS, n));
    }
    check_instrs(instrs);

    out.forward = initial_state;
    for (Instr32 i : instrs) apply_gate(out.forward, i);
    out.forward.normalize_arg();
    const SymmetryCandidates candidates = get_orderinfo(out.forward).as_perms();

    const BackwardRun backward(instrs);
    out.pairs.clear();
    StateVec b;
    for (Permut32 e : candidates) {
        b = backtrack_state;
        apply_permutation(b, e);
        for (Instr32 i : backward.instrs()) apply_gate(b, i);
        b.normalize_arg();
        const auto [mask, o] = get_orderinfo(b).as_bits();
        if (mask != 0) panic("Non-deterministic front permutation detected during evaluation");
        apply_permutation(b, o.inv());
        const PermPair pair{o, e.inv()};
        if (out.pairs.empty()) {
            out.key = b;
            out.pairs.push_back(pair);
            continue;
        }
        const auto c = b <=> out.key;
        if (c < 0) {
            out.key = b;
            out.pairs.clear();
            out.pairs.push_back(pair);
        } else if (c == 0) {
            out.pairs.push_back(pair);  // ties keep the earlier state
        }
    }
}

Evaluation Evaluator::evaluate_multiple(std::span<const Instr32> instrs) const {
    Evaluation out;
    evaluate_into(instrs, out);
    return out;
}

std::tuple<StateVec, Permut32, Permut32, StateVec> Evaluator::evaluate(std::span<const Instr32> instrs) const {
    Evaluation e = evaluate_multiple(instrs);
    const PermPair first = e.pairs.front();
    return {std::move(e.key), first.front, first.back, std::move(e.forward)};
}

uint64_t Evaluator::initial_key() const { return std::get<0>(evaluate({})).hash_value(); }

uint64_t Evaluator::naive_key(std::span<const Instr32> instrs) const {
    check_instrs(instrs);
    StateVec s = backtrack_state;
    for (Instr32 i : instrs) apply_gate(s, i);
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

uint32_t CircuitECCMap::find_slot(uint64_t key) const {
    if (index_.empty()) return NONE;
    const size_t mask = index_.size() - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        const uint32_t e = index_[i];
        if (e == NONE || entries_[e].first == key) return e;
    }
}

CircuitECC *CircuitECCMap::find(uint64_t key) {
    const uint32_t e = find_slot(key);
    return e == NONE ? nullptr : &entries_[e].second;
}

const CircuitECC *CircuitECCMap::find(uint64_t key) const {
    const uint32_t e = find_slot(key);
    return e == NONE ? nullptr : &entries_[e].second;
}

const CircuitECC &CircuitECCMap::at(uint64_t key) const {
    const CircuitECC *ecc = find(key);
    if (ecc == nullptr) panic("no entry found for key");
    return *ecc;
}

CircuitECC &CircuitECCMap::insert_or_assign(uint64_t key, CircuitECC ecc) {
    if (CircuitECC *old = find(key)) {
        *old = std::move(ecc);
        return *old;
    }
    if (entries_.size() >= NONE - 1) panic(fmt::format("A raw ECC map holds at most {} classes", NONE - 1));
    if (2 * (entries_.size() + 1) > index_.size()) grow();
    const size_t mask = index_.size() - 1;
    size_t i = key & mask;
    while (index_[i] != NONE) i = (i + 1) & mask;
    index_[i] = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back(key, std::move(ecc));
    return entries_.back().second;
}

void CircuitECCMap::grow() {
    const size_t size = index_.empty() ? 16 : 2 * index_.size();
    index_.assign(size, NONE);
    const size_t mask = size - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
        size_t i = entries_[e].first & mask;
        while (index_[i] != NONE) i = (i + 1) & mask;
        index_[i] = e;
    }
}

// ---------------------------------------------------------------------------------------------------
// Filing and search

RawECCs RawECCs::create(const Evaluator &evaluator) {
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
        front_.clear();
        back_.clear();
        circuit_get_surface_gates(instr_vec, front_);
        circuit_get_surface_gates(std::views::reverse(instr_vec), back_);
        last_ = instr_vec.back();
        size_ = instr_vec.size();
    }

    /// Files the scanned candidate under one pair (see RawECCs::add_entry).
    std::optional<InstrList> file(RawECCs &map, uint64_t hash, PermPair pair, InstrList circ) {
        const Permut32 front_inv = pair.front.inv();
        front_mapped_.clear();
        back_mapped_.clear();
        for (Instr32 g : front_) front_mapped_.push_back(g.apply_permutation(front_inv));
        for (Instr32 g : back_) back_mapped_.push_back(g.apply_permutation(pair.back));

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
        ecc.size = size_;
        for (Instr32 g : front_mapped_) ecc.front_gates.insert(g);
        for (Instr32 g : back_mapped_) ecc.back_gates.insert(g);
        const InstrList list = map.arena->cons(last_, circ);
        ecc.circuits.push_back(CircTriple{pair.front, list, pair.back});
        map.inner.insert_or_assign(hash, std::move(ecc));
        return list;
    }

private:
    std::vector<Instr32> front_, back_, front_mapped_, back_mapped_;
    Instr32 last_{};
    size_t size_ = 0;
};

// The breadth-first walk shared by both searches; `key(circuit)` gives the class key and the pairs.
template <class KeyFn>
std::pair<RawECCs, SearchCounters> run_search(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                              size_t max_size, KeyFn &&key) {
    // Checked before anything is keyed or printed, so a bad set fails without output.
    evaluator.check_instrs(instrs);
    RawECCs map = RawECCs::create(evaluator);
    SearchCounters counters{};
    std::deque<InstrList> queue{InstrList{}};
    std::vector<Instr32> work;
    Filer filer;
    while (!queue.empty()) {
        check_interrupt();
        const InstrList l = queue.front();
        queue.pop_front();
        work.assign(l.begin(), l.end());
        std::reverse(work.begin(), work.end());
        if (counters[0] % 400 == 0) {
            write_fd(1, fmt::format("#{} Exploring {} ({} queued, {} ECCs, {} circs, {} circs perm)\n", counters[0],
                                    fjoin(work, " "), queue.size(), map.inner.size(), counters[1], counters[2]));
        }
        for (Instr32 i : instrs) {
            work.push_back(i);
            const auto [hash, pairs] = key(std::span<const Instr32>(work));
            filer.scan(work);
            for (PermPair pair : pairs) {
                std::optional<InstrList> r = filer.file(map, hash, pair, l);
                if (r && work.size() < max_size) queue.push_back(*r);
                ++counters[2];
            }
            work.pop_back();
            ++counters[1];
        }
        ++counters[0];
    }
    map.drop = true;
    return {std::move(map), counters};
}

}  // namespace

std::optional<InstrList> RawECCs::add_entry(uint64_t hash_value, Permut32 front_perm, Permut32 back_perm,
                                            InstrList circ, std::span<const Instr32> instr_vec) {
    Filer filer;
    filer.scan(instr_vec);
    return filer.file(*this, hash_value, PermPair{front_perm, back_perm}, circ);
}

std::pair<RawECCs, SearchCounters> RawECCs::search(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                   size_t max_size) {
    Evaluation eval;
    return run_search(evaluator, instrs, max_size, [&](std::span<const Instr32> circuit) {
        evaluator.evaluate_into(circuit, eval);
        return std::pair<uint64_t, std::span<const PermPair>>(eval.key.hash_value(),
                                                              {eval.pairs.begin(), eval.pairs.end()});
    });
}

std::pair<RawECCs, SearchCounters> RawECCs::search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                                         size_t max_size) {
    const Permut32 id = Permut32::identity(static_cast<uint8_t>(evaluator.nqubits()));
    const PermPair identity[1] = {{id, id}};
    return run_search(evaluator, instrs, max_size, [&](std::span<const Instr32> circuit) {
        return std::pair<uint64_t, std::span<const PermPair>>(evaluator.naive_key(circuit), identity);
    });
}

std::vector<Instr32> RawECCs::generate_instructions(std::vector<Gate16> gates, unsigned nqubits) {
    // All adjoints first: they may register gates, and the list only grows after.
    std::vector<Gate16> adjoints;
    adjoints.reserve(gates.size());
    for (Gate16 g : gates) adjoints.push_back(g.adjoint());
    for (Gate16 a : adjoints) {
        if (std::find(gates.begin(), gates.end(), a) == gates.end()) gates.push_back(a);
    }
    std::vector<std::pair<unsigned, Gate16>> keyed;
    keyed.reserve(gates.size());
    for (Gate16 g : gates) keyed.emplace_back(g.nqargs(), g);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return std::pair(a.first, a.second.idx) < std::pair(b.first, b.second.idx);
    });
    std::vector<Instr32> out;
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
    std::stable_sort(out.begin(), out.end(),
                     [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
    return out;
}

std::pair<RawECCs, SearchCounters> RawECCs::generate(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                     size_t max_size) {
    return search(evaluator, generate_instructions(std::move(gates), evaluator.nqubits()), max_size);
}

std::pair<RawECCs, SearchCounters> RawECCs::generate_naive(const Evaluator &evaluator, std::vector<Gate16> gates,
                                                           size_t max_size) {
    return search_naive(evaluator, generate_instructions(std::move(gates), evaluator.nqubits()), max_size);
}

}  // namespace tarnwick
