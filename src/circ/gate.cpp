/*
 * Keeps one registry of gate definitions for the whole process and hands out 16-bit indices into
 * it as Gate16 handles. Gate16::create checks the matrix shape and then merges by content hash
 * while it holds the exclusive lock, so equal matrices share one index. Every query takes a
 * SharedRegistryLock and copies its data out before it releases the lock. An adjoint is built as
 * the conjugate transpose and cached on the source entry; inside a parallel loop it is only looked
 * up, never registered. Text lookups scan in index order, and StoredGates::check refuses gates
 * whose text would read back as another gate or would be too long.
 */
#include "circ/gate.hpp"

#include <mutex>

#include "circ/gate/gates.hpp"
#include "utils/fmt_join.hpp"
#include "utils/panic.hpp"
#include "utils/pool.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick {

// Shape comes first, then entries in column order, so a matrix and its transpose hash apart unless
// the matrix is symmetric (y is not).
uint64_t GateData::hash_value() const {
    StableHasher h;
    h.len(static_cast<size_t>(matrix.rows()));
    h.len(static_cast<size_t>(matrix.cols()));
    for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
        for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
            h.complex(matrix(r, c).real(), matrix(r, c).imag());
        }
    }
    return h.finish();
}

std::string GateData::display() const {
    return fmt::format("{}{}", name, fjoin_opt_braces(params, ", ", "(", ")"));
}

// The built-in table is copied in its own order, which fixes the built-in indices at 0 to 22.
InstructionSet::InstructionSet() : entries(builtin_gate_entries()) {}

// A function-local static is built once, on the first call, and the language makes that first call
// thread-safe.
InstructionSet &InstructionSet::get() {
    static InstructionSet set;
    return set;
}

size_t InstructionSet::size() const {
    // lock_shared needs a mutable lock, so the const method casts itself to take the guard.
    auto &self = const_cast<InstructionSet &>(*this);
    SharedRegistryLock guard(self);
    return entries.size();
}

const GateData &InstructionSet::entry(uint16_t idx) const {
    // Example: Gate16{500} on a registry of 23 entries panics instead of indexing past the end.
    if (idx >= entries.size()) {
        panic(fmt::format("Gate index {} names no registered gate (the registry holds {})", idx, entries.size()));
    }
    return entries[idx];
}

std::optional<Gate16> InstructionSet::find_matrix(uint64_t hash) const {
    // Each entry's hash is recomputed on each call, and the first match in index order wins, so an
    // earlier entry takes precedence over any later one with an equal hash.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].hash_value() == hash) return Gate16{static_cast<uint16_t>(i)};
    }
    return std::nullopt;
}

Gate16 Gate16::create(std::string name, std::vector<std::string> params, GateMatrix matrix) {
    auto rows = static_cast<uint64_t>(matrix.rows());
    // has_single_bit(0) is false, so a 0x0 matrix fails here, while 1x1 passes and describes a
    // gate with zero qubits. Rows are tested before squareness, so 3x3 reports the power-of-two
    // message and 2x4 reports "squared".
    if (!std::has_single_bit(rows)) panic("Matrix must have a number of rows that is a power of two");
    if (matrix.cols() != matrix.rows()) panic("Matrix must be squared");
    GateData data{std::move(name), std::move(params), std::move(matrix), std::nullopt};
    // The hash is computed before the lock is taken, which keeps the exclusive section to the scan
    // and the append.
    uint64_t hash = data.hash_value();

    auto &set = InstructionSet::get();
    // Scan and append share one exclusive lock, so threads racing with equal matrices all receive
    // the same index.
    std::unique_lock guard(set.lock);
    if (auto existing = set.find_matrix(hash)) return *existing;
    // When the size is at most 65535 before the push, the new index size-1 is at most 65535 and
    // fits in uint16_t.
    if (set.entries.size() >= MAX_GATES) {
        guard.unlock();
        panic(fmt::format("Gate registry is full: at most {} gates can be registered", MAX_GATES));
    }
    set.entries.push_back(std::move(data));
    return Gate16{static_cast<uint16_t>(set.entries.size() - 1)};
}

namespace {

// Whether `text` is exactly the display text of `d`, without building that text: lookups scan the
// whole registry.
bool display_equals(const GateData &d, std::string_view text) {
    // Example: for name "lk" with params a and b, the function strips "lk", "(", "a", ", " and "b"
    // and then needs exactly ")". "lk(a,b)" fails at the separator.
    if (!text.starts_with(d.name)) return false;
    text.remove_prefix(d.name.size());
    // A gate without parameters matches only its bare name, so "rz()" never matches.
    if (d.params.empty()) return text.empty();
    if (!text.starts_with('(')) return false;
    text.remove_prefix(1);
    for (size_t i = 0; i < d.params.size(); ++i) {
        if (i > 0) {
            if (!text.starts_with(", ")) return false;
            text.remove_prefix(2);
        }
        if (!text.starts_with(d.params[i])) return false;
        text.remove_prefix(d.params[i].size());
    }
    return text == ")";
}

}  // namespace

