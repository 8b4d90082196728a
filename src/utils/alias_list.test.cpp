#include "utils/alias_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

template <class T>
std::vector<T> items(AliasList<T> l) {
    return {l.begin(), l.end()};
}

TEST(alias_list, cons_iterates_newest_first_and_copies_share_cells) {
    AliasArena<int> arena;
    AliasList<int> empty;
    auto a = arena.cons(1, empty);
    auto ab = arena.cons(2, a);
    auto abc = arena.cons(3, ab);
    AliasList<int> copy = abc;
    EXPECT_EQ(items(abc), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(items(copy), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(copy, abc);
    EXPECT_EQ(abc.tail(), ab);  // the tail is shared, not copied
    EXPECT_EQ(&*ab.begin(), &*std::next(abc.begin()));
    EXPECT_TRUE(items(empty).empty());
    EXPECT_EQ(arena.size(), 3u);

    // Giving up the first cell leaves every other list intact.
    arena.release(abc);
    EXPECT_EQ(items(ab), (std::vector<int>{2, 1}));
}

TEST(alias_list, branches_share_prefix_and_cells_never_move) {
    // Many extensions of one prefix, across several chunks: earlier lists must stay readable.
    AliasArena<std::string> arena;
    auto base = arena.cons("p", {});
    std::vector<AliasList<std::string>> lists;
    for (int i = 0; i < 1000; ++i) lists.push_back(arena.cons(std::to_string(i), base));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(items(lists[i]), (std::vector<std::string>{std::to_string(i), "p"}));
        ASSERT_EQ(lists[i].tail(), base);
    }
}

TEST(alias_list, shared_arena_keeps_cells_for_a_later_holder) {
    // A holder built over another holder's lists keeps the arena alive after the first is gone.
    struct Holder {
        std::shared_ptr<AliasArena<int>> arena;
        std::vector<AliasList<int>> lists;
    };
    Holder second;
    {
        Holder first{std::make_shared<AliasArena<int>>(), {}};
        auto l = first.arena->cons(1, {});
        first.lists = {first.arena->cons(2, l), l};
        second = Holder{first.arena, first.lists};
    }
    EXPECT_EQ(items(second.lists[0]), (std::vector<int>{2, 1}));
    EXPECT_EQ(items(second.lists[1]), (std::vector<int>{1}));
}

}  // namespace
}  // namespace tarnwick
