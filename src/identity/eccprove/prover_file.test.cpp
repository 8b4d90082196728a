/*
 * Tests the prover file in several ways. It checks the exact bytes written for an empty prover and
 * a one-rule prover, and a round trip of a built prover. It checks how repeats and trailing bytes
 * are read, and the error text for each kind of malformed or unreachable file. It also covers the
 * refusal of a gate whose text names another, and a write onto a full device. Expected files are
 * assembled with cat from the circuit encodings HH and EMPTY.
 */
#include "identity/eccprove/prover_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "identity/eccprove/build.hpp"
#include "utils/file_testing.hpp"
#include "utils/panic_testing.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;


// Joins byte pieces in order, so an expected file reads as its sequence of fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Stored circuits: h(0) h(0) with (0), and the empty circuit with (0); (0) packs to 0x01000000.
const Bytes PERM0 = {0x80, 0x80, 0x80, 0x08};
const Bytes HH = cat({{2, 1, 'h', 0, 0xFF, 1, 'h', 0, 0xFF}, PERM0});
const Bytes EMPTY = cat({{0}, PERM0});

// Holds one identity h(0) h(0), placed in both assume and proved, and one rule that maps that
// circuit to the empty one-qubit circuit.
IdentityProver sample() {
    IdentityProver p;
    IdentityCirc hh = Circ::create({I("h", {0}), I("h", {0})}, P({0})).rotate_representative();
    p.assume.push_back(hh);
    p.proved.insert(hh);
    p.circ_map.emplace(Circ::create({I("h", {0}), I("h", {0})}, P({0})), std::vector<Circ>{Circ::create({}, P({0}))});
    return p;
}

TEST(prover_file, layout) {
    struct Case {
        IdentityProver prover;
        Bytes want;
    };
    // An empty prover is three zero lengths. The sample is assume (1, HH), then proved (1, HH),
    // then one map entry: HH as key and a one-circuit list holding EMPTY.
    const Case cases[] = {
        {IdentityProver{}, {0, 0, 0}},
        {sample(), cat({{1}, HH, {1}, HH, {1}, HH, {1}, EMPTY})},
    };
    for (const Case &c : cases) {
        Bytes got;
        PostcardWriter w(got);
        encode_prover(w, c.prover);
        // Flushes so that buffered bytes reach got before the comparison.
        w.flush();
        EXPECT_EQ(got, c.want);
    }
}

TEST(prover_file, round_trip_of_a_built_prover) {
    TempDir dir;
    std::vector<Instr32> cx3{I("cx", {0, 1}), I("cx", {1, 0}), I("cx", {0, 1})};
    ECCs eccs{{ECC{{{cx3, P({0, 1})}, {{I("swap", {0, 1})}, P({0, 1})}, {{}, P({1, 0})}}},
               ECC{{{{I("h", {0}), I("h", {0})}, P({0, 1})}, {{}, P({0, 1})}}}},
              2};
    // build_prover here takes a descriptor for its output, and /dev/null discards it.
    int null_fd = open("/dev/null", O_WRONLY);
    IdentityProver p = build_prover(eccs, null_fd);
    close(null_fd);
    dump_prover(dir.file("p.postcard"), p);
    EXPECT_EQ(load_prover(dir.file("p.postcard")), p);
}

TEST(prover_file, reading) {
    TempDir dir;
    IdentityProver hh_only;
    hh_only.proved.insert(IdentityCirc::without_check(Circ::create({I("h", {0}), I("h", {0})}, P({0}))));
    IdentityProver later_list;
    later_list.circ_map.emplace(Circ::create({}, P({0})), std::vector<Circ>{});
    struct Case {
        Bytes file;
        IdentityProver want;
    };
    // The second case holds two entries under the EMPTY key, first with the list [HH] and then
    // with an empty list.
    const Case cases[] = {
        {cat({{0, 2}, HH, HH, {0}}), hh_only},                       // a repeated proved identity is kept once
        {cat({{0, 0, 2}, EMPTY, {1}, HH, EMPTY, {0}}), later_list},  // a repeated key keeps its last list
        {{0, 0, 0, 7, 7, 7}, IdentityProver{}},                      // bytes after the prover are not read
    };
    for (const Case &c : cases) {
        write_bytes(dir.file("p"), c.file);
        EXPECT_EQ(load_prover(dir.file("p")), c.want);
    }
}

