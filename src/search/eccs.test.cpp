/*
 * Tests for classes and class sets: member and class ordering, circuit expansion and text, the
 * random re-check, identity triples, panic texts for malformed classes, the binary layout and its
 * read errors, refusal of gates whose text names another gate, and the Quartz JSON export. M,
 * x_pair and three_classes build the fixtures. Byte-exact expectations compare against files under
 * testdata or against as_quartz().dump().
 */
#include "search/eccs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "search/quartz.hpp"
#include "utils/file_testing.hpp"
#include "utils/panic_testing.hpp"
#include "utils/postcard_file.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds a member from an instruction list and a trailing permutation.
ECCMember M(std::vector<Instr32> instrs, Permut32 perm) { return {std::move(instrs), perm}; }

// The example of the file format: one class {[], [x(0), x(0)]} of 1 qubit.
ECCs x_pair() { return {{ECC{{M({}, P({0})), M({I("x", {0}), I("x", {0})}, P({0}))}}}, 1}; }

// Three classes on 2 qubits: a single, one permutation value, two permutation values.
ECCs three_classes() {
    // The single has one member; hh's members share one permutation, while cxs pairs three CX
    // gates (a swap) with the empty circuit under (1 0).
    ECC single{{M({}, P({0, 1}))}};
    ECC hh{{M({I("h", {0}), I("h", {0})}, P({0, 1})), M({}, P({0, 1}))}};
    ECC cxs{{M({I("cx", {0, 1}), I("cx", {1, 0}), I("cx", {0, 1})}, P({0, 1})), M({}, P({1, 0}))}};
    return {{single, hh, cxs}, 2};
}

// Each case lists a pair whose first class must compare below the second, covering qubit, prefix,
// permutation, length and gate-index ties.
TEST(eccs, class_order_is_lexicographic_not_by_length) {
    ECCMember hh = M({I("h", {0}), I("h", {0})}, P({0, 1}));
    ECCMember x1 = M({I("x", {1})}, P({0, 1}));
    struct Case {
        ECC small, large;
    } cases[] = {
        {ECC{{hh}}, ECC{{x1}}},                                                    // h(0) < x(1): qubit before length
        {ECC{{x1}}, ECC{{x1, hh}}},                                                // a prefix comes first
        {ECC{{M({}, P({1, 0}))}}, ECC{{M({}, P({0, 1}))}}},                        // then the packed permutation
        {ECC{{M({I("h", {0})}, P({0, 1}))}}, ECC{{hh}}},                           // a shorter instruction list first
        {ECC{{M({I("x", {0})}, P({0, 1}))}}, ECC{{M({I("h", {1})}, P({0, 1}))}}},  // gate index breaks ties only
    };
    for (const auto &c : cases) {
        EXPECT_LT(c.small, c.large) << c.small.str() << " vs " << c.large.str();
        EXPECT_NE(c.small, c.large);
    }
    // Member order agrees with Instr32 order on every pair of a small domain.
    std::vector<Instr32> domain;
    // The domain holds 15 instructions on 3 qubits: h, x and t on each qubit, plus one two-qubit
    // gate per ordered pair, CX when the target is odd and SWAP otherwise.
    for (uint8_t q = 0; q < 3; ++q) {
        for (const char *g : {"h", "x", "t"}) domain.push_back(I(g, {q}));
        for (uint8_t r = 0; r < 3; ++r) {
            if (r != q) domain.push_back(I(r % 2 ? "cx" : "swap", {q, r}));
        }
    }
    for (Instr32 a : domain) {
        for (Instr32 b : domain) {
            // Comparing one-instruction members checks that order_key agrees with Instr32's own
            // ordering on all 225 pairs.
            EXPECT_EQ(M({a}, P({0})) <=> M({b}, P({0})), a <=> b) << a.str() << " " << b.str();
        }
    }
    // The qubit count takes part in set equality.
    EXPECT_EQ(ECCs({{ECC{{hh}}}, 2}), ECCs({{ECC{{hh}}}, 2}));
    EXPECT_NE(ECCs({{ECC{{hh}}}, 2}), ECCs({{ECC{{hh}}}, 3}));
}

