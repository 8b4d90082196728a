#include "identity/eccprove/build.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/panic_testing.hpp"
#include "utils/progress.hpp"
#include "utils/pty_testing.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {

ECCMember M(std::vector<Instr32> instrs, Permut32 perm) { return {std::move(instrs), perm}; }
Circ C(std::vector<Instr32> instrs, Permut32 perm) { return Circ::create(std::move(instrs), perm); }
Circ key_of(std::vector<Instr32> instrs) {
    return Circ::new_no_perm(std::move(instrs)).representative_with_perm().first;
}

// Rules as sorted lines "key -> alternative; alternative", comparable and readable in failures.
std::vector<std::string> rule_lines(const RuleMap &m) {
    std::vector<std::string> out;
    for (const auto &[key, alts] : m) {
        std::string line = key.str() + " ->";
        for (const Circ &c : alts) line += " " + c.str() + ";";
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> texts(const std::vector<IdentityCirc> &ids) {
    std::vector<std::string> out;
    for (const IdentityCirc &id : ids) out.push_back(id.str());
    return out;
}

// What a build writes to a pipe (no terminal, so no bars), and the prover it returns.
std::pair<std::string, IdentityProver> build_on_pipe(ECCs eccs) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    IdentityProver p = build_prover(std::move(eccs), fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return {out, std::move(p)};
}

TEST(build_prover, empty_set) {
    auto [out, p] = build_on_pipe(ECCs{{}, 2});
    EXPECT_EQ(out, "Building identity prover from 0 ECCs\nProving Identities\n");
    EXPECT_EQ(p, IdentityProver{});
}

TEST(build_prover, rules_and_assumptions) {
    const std::vector<Instr32> hh{I("h", {0}), I("h", {0})}, xx{I("x", {0}), I("x", {0})};
    ECCs eccs{{
                  ECC{{M(hh, P({0})), M({}, P({0}))}},
                  ECC{{M({I("h", {0})}, P({0}))}},  // a single member: an empty list of alternatives
                  ECC{{M(xx, P({0})), M({}, P({0}))}},
                  ECC{{M({}, P({0})), M(hh, P({0}))}},  // makes the first identity again
                  // The last list under the empty circuit's key; its identity has no instructions left.
                  ECC{{M({I("swap", {0, 1})}, P({0, 1})), M({}, P({1, 0}))}},
              },
              2};
    auto [out, p] = build_on_pipe(eccs);
    EXPECT_EQ(out, "Building identity prover from 5 ECCs\nProving Identities\n");

    // Keys and lists: later classes replace earlier lists under an equal key; the swap is folded into
    // its key's permutation, and the empty member carries the relative permutation.
    RuleMap want;
    want.emplace(key_of(hh), std::vector<Circ>{C({}, P({0}))});
    want.emplace(key_of({I("h", {0})}), std::vector<Circ>{});
    want.emplace(key_of(xx), std::vector<Circ>{C({}, P({0}))});
    want.emplace(key_of({}), std::vector<Circ>{C({I("swap", {0, 1})}, P({1, 0}))});
    want.emplace(key_of({I("swap", {0, 1})}), std::vector<Circ>{C({}, P({1, 0}))});
    EXPECT_EQ(rule_lines(p.circ_map), rule_lines(want));

    // Two distinct identities, shortest first; neither follows from the other.
    std::vector<IdentityCirc> ids = {C(hh, P({0})).rotate_representative(), C(xx, P({0})).rotate_representative()};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(texts(p.assume), texts(ids));
    for (const IdentityCirc &id : ids) EXPECT_TRUE(p.proved.contains(id)) << id.str();
}

TEST(build_prover, derivable_identity_is_not_assumed) {
    // h h = 1 and x x = 1 are assumed; h x x h = 1 follows from them.
    const std::vector<Instr32> hh{I("h", {0}), I("h", {0})}, xx{I("x", {0}), I("x", {0})};
    const std::vector<Instr32> hxxh{I("h", {0}), I("x", {0}), I("x", {0}), I("h", {0})};
    ECCs eccs{{ECC{{M({}, P({0})), M(hh, P({0})), M(xx, P({0})), M(hxxh, P({0}))}}}, 1};
    auto [out, p] = build_on_pipe(eccs);
    EXPECT_EQ(p.assume.size(), 2u);
    EXPECT_TRUE(p.proved.contains(C(hxxh, P({0})).rotate_representative()));
    EXPECT_EQ(std::count(p.assume.begin(), p.assume.end(), C(hxxh, P({0})).rotate_representative()), 0);
}

TEST(build_prover, bad_classes_fail) {
    struct Case {
        ECCs eccs;
        std::string prefix;
    };
    const Case cases[] = {
        {ECCs{{ECC{{M({I("h", {0})}, P({0})), M({I("x", {0})}, P({0}))}}}, 1}, "IdentityCirc: circuit is not identity"},
        {ECCs{{ECC{}}, 1}, "ECC without members"},
        {ECCs{{ECC{{M({}, P({0})), M({}, P({0, 1}))}}}, 2}, "assertion failed: self.len() == other.len()"},
        {ECCs{{ECC{{M({}, P({0})), M({I("h", {1}), I("h", {1})}, P({0}))}}}, 2},
         "Permutation length must be greater than the max qubit index."},
    };
    for (const Case &c : cases) {
        std::string msg = panic_text([&] { build_on_pipe(c.eccs); });
        EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    }
}

TEST(build_prover, bars_on_a_terminal) {
    Pty pty(30);
    // Both classes make the identity h h: the second bar counts it once.
    const std::vector<Instr32> hh{I("h", {0}), I("h", {0})};
    ECCs eccs{{ECC{{M(hh, P({0})), M({}, P({0}))}}, ECC{{M({}, P({0})), M(hh, P({0}))}}}, 1};
    build_prover(eccs, pty.follower);
    std::string out = pty.drain();
    auto full = [](uint64_t len) { return "\r\x1b[K" + progress_line(len, len, 30) + "\n"; };
    EXPECT_EQ(out.rfind("Building identity prover from 2 ECCs\n\r\x1b[K" + progress_line(0, 2, 30), 0), 0u) << out;
    size_t mid = out.find(full(2) + "Proving Identities\n");
    ASSERT_NE(mid, std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(full(1))) << out;
}

}  // namespace
}  // namespace tarnwick
