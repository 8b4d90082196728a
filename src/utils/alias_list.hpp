#pragma once
// Persistent singly linked lists with shared tails, newest element first.
//
// A list is one pointer and copies freely. Its cells never move and are never freed one by one:
// they live in an AliasArena and go all together when the last owner of the arena lets go. Maps
// that store lists hold a shared_ptr to the arena beside them, and a map built over another map's
// lists shares that arena, so no list can outlive its cells whichever map is released first.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwick {

template <class T>
struct AliasCons;

/// A list: empty, or the address of its first cell.
template <class T>
class AliasList {
public:
    AliasList() = default;

    bool empty() const { return cell_ == nullptr; }
    /// First element; the list must not be empty.
    const T &head() const { return cell_->head; }
    /// The rest; the list must not be empty.
    AliasList tail() const { return cell_->tail; }

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;

        iterator() = default;
        reference operator*() const { return cell_->head; }
        pointer operator->() const { return &cell_->head; }
        iterator &operator++() {
            cell_ = cell_->tail.cell_;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator &) const = default;

    private:
        friend class AliasList;
        explicit iterator(const AliasCons<T> *c) : cell_(c) {}
        const AliasCons<T> *cell_ = nullptr;
    };

    /// Iterates newest first: the most recently consed element comes first.
    iterator begin() const { return iterator(cell_); }
    iterator end() const { return iterator(); }

    /// Same first cell: the same list.
    bool operator==(const AliasList &) const = default;

private:
    template <class>
    friend class AliasArena;
    explicit AliasList(const AliasCons<T> *c) : cell_(c) {}
    const AliasCons<T> *cell_ = nullptr;
};

/// One cell: the element and the rest of the list.
template <class T>
struct AliasCons {
    T head;
    AliasList<T> tail;
};

/// Owns the cells of a family of lists; share it by std::shared_ptr between every holder of
/// those lists. Not safe to cons from two threads at once; reading lists from many threads is.
template <class T>
class AliasArena {
public:
    AliasArena() = default;
    AliasArena(const AliasArena &) = delete;
    AliasArena &operator=(const AliasArena &) = delete;

    /// The list `head` then `tail`; the tail is shared, not copied. `tail` must have been made by
    /// this arena (or be empty).
    AliasList<T> cons(T head, AliasList<T> tail) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) grow();
        // Never past capacity, so earlier cells keep their addresses.
        chunks_.back().push_back(AliasCons<T>{std::move(head), tail});
        ++cells_;
        return AliasList<T>(&chunks_.back().back());
    }

    /// Where the single owner of a list's first cell gives it up. Freeing one cell while other
    /// lists may still pass through it is the very fault this arena rules out, so the cell stays
    /// until the arena goes.
    void release(AliasList<T>) noexcept {}

    /// Number of cells made so far.
    size_t size() const { return cells_; }

private:
    static constexpr size_t FIRST_CHUNK = 64;
    static constexpr size_t MAX_CHUNK = 1 << 16;

    void grow() {
        size_t next = chunks_.empty() ? FIRST_CHUNK : std::min(chunks_.back().capacity() * 2, MAX_CHUNK);
        chunks_.emplace_back().reserve(next);
    }

    std::vector<std::vector<AliasCons<T>>> chunks_;
    size_t cells_ = 0;
};

}  // namespace tarnwick