TEST(eccs, circuits_and_text_spell_out_relative_permutations) {
    // Members 0 and 2 share permutation (1 0 2), so member 2 gets no SWAPs; member 1 gets the
    // 3-cycle.
    ECC ecc{{M({I("cx", {0, 1})}, P({1, 0, 2})), M({}, P({0, 2, 1})), M({I("h", {2})}, P({1, 0, 2}))}};
    // Relative permutation of member 1: inv(1 0 2) * (0 2 1) = (1 2 0).
    std::vector<std::vector<Instr32>> want = {{I("cx", {0, 1})}, {}, {I("h", {2})}};
    // The 3-cycle (1 2 0) needs two exchanges, hence two SWAPs.
    append_swaps(want[1], P({1, 2, 0}));
    ASSERT_EQ(want[1].size(), 2u);
    EXPECT_EQ(ecc.circuits(), want);
    // Braces are doubled for fmt; the two SWAPs of member 1 are formatted from the expected
    // instructions.
    EXPECT_EQ(ecc.str(), fmt::format("ECC {{\n\tcx(0, 1),\n\t{} {},\n\th(2),\n}}", want[1][0], want[1][1]));

    // simplify_permute consumes its object, so it runs on a copy to keep ecc for the comparison
    // below.
    ECC simplified = ECC(ecc).simplify_permute();
    EXPECT_EQ(simplified.members[0], M({I("cx", {0, 1})}, P({0, 1, 2})));
    EXPECT_EQ(simplified.members[1], M({}, P({1, 2, 0})));
    // Member 2's permutation equals member 0's, so its relative permutation is the identity.
    EXPECT_EQ(simplified.members[2].perm, P({0, 1, 2}));
    EXPECT_EQ(simplified.circuits(), ecc.circuits());

    ECCs set = x_pair();
    EXPECT_EQ(set.eccs[0].str(), "ECC {\n\t,\n\tx(0) x(0),\n}");
    // A single is put first and the pair duplicated, so str() must skip the single and join the
    // two pairs with " & ".
    set.eccs.insert(set.eccs.begin(), ECC{{M({I("h", {0})}, P({0}))}});
    set.eccs.push_back(set.eccs[1]);
    EXPECT_EQ(set.str(), "ECC {\n\t,\n\tx(0) x(0),\n} & ECC {\n\t,\n\tx(0) x(0),\n}");
    EXPECT_EQ(set.filter_single(), ECCs({{set.eccs[1], set.eccs[2]}, 1}));
    // filter_single keeps the qubit count 4 even when it drops every class.
    ECCs singles{{ECC{{M({}, P({0}))}}}, 4};
    EXPECT_EQ(singles.str(), "");
    EXPECT_EQ(singles.filter_single(), ECCs({{}, 4}));
}

TEST(eccs, check_reports_classes_that_disagree) {
    // Z X Z X equals -I, a global phase away from the empty circuit, so the re-check must accept
    // it.
    ECC phase{{M({}, P({0, 1})), M({I("z", {0}), I("x", {0}), I("z", {0}), I("x", {0})}, P({0, 1}))}};  // -I
    // A SWAP gate and a swapped trailing permutation describe the same circuit.
    ECC swapped{{M({I("swap", {0, 1})}, P({0, 1})), M({}, P({1, 0}))}};
    ECC wrong{{M({}, P({0, 1})), M({I("h", {1})}, P({0, 1}))}};
    ECC wrong_perm{{M({}, P({0, 1})), M({}, P({1, 0}))}};
    ECC single{{M({I("t", {1})}, P({0, 1}))}};
    ECCs set{{phase, wrong, swapped, single, wrong_perm}, 2};
    ChaCha12 rng(std::array<uint8_t, 32>{7});
    // Failed classes come back in set order; the single and the two correct classes are absent.
    EXPECT_EQ(set.check(rng), (std::vector<ECC>{wrong, wrong_perm}));
    EXPECT_EQ(ECCs({{phase, swapped}, 2}).check(rng), std::vector<ECC>{});
}

