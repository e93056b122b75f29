// The persistent map's iterator: a depth-first walk of the trie on a fixed stack, no allocation.
//
// It visits a node's leaves before its children, the order the map's for_each uses, and reads a
// node only through what both node kinds have: leaf_count, child_count, leaves()[i]->entry and
// children()[i].get(). MaxDepth is the deepest path from the root: every bitmap level plus a
// collision node below the last.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zelvo::hamt_detail {

template <class Node, class Entry, std::size_t MaxDepth>
class TrieIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    // The end of every walk.
    TrieIterator() noexcept = default;
    // The first entry under `root`, or the end when there is no root. Node is private to the map,
    // so only the map starts a walk.
    explicit TrieIterator(const Node* root) noexcept {
        if (!root) return;
        push(root);
        advance();
    }

    reference operator*() const noexcept { return *current_; }
    pointer operator->() const noexcept { return current_; }
    TrieIterator& operator++() noexcept {
        advance();
        return *this;
    }
    TrieIterator operator++(int) noexcept {
        TrieIterator before = *this;
        advance();
        return before;
    }
    friend bool operator==(const TrieIterator& a, const TrieIterator& b) noexcept { return a.current_ == b.current_; }

private:
    struct Frame {
        const Node* node;
        std::uint32_t next;  // leaves first, then children: leaf_count + i stands for child i
    };

    void push(const Node* node) noexcept {
        assert(depth_ < stack_.size());
        stack_[depth_++] = Frame{node, 0};
    }

    void advance() noexcept {
        while (depth_ > 0) {
            Frame& top = stack_[depth_ - 1];
            if (top.next < top.node->leaf_count) {
                current_ = &top.node->leaves()[top.next++]->entry;
                return;
            }
            const std::uint32_t child = top.next - top.node->leaf_count;
            if (child < top.node->child_count) {
                ++top.next;
                push(top.node->children()[child].get());
            } else {
                --depth_;
            }
        }
        current_ = nullptr;
    }

    std::array<Frame, MaxDepth> stack_{};
    std::size_t depth_ = 0;
    const Entry* current_ = nullptr;
};

}  // namespace zelvo::hamt_detail
