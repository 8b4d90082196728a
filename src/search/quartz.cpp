#include "search/quartz.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/file_replacement.hpp"
#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"
#include "utils/postcard_file.hpp"

namespace tarnwick {

namespace {

// One more than the largest qubit used; a circuit without gates counts 1.
unsigned quartz_qubit_count(const std::vector<Instr32> &circuit) {
    unsigned largest = 0;
    for (Instr32 instr : circuit) largest = std::max<unsigned>(largest, instr.largest_qubit());
    return largest + 1;
}

}  // namespace

nlohmann::json ecc_to_json(const std::vector<Instr32> &circuit, unsigned nqubits) {
    nlohmann::json gates = nlohmann::json::array();
    for (Instr32 instr : circuit) {
        nlohmann::json qubits = nlohmann::json::array();
        for (uint8_t q : instr.qargs()) qubits.push_back(fmt::format("Q{}", q));
        gates.push_back(nlohmann::json::array({instr.gate().display(), qubits, qubits}));
    }
    size_t count = gates.size();
    return nlohmann::json::array({nlohmann::json::array({nqubits, count}), std::move(gates)});
}

std::vector<nlohmann::json> generate_ecc_with_swap(const ECC &ecc) {
    const auto &members = ecc.members;
    std::vector<bool> covered(members.size(), false);
    std::vector<nlohmann::json> entries;
    std::vector<std::vector<Instr32>> circuits(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        if (covered[i]) continue;
        Permut32 q = members[i].perm.inv();
        // Quartz makes rewrite rules of every pair in an entry and needs both sides on one qubit count.
        unsigned nqubits = 0;
        for (size_t j = 0; j < members.size(); ++j) {
            Permut32 r = q * members[j].perm;
            if (r.is_identity()) covered[j] = true;
            circuits[j].assign(members[j].instrs.begin(), members[j].instrs.end());
            append_swaps(circuits[j], r);
            nqubits = std::max(nqubits, quartz_qubit_count(circuits[j]));
        }
        nlohmann::json entry = nlohmann::json::array();
        for (const auto &circuit : circuits) entry.push_back(ecc_to_json(circuit, nqubits));
        entries.push_back(std::move(entry));
    }
    return entries;
}

nlohmann::json ECCs::as_quartz() const {
    nlohmann::json classes = nlohmann::json::object();
    for (size_t c = 0; c < eccs.size(); ++c) {
        if (eccs[c].members.size() < 2) continue;
        auto entries = generate_ecc_with_swap(eccs[c]);
        for (size_t k = 0; k < entries.size(); ++k) classes[fmt::format("{:x}_{}", c, k)] = std::move(entries[k]);
    }
    nlohmann::json header = nlohmann::json::array({nlohmann::json::array({0}), nlohmann::json::array({0})});
    return nlohmann::json::array({std::move(header), std::move(classes)});
}

namespace {

// The JSON text into a file through a buffer of 64 KiB; each full buffer goes out in one write and
// counts its bytes as work. A failed write throws its error number.
class JsonFileOut {
public:
    explicit JsonFileOut(int fd) : fd_(fd) { buf_.reserve(CAPACITY); }

    void put(std::string_view s) {
        if (buf_.size() + s.size() > CAPACITY) flush();
        buf_.append(s);
    }
    void flush() {
        spend_work(buf_.size());
        if (write_all(fd_, buf_.data(), buf_.size(), Polling::interrupts) < buf_.size()) throw WriteFailed{errno};
        buf_.clear();
    }

    struct WriteFailed {
        int err;
    };

private:
    static constexpr size_t CAPACITY = size_t{1} << 16;
    int fd_;
    std::string buf_;
};

// Writes the text of `as_quartz().dump()` piece by piece, one instruction at a time, without building
// the value: its tree takes many times the memory of the file and long to build and to free.
class QuartzWriter {
public:
    explicit QuartzWriter(JsonFileOut &out) : out_(out) {}

    void set(const ECCs &set) {
        out_.put("[[[0],[0]],{");
        // The object's keys sorted as text. All keys of class c share the prefix "<c in hex>_", so the
        // classes come in the order of their prefixes, which a walk of the hex digits gives without a
        // sort: after a number come those that extend it by 0-9, then itself ('_' sorts after the
        // digits), then those that extend it by a-f.
        const uint64_t n = set.eccs.size();
        if (n > 0) write_class(set, 0);  // nothing extends "0"
        for (uint64_t lead = 1; lead < 16 && lead < n; ++lead) walk(set, lead);
        out_.put("}]");
    }

private:
    void walk(const ECCs &set, uint64_t c) {
        const uint64_t n = set.eccs.size();
        const bool extended = c <= (n - 1) / 16;  // c * 16 < n
        for (uint64_t d = 0; d < 10 && extended && c * 16 + d < n; ++d) walk(set, c * 16 + d);
        write_class(set, c);
        for (uint64_t d = 10; d < 16 && extended && c * 16 + d < n; ++d) walk(set, c * 16 + d);
    }