TEST(eccs, identity_triples_sorted_shortest_identity_first) {
    ChaCha12 rng(std::array<uint8_t, 32>{3});
    const ECCMember empty = M({}, P({0, 1}));
    const ECCMember cxs = M({I("cx", {0, 1}), I("cx", {1, 0}), I("cx", {0, 1})}, P({1, 0}));
    const ECCMember hh = M({I("h", {1}), I("h", {1})}, P({0, 1}));
    // The three-member class yields two triples and the single yields none.
    const ECCs set{{ECC{{empty, cxs, hh}}, ECC{{hh}}}, 2};
    const auto triples = set.to_identity_circuits(rng);
    ASSERT_EQ(triples.size(), 2u);
    const Circ f = Circ::create({}, P({0, 1}));
    // Member 0 is empty, so its inverse f is the empty circuit in both triples.
    EXPECT_EQ(std::get<1>(triples[0]), f);
    EXPECT_EQ(std::get<1>(triples[1]), f);
    // The h h triple comes first because its identity compares below the one built from the three
    // CX gates.
    EXPECT_EQ(std::get<2>(triples[0]), Circ::create(hh.instrs, hh.perm));
    EXPECT_EQ(std::get<2>(triples[1]), Circ::create(cxs.instrs, cxs.perm));
    EXPECT_EQ(std::get<0>(triples[0]), (f + Circ::create(hh.instrs, hh.perm)).rotate_representative(rng));
    EXPECT_EQ(std::get<0>(triples[0]).len(), 2u);
    EXPECT_LT(std::get<0>(triples[0]), std::get<0>(triples[1]));
    EXPECT_TRUE(ECCs({{ECC{{hh}}}, 2}).to_identity_circuits(rng).empty());

    // Permutations of different lengths are padded by concatenation.
    const ECCs padded{{ECC{{M({}, P({0})), M({I("x", {1}), I("x", {1})}, P({0, 1}))}}}, 2};
    EXPECT_EQ(padded.to_identity_circuits(rng).size(), 1u);

    // h(0) is not equivalent to the empty circuit, so building the identity must panic.
    const ECCs wrong{{ECC{{empty, M({I("h", {0})}, P({0, 1}))}}}, 2};
    EXPECT_TRUE(
        panic_text([&] { wrong.to_identity_circuits(rng); }).starts_with("IdentityCirc: circuit is not identity"));
}

TEST(eccs, malformed_classes_fail_clearly) {
    ECC empty;
    // Members of different permutation lengths trip the length assertion once a permutation
    // product is formed.
    ECC mixed{{M({}, P({0, 1})), M({}, P({0}))}};
    const std::string no_members = "ECC without members: a class needs at least one circuit";
    const std::string lengths = "assertion failed: self.len() == other.len()";
    ChaCha12 rng(std::array<uint8_t, 32>{1});
    struct Case {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] { empty.circuits(); }, no_members},
        {[&] { empty.str(); }, no_members},
        {[&] { ECC(empty).simplify_permute(); }, no_members},
        {[&] {
             ECCs({{empty}, 1}).to_identity_circuits(rng);
         },
         no_members},
        {[&] {
             // x(1) does not fit a permutation of length 1, so building the circuit panics.
             ECCs({{ECC{{M({}, P({0})), M({I("x", {1})}, P({0}))}}}, 1}).to_identity_circuits(rng);
         },
         "Permutation length must be greater than the max qubit index."},
        {[&] {
             ECCs({{empty}, 1}).check(rng);
         },
         no_members},
        {[&] { mixed.circuits(); }, lengths},
        {[&] {
             ECCs({{mixed}, 2}).check(rng);
         },
         lengths},
        {[&] {
             ECCs({{mixed}, 2}).as_quartz();
         },
         lengths},
        {[&] {
             // 9 exceeds the largest permutation length of 8, so check refuses before drawing a
             // state.
             ECCs({{}, 9}).check(rng);
         },
         "Cannot check ECCs of 9 qubits: circuits have at most 8 qubits"},
        {[&] {
             // check does not build circuits; qubit 3 fails only when applied to the 1-qubit
             // state.
             ECCs({{ECC{{M({}, P({0})), M({I("x", {3})}, P({0}))}}}, 1}).check(rng);
         },
         "Qubit argument 3 is out of range for a state of 1 qubits"},
    };
    for (const auto &c : cases) EXPECT_EQ(panic_text(c.action), c.message);
}

