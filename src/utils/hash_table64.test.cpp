#include "utils/hash_table64.hpp"
#include "utils/panic_testing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A key whose id is chosen by the test, so that two different keys can share one.
struct Key {
    uint64_t id;
    std::string name;
    bool operator==(const Key &) const = default;
};
struct KeyId {
    uint64_t operator()(const Key &k) const { return k.id; }
};
using Table = HashTable64<Key, std::string, KeyId>;

TEST(hash_table64, insert_replaces_equal_key_and_returns_previous_value) {
    Table t;
    auto [id, prev] = t.insert({7, "a"}, "first");
    EXPECT_EQ(id, 7u);
    EXPECT_FALSE(prev.has_value());
    auto [id2, prev2] = t.insert({7, "a"}, "second");
    EXPECT_EQ(id2, 7u);
    EXPECT_EQ(prev2, "first");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.address(7)->value, "second");
}

TEST(hash_table64, collision_fails_and_leaves_table_unchanged) {
    Table t;
    t.insert({7, "a"}, "kept");
    EXPECT_EQ(panic_text([&] { t.insert({7, "b"}, "intruder"); }), "Hash collision detected in HashTable64");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.address(7)->key.name, "a");
    EXPECT_EQ(t.address(7)->value, "kept");
}

TEST(hash_table64, address_or_files_default_only_for_new_id) {
    Table t;
    auto fresh = t.address_or(3, {{3, "x"}, "default"});
    EXPECT_EQ(fresh.key.name, "x");
    fresh.value = "changed";
    // An existing entry wins; the default, even with another key, is dropped unread.
    auto again = t.address_or(3, {{3, "other"}, "ignored"});
    EXPECT_EQ(again.key.name, "x");
    EXPECT_EQ(again.value, "changed");
    EXPECT_EQ(t.size(), 1u);
}

TEST(hash_table64, lookup_by_id) {
    Table t;
    t.insert({1, "one"}, "v1");
    EXPECT_FALSE(t.address(2).has_value());
    EXPECT_FALSE(t.address_mut(2).has_value());
    t.address_mut(1)->value = "v2";
    EXPECT_EQ(t.address(1)->value, "v2");
}

// Keys with a stable content hash are filed under it by default.
struct Hashed {
    uint32_t x;
    void stable_hash(StableHasher &h) const { h.u32(x); }
    bool operator==(const Hashed &) const = default;
};

TEST(hash_table64, default_id_is_stable_content_hash) {
    HashTable64<Hashed, int> t;
    auto [id, prev] = t.insert(Hashed{5}, 1);
    EXPECT_EQ(id, hash_value(Hashed{5}));
    EXPECT_EQ(t.address(id)->value, 1);
}

}  // namespace
}  // namespace tarnwick
