#pragma once
// A map that files each entry under the stable content hash of its key, so callers can name
// entries by a 64-bit id and look them up without hashing the key again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "utils/panic.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

/// The id is already a well-mixed hash: use it as the bucket hash unchanged.
struct IdentityHash64 {
    size_t operator()(uint64_t id) const noexcept { return static_cast<size_t>(id); }
};

/// The default id of a key: its stable content hash.
struct StableId {
    template <class K>
    uint64_t operator()(const K &key) const {
        return hash_value(key);
    }
};

/// One filed entry: the key is fixed, the value may change.
template <class K, class V>
struct HashEntry {
    const K &key;
    V &value;
};

/// Map from the stable 64-bit hash of a key to the (key, value) pair; two different keys with
/// one id are refused.
template <class K, class V, class IdOf = StableId>
class HashTable64 {
public:
    /// Files (key, value) under the key's id. Returns the id and the value it replaced when an
    /// equal key was filed there. Fails with "Hash collision detected in HashTable64", leaving
    /// the table unchanged, when a different key holds that id.
    std::pair<uint64_t, std::optional<V>> insert(K key, V value) {
        const uint64_t id = IdOf{}(key);
        auto [it, fresh] = map_.try_emplace(id, std::move(key), std::move(value));
        if (fresh) return {id, std::nullopt};
        // try_emplace left key and value untouched when the id was taken.
        auto &entry = it->second;
        if (!(entry.first == key)) panic("Hash collision detected in HashTable64");
        std::optional<V> previous(std::move(entry.second));
        entry.first = std::move(key);
        entry.second = std::move(value);
        return {id, std::move(previous)};
    }

    /// The entry under `id`; files `fallback` there first when there is none. Keys are not
    /// compared and the fallback's key is not hashed: the caller passes one whose id is `id`.
    HashEntry<K, V> address_or(uint64_t id, std::pair<K, V> fallback) {
        auto &entry = map_.try_emplace(id, std::move(fallback)).first->second;
        return {entry.first, entry.second};
    }

    /// Lookup by id alone.
    std::optional<HashEntry<K, const V>> address(uint64_t id) const {
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return HashEntry<K, const V>{it->second.first, it->second.second};
    }

    /// Lookup by id alone, with a changeable value.
    std::optional<HashEntry<K, V>> address_mut(uint64_t id) {
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return HashEntry<K, V>{it->second.first, it->second.second};
    }

    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

private:
    std::unordered_map<uint64_t, std::pair<K, V>, IdentityHash64> map_;
};

}  // namespace tarnwick