TEST(eccs, postcard_file_layout) {
    TempDir dir;
    ECCs set = x_pair();
    set.dump_postcard(dir.file("x.postcard"));
    // The written file must match the stored example byte for byte, and that example must read
    // back as the same set.
    EXPECT_EQ(read_bytes(dir.file("x.postcard")), read_bytes(testdata("eccs_x_pair.postcard")));
    EXPECT_EQ(ECCs::from_postcard(testdata("eccs_x_pair.postcard")), set);

    ECCs({{}, 3}).dump_postcard(dir.file("empty"));
    // An empty set is the class count 0 followed by the qubit count 3.
    EXPECT_EQ(read_bytes(dir.file("empty")), (Bytes{0x00, 0x03}));

    // Over the 8192-byte buffers, with a parameterized gate and two-qubit gates, and trailing bytes.
    ECCs big = three_classes();
    // 2000 extra classes push the file past two buffers, so reading must cross buffer boundaries.
    for (int i = 0; i < 2000; ++i) {
        big.eccs.push_back(ECC{{M({I("rz(pi/3)", {1}), I("cx", {1, 0})}, P({1, 0})), M({}, P({0, 1}))}});
    }
    big.dump_postcard(dir.file("big"));
    Bytes bytes = read_bytes(dir.file("big"));
    ASSERT_GT(bytes.size(), 2 * postcard::BUFFER_SIZE);
    // Bytes after the set are ignored by the reader.
    bytes.insert(bytes.end(), {0xFF, 0x00, 0x12});
    write_bytes(dir.file("big"), bytes);
    EXPECT_EQ(ECCs::from_postcard(dir.file("big")), big);
}

// A diagonal gate matrix with e^(2 pi i turn) as its last entry.
GateMatrix phase(Eigen::Index n, double turn) {
    // For n = 2 and turn 1/5 this is diag(1, e^(2 pi i / 5)), a matrix no built-in gate of the
    // same text has.
    GateMatrix m = GateMatrix::Identity(n, n);
    m(n - 1, n - 1) = std::polar(1.0, 2 * M_PI * turn);
    return m;
}

