#include "search/quartz.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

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

void ECCs::dump_quartz(const std::string &path) const {
    // The whole value first: a failure while building it leaves the file untouched.
    std::string text;
    try {
        text = as_quartz().dump();
    } catch (const nlohmann::json::exception &e) {
        throw FileError(FileError::Kind::Value, fmt::format("Failed to write JSON: {}", e.what()));
    }
    FileHandle file = FileHandle::create(path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(file.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            throw FileError(FileError::Kind::Value, fmt::format("Failed to write JSON: {}", os_error_text(err)));
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace tarnwick