TEST(prover_file, failures) {
    TempDir dir;
    using K = FileError::Kind;
    struct Case {
        Bytes file;
        std::string want;
    };
    // The cases in order are an empty file, a file cut off after assume, a varint the reader
    // rejects, a gate name that is not valid UTF-8, and a qubit outside its permutation.
    const Case cases[] = {
        {{}, "Failed to read postcard data: Hit the end of buffer, expected more data"},
        {cat({{1}, HH}), "Failed to read postcard data: Hit the end of buffer, expected more data"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         std::string("Failed to read postcard data: ") + std::string(postcard::ERR_BAD_VARINT)},
        {{1, 1, 1, 0xFF, 0, 0xFF}, "Failed to read postcard data: Tried to parse invalid utf-8"},
        // A qubit its permutation does not cover is refused here, not later in a rule round.
        {cat({{1, 1, 1, 'h', 1, 0xFF}, PERM0}),
         "Failed to read postcard data: invalid circuit: instruction 0 uses qubit 1, not below the permutation length "
         "1"},
    };
    for (const Case &c : cases) {
        write_bytes(dir.file("bad"), c.file);
        EXPECT_EQ(file_error_text([&] { load_prover(dir.file("bad")); }, K::Value), c.want);
    }
    // Open and create failures are Io errors, while malformed contents are Value errors.
    EXPECT_EQ(file_error_text([&] { load_prover(dir.file("missing")); }, K::Io),
              "Failed to open file: No such file or directory (os error 2)");
    EXPECT_EQ(file_error_text([&] { dump_prover(dir.file("missing/p"), sample()); }, K::Io),
              "Failed to create file: No such file or directory (os error 2)");

    write_bytes(dir.file("unknown"), {1, 1, 4, 'n', 'o', 'p', 'e', 0, 0xFF, 0x80, 0x80, 0x80, 0x08});
    // An unregistered gate name is a panic, not a FileError.
    EXPECT_EQ(panic_text([&] { load_prover(dir.file("unknown")); }), "Failed to deserialize Gate16 from nope");
}

// Reading takes the first registered gate of a stored text: a gate showing the text of an earlier
// one is refused wherever it sits in the prover, before the file is touched.
TEST(prover_file, refuses_gates_whose_text_names_another) {
    // Builds a one-qubit diagonal gate with phase 2π/5 and gives it the display text t, which the
    // expected message says belongs to another registered gate.
    GateMatrix m = GateMatrix::Identity(2, 2);
    m(1, 1) = std::polar(1.0, 2 * M_PI / 5);
    const Circ shadow = Circ::create({Instr32::create(Gate16::create("t", {}, m), {0})}, P({0}));
    // Makes four copies of the sample, each with the shadow circuit in a different place: assume,
    // proved, a new map key, or the existing key's list.
    std::vector<IdentityProver> cases(4, sample());
    cases[0].assume.push_back(IdentityCirc::without_check(shadow));
    cases[1].proved.insert(IdentityCirc::without_check(shadow));
    cases[2].circ_map.emplace(shadow, std::vector<Circ>{});
    cases[3].circ_map.begin()->second.push_back(shadow);
    TempDir dir;
    const Bytes old = {0x07, 0x07};
    for (size_t k = 0; k < cases.size(); ++k) {
        write_bytes(dir.file("p"), old);
        EXPECT_EQ(file_error_text([&] { dump_prover(dir.file("p"), cases[k]); }, FileError::Kind::Value),
                  "Cannot store gate t: its display text names another registered gate")
            << k;
        // The refused dump must leave the earlier two bytes unchanged.
        EXPECT_EQ(read_bytes(dir.file("p")), old) << k;
    }
    // A normal dump still succeeds after the refusals.
    dump_prover(dir.file("p"), sample());
    EXPECT_EQ(load_prover(dir.file("p")), sample());
}

TEST(prover_file, write_failure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    IdentityProver big;
    // Adds enough copies that the dump has a sizeable amount of data to write to /dev/full.
    for (int i = 0; i < 2000; ++i) big.assume.push_back(sample().assume[0]);
    try {
        dump_prover("/dev/full", big);
        ADD_FAILURE() << "no failure";
    } catch (const FileError &e) {
        // A write failure is reported as a Value error carrying the serializer's message, not as
        // an Io error.
        EXPECT_EQ(e.kind(), FileError::Kind::Value);
        EXPECT_STREQ(e.what(), "Failed to write postcard data: The serialize buffer is full");
    }
}

}  // namespace
}  // namespace tarnwick
