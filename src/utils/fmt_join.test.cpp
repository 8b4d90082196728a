/*
 * Checks the joiner's output: start and finish text only around a non-empty sequence, plain
 * separators between numbers, and that one joiner formatted twice writes its orelse text the
 * second time.
 */
#include "utils/fmt_join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(fmt_join, parameter_braces_only_around_elements) {
    struct Case {
        std::vector<std::string> params;
        const char *text;
    } cases[] = {{{}, ""}, {{"pi/3"}, "(pi/3)"}, {{"a", "b"}, "(a, b)"}};
    for (auto &c : cases) EXPECT_EQ(fmt::format("{}", fjoin_opt_braces(c.params, ", ", "(", ")")), c.text);
}

TEST(fmt_join, plain_join_of_numbers) {
    std::vector<int> none, some{0, 1, 7};
    EXPECT_EQ(fmt::format("[{}]", fjoin(none, ", ")), "[]");
    EXPECT_EQ(fmt::format("{}", fjoin(some, ", ")), "0, 1, 7");
    EXPECT_EQ(fmt::format("{}", fjoin(some, "")), "017");
}

TEST(fmt_join, writing_consumes_the_sequence) {
    std::vector<int> v{1, 2};
    auto j = fjoin_opt_braces(v, " ", "<", ">");
    j.orelse = "none";
    EXPECT_EQ(fmt::format("{}", j), "<1 2>");
    // The first format advanced the shared mutable iterator to the end, so this one finds the
    // sequence empty.
    EXPECT_EQ(fmt::format("{}", j), "none");

    std::vector<int> empty;
    auto e = fjoin(empty, ", ");
    e.orelse = "none";
    EXPECT_EQ(fmt::format("{}", e), "none");
}

}  // namespace
}  // namespace tarnwick