// Reading takes the first registered gate of a stored text, so a gate that shows the text of an
// earlier one would read back as that gate, or not at all.
TEST(eccs, postcard_refuses_gates_whose_text_names_another) {
    // Each case reuses the text of a registered gate with a different matrix, one of them with two
    // qubits and one with a parameter.
    struct Case {
        Gate16 gate;
        std::vector<uint8_t> qubits;
        const char *text;
    } cases[] = {
        {Gate16::create("t", {}, phase(2, 1.0 / 5)), {1}, "t"},
        {Gate16::create("h", {}, phase(4, 1.0 / 5)), {0, 1}, "h"},
        {Gate16::create("rz", {"pi/3"}, phase(2, 1.0 / 7)), {0}, "rz(pi/3)"},
    };
    TempDir dir;
    const std::string kept = dir.file("kept");
    const Bytes old = {0x01, 0x02, 0x03};
    for (const Case &c : cases) {
        const Instr32 bad = Instr32::create(c.gate, std::span<const uint8_t>(c.qubits));
        const ECCs set{{ECC{{M({I("h", {0})}, P({0, 1})), M({}, P({1, 0}))}}, ECC{{M({I("x", {0}), bad}, P({0, 1}))}}},
                       2};
        const std::string want =
            fmt::format("Cannot store gate {}: its display text names another registered gate", c.text);
        // The file is seeded with known bytes to show a refused write leaves it as it was.
        write_bytes(kept, old);
        EXPECT_EQ(file_error_text([&] { set.dump_postcard(kept); }, FileError::Kind::Value), want);
        EXPECT_EQ(read_bytes(kept), old);
        // Refusal also happens before a missing file is created.
        EXPECT_EQ(file_error_text([&] { set.dump_postcard(dir.file("new")); }, FileError::Kind::Value), want);
        EXPECT_FALSE(fs::exists(dir.file("new")));
        // The export for other tools writes what it is given.
        set.dump_quartz(dir.file("q.json"));
    }
    // The gates they shadow, and a user gate with a text of its own, are stored as before.
    const Gate16 own = Gate16::create("eccs_own_text", {}, phase(2, 1.0 / 11));
    const ECCs fine{
        {ECC{{M({I("t", {0}), I("h", {0}), I("rz(pi/3)", {0})}, P({0})), M({Instr32::create(own, {0})}, P({0}))}}}, 1};
    fine.dump_postcard(kept);
    EXPECT_EQ(ECCs::from_postcard(kept), fine);
}

TEST(eccs, postcard_read_failures) {
    TempDir dir;
    const std::string path = dir.file("f");
    const Bytes good = read_bytes(testdata("eccs_x_pair.postcard"));
    const std::string eof = "Failed to read postcard data: Hit the end of buffer, expected more data";
    // Every proper prefix of a valid file, including the empty one, fails as end of buffer.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        write_bytes(path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_EQ(file_error_text([&] { ECCs::from_postcard(path); }, FileError::Kind::Value), eof) << cut;
    }
    const std::string varint = std::string("Failed to read postcard data: ") + std::string(postcard::ERR_BAD_VARINT);
    // The length varint 0x81 0x40 is 1 + 64 * 128 = 8193; the text is present, but the slots and
    // permutation that should follow are not.
    Bytes long_text = {0x01, 0x01, 0x01, 0x81, 0x40};  // a gate text of 8193 bytes
    long_text.resize(long_text.size() + 8193, 'x');
    struct Case {
        Bytes data;
        std::string message;
    } cases[] = {
        {{0x01, 0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01}, varint},        // fifth permutation byte 16
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, varint},  // tenth count byte 2
        {{0x01, 0x01, 0x01, 0x01, 0xFF, 0x00, 0xFF}, "Failed to read postcard data: Tried to parse invalid utf-8"},
        {long_text, eof},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, eof},              // 2^63 - 1 classes announced
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x01, 'x', 0x00, 0xFF}, eof},  // 2^32 - 1 members
        {{0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, eof},  // and instructions
        {{0x01, 0x01, 0x01, 0x01, 'h', 0x08, 0xFF},
         "Failed to read postcard data: invalid qubit slots 8 255: qubit 8 is not below 8"},
        {{0x01, 0x01, 0x00, 0x80, 0x80, 0x80, 0x48, 0x00},
         "Failed to read postcard data: invalid permutation 0x09000000: length 9 is above 8"},
        {{0x01, 0x01, 0x01, 0x02, 'c', 'x', 0x00, 0x00},
         "Failed to read postcard data: invalid qubit slots 0 0: qubit 0 named twice"},
        {{0x01, 0x01, 0x01, 0x01, 'h', 0x01, 0xFF, 0x80, 0x80, 0x80, 0x08, 0x01},  // h(1) then (0)
         "Failed to read postcard data: invalid circuit: instruction 0 uses qubit 1, not below the permutation "
         "length 1"},
        {{0x01, 0x02, 0x00, 0x80, 0x80, 0x80, 0x08, 0x00, 0x88, 0x80, 0x80, 0x10, 0x02},  // (0) then (0 1)
         "Failed to read postcard data: invalid class: member 1 has a permutation of length 2, member 0 one of 1"},
    };
    for (const auto &c : cases) {
        write_bytes(path, c.data);
        EXPECT_EQ(file_error_text([&] { ECCs::from_postcard(path); }, FileError::Kind::Value), c.message);
    }
    // An unknown gate text panics instead of raising a file error.
    write_bytes(path, {0x01, 0x01, 0x01, 0x03, 'z', 'z', 'z', 0x00, 0xFF});
    EXPECT_EQ(panic_text([&] { ECCs::from_postcard(path); }), "Failed to deserialize Gate16 from zzz");

    EXPECT_EQ(file_error_text([&] { ECCs::from_postcard(dir.file("missing")); }, FileError::Kind::Io),
              "Failed to open file: No such file or directory (os error 2)");
    // Reading a directory yields no bytes, so it fails as end of buffer rather than as an I/O
    // error.
    EXPECT_EQ(file_error_text([&] { ECCs::from_postcard(dir.path.string()); }, FileError::Kind::Value), eof);
}