std::optional<Gate16> Gate16::from_name(std::string_view text) {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    // Because the first match is returned, a user gate named "h" never shadows the built-in h at
    // index 1.
    for (size_t i = 0; i < set.entries.size(); ++i) {
        if (display_equals(set.entries[i], text)) return Gate16{static_cast<uint16_t>(i)};
    }
    return std::nullopt;
}

Gate16 Gate16::from_name_or_fail(std::string_view text) {
    auto g = from_name(text);
    if (!g) panic(fmt::format("Failed to deserialize Gate16 from {}", text));
    return *g;
}

unsigned Gate16::nqargs() const {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    // Rows are 2^n, so the trailing zero count is n. For example, 4 rows give 2 and 1 row gives 0.
    return static_cast<unsigned>(std::countr_zero(static_cast<uint64_t>(set.entry(idx).matrix.rows())));
}

std::string Gate16::name() const {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    return set.entry(idx).name;
}

std::vector<std::string> Gate16::params() const {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    return set.entry(idx).params;
}

std::string Gate16::display() const {
    // Name and parameters are copied under separate shared locks; the text is written after release.
    std::string n = name();
    std::vector<std::string> p = params();
    return fmt::format("{}{}", n, fjoin_opt_braces(p, ", ", "(", ")"));
}

std::string Gate16::debug() const {
    std::string n = name();
    std::vector<std::string> p = params();
    return fmt::format("Gate({} -> {}{})", idx, n, fjoin_opt_braces(p, ", ", "(", ")"));
}

AdjointMissing::AdjointMissing(Gate16 gate)
    : gate_(gate), message_(fmt::format("The adjoint of gate {} is not registered yet", gate.idx)) {}

Gate16 Gate16::adjoint() const {
    auto &set = InstructionSet::get();
    {
        SharedRegistryLock guard(set);
        // Fast path: a cached link is returned under the shared lock alone.
        if (auto cached = set.entry(idx).adjoint) return Gate16{*cached};
    }
    // The dagger sign is appended and the parameters are kept, so "u(a, b)" becomes "u†(a, b)".
    std::string adj_name = name() + "\u2020";
    std::vector<std::string> adj_params = params();
    // The conjugate transpose is built under the shared lock that matrix() holds.
    GateMatrix adj = matrix([](const GateMatrix &m) {
        GateMatrix t(m.cols(), m.rows());
        for (Eigen::Index r = 0; r < t.rows(); ++r) {
            for (Eigen::Index c = 0; c < t.cols(); ++c) t(r, c) = std::complex<double>(m(c, r).real(), -m(c, r).imag());
        }
        return t;
    });
    Gate16 result;
    if (in_parallel_loop()) {
        // Which item of a loop meets a new gate first depends on scheduling, and so would its index.
        std::optional<Gate16> existing;
        {
            // Only the matrix enters the hash, so the probe needs no name.
            GateData probe{{}, {}, std::move(adj), std::nullopt};
            uint64_t hash = probe.hash_value();
            SharedRegistryLock guard(set);
            existing = set.find_matrix(hash);
        }
        // registering_adjoints_first catches this, registers the adjoint on its own thread and
        // runs the work again.
        if (!existing) throw AdjointMissing(*this);
        result = *existing;
    } else {
        // create may return an existing entry. For example, the conjugate transpose of s matches
        // sdg at index 6, and nothing is appended.
        result = create(std::move(adj_name), std::move(adj_params), std::move(adj));
    }
    {
        // Only this entry's cache is written. The result learns its own adjoint later, when create
        // merges back to this gate.
        std::unique_lock guard(set.lock);
        set.entries[idx].adjoint = result.idx;
    }
    return result;
}

bool Gate16::reads_back_by_name() const {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    const std::string text = set.entry(idx).display();
    // Only earlier entries are compared, because from_name returns the first match and later
    // entries with the same text cannot win.
    for (uint16_t i = 0; i < idx; ++i) {
        if (display_equals(set.entries[i], text)) return false;
    }
    return true;
}

namespace {

// A text too long to name in a message: its start, cut at a character boundary.
std::string shortened(const std::string &text) {
    constexpr size_t KEEP = 40;
    if (text.size() <= KEEP) return text;
    size_t cut = KEEP;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

}  // namespace

void StoredGates::check() const {
    for (size_t w = 0; w < seen_.size(); ++w) {
        // bits &= bits - 1 clears the lowest set bit, so gates are visited in ascending index
        // order. For example, seen_[1] = 0b101 yields gates 64 and 66.
        for (uint64_t bits = seen_[w]; bits != 0; bits &= bits - 1) {
            Gate16 g{static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)))};
            if (!g.reads_back_by_name()) {
                throw FileError(FileError::Kind::Value,
                                fmt::format("Cannot store gate {}: its display text names another registered gate", g));
            }
            // Readers take gate texts into a scratch area of that size; a longer one would not read back.
            if (std::string text = g.display(); text.size() > postcard::BUFFER_SIZE) {
                throw FileError(FileError::Kind::Value,
                                fmt::format("Cannot store gate {}: its display text of {} bytes is longer than the {} "
                                            "bytes a file can read back",
                                            shortened(text), text.size(), postcard::BUFFER_SIZE));
            }
        }
    }
}

}  // namespace tarnwick
