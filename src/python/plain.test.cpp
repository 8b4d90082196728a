#include "python/plain.hpp"

#include <gtest/gtest.h>

namespace tarnwick::py {
namespace {

TEST(binding, borrow_word_grants_and_refuses) {
    // Each step: the operation, whether it is granted, the word afterwards.
    enum Op { SHARED, EXCLUSIVE, RELEASE_SHARED, RELEASE_EXCLUSIVE };
    struct Step {
        Op op;
        bool granted;
        uint64_t word;
    } steps[] = {
        {SHARED, true, 1},
        {SHARED, true, 2},
        {EXCLUSIVE, false, 2},  // "Already borrowed" while read
        {RELEASE_SHARED, true, 1},
        {RELEASE_SHARED, true, 0},
        {EXCLUSIVE, true, BorrowWord::EXCLUSIVE},
        {SHARED, false, BorrowWord::EXCLUSIVE},     // "Already mutably borrowed"
        {EXCLUSIVE, false, BorrowWord::EXCLUSIVE},  // "Already borrowed"
        {RELEASE_EXCLUSIVE, true, 0},
        {SHARED, true, 1},
    };
    BorrowWord w;
    int i = 0;
    for (const Step &s : steps) {
        bool granted = true;
        switch (s.op) {
            case SHARED:
                granted = w.try_shared();
                break;
            case EXCLUSIVE:
                granted = w.try_exclusive();
                break;
            case RELEASE_SHARED:
                w.release_shared();
                break;
            case RELEASE_EXCLUSIVE:
                w.release_exclusive();
                break;
        }
        EXPECT_EQ(granted, s.granted) << "step " << i;
        EXPECT_EQ(w.load(), s.word) << "step " << i;
        ++i;
    }
}

TEST(binding, python_hash_reserves_minus_one) {
    struct Case {
        uint64_t stable;
        int64_t python;
    } cases[] = {
        {0, 0},
        {6165216591721696495ULL, 6165216591721696495LL},
        {~uint64_t{0}, -2},      // all bits set: -1 is the interpreter's error value
        {~uint64_t{0} - 1, -2},  // all bits but the lowest
        {uint64_t{1} << 63, INT64_MIN},
    };
    for (const Case &c : cases) EXPECT_EQ(python_hash(c.stable), c.python) << c.stable;
}

}  // namespace
}  // namespace tarnwick::py