TEST(eccs, files_cannot_be_created_in_a_missing_directory) {
    TempDir dir;
    const std::string path = dir.file("no/such");
    const std::string want = "Failed to create file: No such file or directory (os error 2)";
    EXPECT_EQ(file_error_text([&] { x_pair().dump_postcard(path); }, FileError::Kind::Io), want);
    EXPECT_EQ(file_error_text([&] { x_pair().dump_quartz(path); }, FileError::Kind::Io), want);
    // Writing to /dev/full reports the full device as a value error for both formats, with
    // different messages.
    EXPECT_EQ(file_error_text([&] { x_pair().dump_postcard("/dev/full"); }, FileError::Kind::Value),
              "Failed to write postcard data: The serialize buffer is full");
    EXPECT_EQ(file_error_text([&] { x_pair().dump_quartz("/dev/full"); }, FileError::Kind::Value),
              "Failed to write JSON: No space left on device (os error 28)");
}

// The file is streamed, not dumped from the value: it must be the value's text byte for byte, with keys
// past "f" and "ff" and past "_9", entries whose circuits differ in qubit count, and texts that need escapes.
TEST(eccs, quartz_file_is_the_text_of_the_value) {
    // The gate name holds a quote, a backslash, a non-ASCII letter and a tab, all of which need
    // escaping in JSON.
    const Gate16 odd = Gate16::create("q\"\\\u00e9\t", {}, phase(2, 1.0 / 13));
    ECC perms;
    std::array<uint8_t, 4> points = {0, 1, 2, 3};
    // Starting from the identity, next_permutation walks 13 permutations of four points; k modulo
    // 3 chooses among three instruction lists, giving 26 members.
    for (int k = 0; k < 13; ++k) {
        std::vector<Instr32> instrs;
        if (k % 3 == 1) instrs = {I("cx", {3, 0}), Instr32::create(odd, {1})};
        if (k % 3 == 2) instrs = {I("h", {2})};
        perms.members.push_back(M(instrs, P({points[0], points[1], points[2], points[3]})));
        perms.members.push_back(M({I("x", {0}), I("x", {0})}, P({points[0], points[1], points[2], points[3]})));
        std::next_permutation(points.begin(), points.end());
    }
    ECCs many{{}, 4};
    for (int c = 0; c < 300; ++c) {
        // Classes 3, 30 and 260 take the permutation class, so in hex their keys fall past "f" and
        // "ff".
        if (c == 3 || c == 30 || c == 260) {
            many.eccs.push_back(perms);
        } else if (c % 4 == 1) {
            many.eccs.push_back(ECC{{M({I("h", {1})}, P({0, 1, 2, 3}))}});
        } else {
            many.eccs.push_back(ECC{{M({}, P({1, 0, 2, 3})), M({I("swap", {0, 1})}, P({0, 1, 2, 3})),
                                     M({I("cx", {static_cast<uint8_t>(c % 3), 3})}, P({0, 1, 3, 2}))}});
        }
    }
    TempDir dir;
    // Each set's streamed file must equal its dumped JSON value.
    for (const ECCs &set : {many, x_pair(), three_classes(), ECCs{{}, 2}}) {
        set.dump_quartz(dir.file("q.json"));
        const std::string want = set.as_quartz().dump();
        EXPECT_EQ(read_bytes(dir.file("q.json")), Bytes(want.begin(), want.end()));
    }
}