    void write_class(const ECCs &set, uint64_t c) {
        spend_work(1);
        const ECC &ecc = set.eccs[c];
        if (ecc.members.size() < 2) return;
        const std::string prefix = fmt::format("{:x}_", c);
        const std::vector<size_t> heads = entry_heads(ecc);
        std::vector<std::string> keys;
        for (size_t k = 0; k < heads.size(); ++k) keys.push_back(prefix + std::to_string(k));
        std::vector<size_t> order(heads.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        for (size_t k : order) {
            if (!first_) out_.put(",");
            first_ = false;
            out_.put("\"");
            out_.put(keys[k]);
            out_.put("\":");
            entry(ecc, heads[k]);
        }
    }

    // The first member of each distinct permutation, in order: the members that begin the entries.
    static std::vector<size_t> entry_heads(const ECC &ecc) {
        const auto &members = ecc.members;
        std::vector<bool> covered(members.size(), false);
        std::vector<size_t> heads;
        for (size_t i = 0; i < members.size(); ++i) {
            if (covered[i]) continue;
            heads.push_back(i);
            Permut32 q = members[i].perm.inv();
            spend_work(members.size());
            for (size_t j = 0; j < members.size(); ++j) {
                if ((q * members[j].perm).is_identity()) covered[j] = true;
            }
        }
        return heads;
    }

    // As generate_ecc_with_swap makes the entry of `head`; the circuits' storage is reused.
    void entry(const ECC &ecc, size_t head) {
        const auto &members = ecc.members;
        const Permut32 q = members[head].perm.inv();
        circuits_.resize(members.size());
        unsigned nqubits = 0;
        for (size_t j = 0; j < members.size(); ++j) {
            spend_work(members[j].instrs.size() + 1);
            circuits_[j].assign(members[j].instrs.begin(), members[j].instrs.end());
            append_swaps(circuits_[j], q * members[j].perm);
            nqubits = std::max(nqubits, quartz_qubit_count(circuits_[j]));
        }
        out_.put("[");
        for (size_t j = 0; j < members.size(); ++j) {
            if (j > 0) out_.put(",");
            out_.put(fmt::format("[[{},{}],[", nqubits, circuits_[j].size()));
            for (size_t k = 0; k < circuits_[j].size(); ++k) {
                if (k > 0) out_.put(",");
                gate(circuits_[j][k]);
            }
            out_.put("]]");
        }
        out_.put("]");
    }

    // ["<text>",["Q0","Q1"],["Q0","Q1"]]
    void gate(Instr32 instr) {
        const auto qubits = instr.qargs();
        qubits_.clear();
        for (size_t k = 0; k < qubits.size(); ++k) {
            if (k > 0) qubits_ += ',';
            qubits_ += "\"Q";
            qubits_ += static_cast<char>('0' + qubits[k]);  // qubits are below 8
            qubits_ += '"';
        }
        out_.put("[");
        out_.put(gate_text(instr.gate()));
        out_.put(",[");
        out_.put(qubits_);
        out_.put("],[");
        out_.put(qubits_);
        out_.put("]]");
    }

    // The display text as a JSON string, escaped by the same serializer as the whole value.
    const std::string &gate_text(Gate16 g) {
        auto it = gate_texts_.find(g.idx);
        if (it == gate_texts_.end()) it = gate_texts_.emplace(g.idx, nlohmann::json(g.display()).dump()).first;
        return it->second;
    }

    JsonFileOut &out_;
    bool first_ = true;
    std::vector<std::vector<Instr32>> circuits_;
    std::unordered_map<uint16_t, std::string> gate_texts_;
    std::string qubits_;
};

}  // namespace

void ECCs::dump_quartz(const std::string &path) const {
    FileReplacement file(path);
    int err = 0;
    try {
        JsonFileOut out(file.fd());
        QuartzWriter(out).set(*this);
        out.flush();
        err = file.commit();
    } catch (const nlohmann::json::exception &e) {
        throw FileError(FileError::Kind::Value, fmt::format("Failed to write JSON: {}", e.what()));
    } catch (const JsonFileOut::WriteFailed &e) {
        err = e.err;
    }
    if (err != 0) throw FileError(FileError::Kind::Value, fmt::format("Failed to write JSON: {}", os_error_text(err)));
}

}  // namespace tarnwick