TEST(eccs, quartz_layout) {
    TempDir dir;
    three_classes().dump_quartz(dir.file("q.json"));
    EXPECT_EQ(read_bytes(dir.file("q.json")), read_bytes(testdata("eccs_three_classes.quartz.json")));

    using nlohmann::json;
    // With no class of two members the map is empty.
    EXPECT_EQ(ECCs({{}, 2}).as_quartz().dump(), "[[[0],[0]],{}]");
    EXPECT_EQ(ECCs({{ECC{{M({I("h", {0})}, P({0}))}}}, 1}).as_quartz().dump(), "[[[0],[0]],{}]");

    // Every circuit of an entry carries the entry's largest qubit count.
    ECC three{{M({I("h", {3})}, P({0, 1, 2, 3})), M({}, P({1, 0, 2, 3})), M({}, P({0, 1, 2, 3}))}};
    // One class of three members yields two entries; the second appends the SWAP to the h circuit.
    auto entries = generate_ecc_with_swap(three);
    ASSERT_EQ(entries.size(), 2u);
    const char *swap01 = R"([[4,1],[["swap",["Q0","Q1"],["Q0","Q1"]]]])";
    EXPECT_EQ(entries[0].dump(), fmt::format(R"([[[4,1],[["h",["Q3"],["Q3"]]]],{},[[4,0],[]]])", swap01));
    EXPECT_EQ(entries[1].dump(), fmt::format(R"([[[4,2],[["h",["Q3"],["Q3"]],["swap",["Q0","Q1"],["Q0","Q1"]]]],)"
                                             R"([[4,0],[]],{}])",
                                             swap01));
    const char *cx01 = R"(["cx",["Q0","Q1"],["Q0","Q1"]])";
    struct Case {
        ECC ecc;
        std::string entry;
    } cases[] = {
        {ECC{{M({}, P({0, 1})), M({I("cx", {0, 1}), I("cx", {0, 1})}, P({0, 1}))}},
         fmt::format(R"([[[2,0],[]],[[2,2],[{0},{0}]]])", cx01)},
        {ECC{{M({I("h", {0}), I("h", {0})}, P({0, 1})), M({}, P({0, 1}))}},  // circuits that agree stay as they are
         R"([[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]])"},
    };
    for (const Case &c : cases) {
        auto got = generate_ecc_with_swap(c.ecc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dump(), c.entry);
    }

    // Keys are class indices in hex, ordered as strings; singles keep their index.
    ECCs many{{}, 1};
    ECC pair{{M({}, P({0})), M({I("x", {0}), I("x", {0})}, P({0}))}};
    // Class 1 is a single; the other 16 pairs produce keys in hex, where 16 ("10_0") sorts right
    // after "0_0" as a string and "1_0" is absent.
    for (int c = 0; c < 17; ++c) many.eccs.push_back(c == 1 ? ECC{{M({}, P({0}))}} : pair);
    std::vector<std::string> keys;
    const nlohmann::json value = many.as_quartz();
    for (const auto &entry : value[1].items()) keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"0_0", "10_0", "2_0", "3_0", "4_0", "5_0", "6_0", "7_0", "8_0", "9_0",
                                              "a_0", "b_0", "c_0", "d_0", "e_0", "f_0"}));
}

}  // namespace
}  // namespace tarnwick
