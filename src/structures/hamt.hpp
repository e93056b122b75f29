// Persistent hash map from text keys to values: a hash array mapped trie with structural sharing.
//
// What it is for
// --------------
// A versioned state keeps its zones as maps that are copied far more often than they are
// changed: every new version starts as a copy of the previous one and then changes a handful of
// keys. So copying must be O(1) and a change must cost a few small node copies, not a copy of the
// whole map, while every older version keeps reading exactly what it read before.
//
// The trie
// --------
// Every key is hashed to 64 bits (hamt_hash.hpp). The hash is consumed five bits at a time,
// lowest bits first; each group of five bits (a "fragment", 0..31) chooses one of 32 branches at
// one level:
//
//     level:     12     11    ...     2       1       0
//     bits:   [63..60][59..55] ... [14..10][ 9..5 ][ 4..0 ]
//
// 64 = 12 * 5 + 4, so there are at most 13 levels; the last one sees only four bits.
//
// Each entry (key, value) lives in a *leaf* of its own, which also keeps the key's hash. A node
// with 32 slots would be mostly empty, so a *bitmap node* stores only the slots in use, packed in
// fragment order, and two 32-bit bitmaps that say which fragments are in use:
//
//     datamap bit f set: fragment f holds a leaf;
//     nodemap bit f set: fragment f holds a child node one level down.
//
// The position of fragment f in the packed array is the number of set bits below f,
// popcount(map & ((1 << f) - 1)): a few instructions. A node's slots are pointers and live in one
// allocation with its header: [header][leaf 0 .. leaf n-1][child 0 .. child m-1].
//
// Three keys whose hashes end in ...00010'00011 (a), ...00111'00011 (b) and ...01001 (c):
//
//     root:  datamap {9}   nodemap {3}
//            leaves   [ c ]                  fragment 9 at level 0
//            children [ A ]                  fragment 3 at level 0: a and b both want it
//                       |
//                 A: datamap {2, 7}   nodemap {}
//                    leaves [ a, b ]         fragments 2 and 7 at level 1
//
// A lookup walks down: at each level it takes the key's fragment, finds a leaf (compare the hash
// and the key, done), a child (go down one level) or nothing (absent). An insert that lands on a
// leaf holding another key pushes both down into a new child, as deep as their fragments agree.
//
// When two different keys have the same full 64-bit hash no level can tell them apart. They go
// into a *collision node*: a plain array of leaves that all share that hash, searched linearly.
// If a later key with a different hash arrives where a collision node sits, a bitmap node takes
// the collision node's place and holds the new leaf and, one level further down, the collision
// node itself (which stays as it is).
//
// Immutability and sharing
// ------------------------
// A map is a handle to a root node plus its size. Nodes and leaves carry an intrusive reference
// count; copying a map copies one pointer and bumps one count. Changing a map never writes to a
// node or leaf that anyone else can see: `set` and `erase` copy the nodes on the path from the
// root to the key (at most 13 bitmap nodes and one collision node) and point the copies at the
// untouched subtrees and leaves, which are shared, not copied:
//
//     map1 = ...; map2 = map1; map2.set(k) where k's path runs through A:
//
//         map1 -> root            root' <- map2
//                 |   |           |   |
//                 A   B <---------+   A'
//
//     map1 still reads root, A and B; map2 reads root', A' and the shared B.
//
// That is what makes older versions safe to read from any thread without a lock (and, with the
// default atomic counts, to copy and drop): a node that is shared is never written again, so
// there is nothing to race on.
//
// What a change costs
// -------------------
// Copying a node copies its slot pointers and bumps the count of every leaf and child it points
// to; dropping the copy later drops those counts again. On a big map that is up to 32 slots on
// each of four or five levels, and it is nearly all a change costs, so the slots are made cheap:
// - Leaves out of line: a slot is one pointer whatever the key and value are, and copying it
//   never copies a key (an allocation once a key outgrows the short-string buffer) or a value
//   (for a Python reference, a call into the interpreter). Keys and values are never copied at
//   all; a leaf is made once by `set` from its arguments. The price is one more allocation per
//   `set` and one more pointer to follow per lookup, which measured as noise next to the cache
//   misses a lookup in a big map already has.
// - The count policy: with atomic counts the locked read-modify-write per slot dominates. Copy,
//   overwrite one key and drop, on 1M keys whose values are counted handles like Python
//   references: 1.26 us with atomic counts (leaves or entries inline alike); with plain counts
//   0.45 us for entries inline (0.55 us for 26-character keys) and 0.26 us for leaves (0.27 us).
//   Maps that are only ever copied, changed and dropped under one lock use PlainRefCount.
// - Fan-out: 16 branches (four bits a level) saved a further ~15% on that change but made random
//   lookups in a 1M-key map ~30% slower (one more level of cache misses), so it stays 32.
//
// Editing in place when nothing is shared
// ---------------------------------------
// A node whose count is 1, reached through nodes whose counts are all 1 starting at this handle's
// root, is visible to this handle alone (no other handle holds a count that could reach it).
// Such nodes are edited in place: a leaf's value is overwritten when the leaf is not shared
// either, a slot replaced, and when a node must grow or shrink its pointers are moved (not
// copied, so no count changes) into the new node. Building a map by repeated `set`, or changing a
// fresh copy many times, then touches no count beyond its own path. The walk carries an `owned`
// flag downwards and clears it at the first shared node, because a node with count 1 under a
// shared parent is still visible to every map sharing that parent.
//
// Exception safety
// ----------------
// Only allocation can throw. `set` and `erase` give the strong guarantee: new nodes and the new
// leaf are built first and published by replacing one pointer at the end, and an owned node is
// edited or stolen from only after every allocation of the operation has succeeded. Owned nodes
// form a prefix of the path (root downwards), so the order works out: the deepest change
// allocates before it steals, and the owned levels above only swap pointers.
//
// Iteration order
// ---------------
// Depth first, a node's leaves before its children, by for_each's recursion and by the iterator's
// stack (hamt_iterator.hpp). It follows the hashes, so it is neither insertion order nor the same
// in two processes (the hash is keyed with a per-process seed).
#pragma once

#include "structures/hamt_hash.hpp"
#include "structures/hamt_iterator.hpp"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zelvo {

namespace hamt_detail {

inline constexpr unsigned kBitsPerLevel = 5;
inline constexpr std::uint32_t kFragmentMask = (std::uint32_t{1} << kBitsPerLevel) - 1;
inline constexpr unsigned kLevelCount = (64 + kBitsPerLevel - 1) / kBitsPerLevel;
inline constexpr unsigned kLastShift = (kLevelCount - 1) * kBitsPerLevel;
// Every bitmap level plus a collision node below the last: the deepest path an iterator walks.
inline constexpr std::size_t kMaxTrieDepth = kLevelCount + 1;

constexpr std::uint32_t fragment_bit(std::uint64_t hash, unsigned shift) noexcept {
    return std::uint32_t{1} << ((hash >> shift) & kFragmentMask);
}

// std::popcount compiles to a library call unless the build targets a CPU known to have a
// population count instruction, which the generic x86-64 target is not; profiles of a change
// showed that call. This is the same count in a dozen inline instructions (the compiler turns it
// back into the instruction where the target has one).
constexpr std::uint32_t count_bits(std::uint32_t bits) noexcept {
    bits = bits - ((bits >> 1) & 0x55555555U);
    bits = (bits & 0x33333333U) + ((bits >> 2) & 0x33333333U);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0FU;
    return (bits * 0x01010101U) >> 24;
}

// Position of `bit`'s slot among the slots packed for `bitmap`.
constexpr std::uint32_t slot_index(std::uint32_t bitmap, std::uint32_t bit) noexcept { return count_bits(bitmap & (bit - 1)); }

}  // namespace hamt_detail

// Reference counts of nodes and leaves, safe for maps that share nodes across threads which
// copy, change and drop them at the same time. The default.
class AtomicRefCount {
public:
    void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    // True for the last owner. Release/acquire: every earlier owner's use of the object happens
    // before the last one destroys it.
    bool drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    // Acquire pairs with the release of the last other owner: whatever it did with the object
    // happened before we write to it.
    bool unique() const noexcept { return count_.load(std::memory_order_acquire) == 1; }

private:
    std::atomic<std::size_t> count_{1};
};

// Plain counts, for maps whose every copy, change and destruction, of this map and of every map
// sharing nodes with it, happens under one lock that the callers hold. That is the extension
// module's case: its maps are copied, changed and dropped only by Python calls and deallocation,
// under the interpreter lock, and their values are Python references, which may only be copied
// and released under that lock anyway. Atomic counts would buy them nothing and cost most of a
// change (see "What a change costs" above).
class PlainRefCount {
public:
    void add() noexcept { ++count_; }
    bool drop() noexcept { return --count_ == 0; }
    bool unique() const noexcept { return count_ == 1; }

private:
    std::size_t count_ = 1;
};

// V: a value handle with nothrow move; the map moves values into leaves and never copies them.
// Hasher: noexcept callable string_view -> uint64_t; tests swap in ones that force collisions.
// Allocator: stateless allocator for nodes and leaves; tests swap in one that fails on demand.
// RefCount: AtomicRefCount, or PlainRefCount under the condition given there.
// Iterators, and pointers returned by find(), stay valid until this handle is changed or
// destroyed; other copies of the map never affect them.
template <class V, class Hasher = SeededStringHash, class Allocator = std::allocator<std::byte>, class RefCount = AtomicRefCount>
class PersistentMap {
    static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                  "values move into leaves, and an in-place overwrite swaps them; neither may fail");
    static_assert(std::is_nothrow_invocable_r_v<std::uint64_t, const Hasher&, std::string_view>);
    struct Node;

public:
    struct Entry {
        std::string key;
        V value;
    };
    // Forward iterator over the entries (so `auto& [key, value]` works), in the order for_each
    // uses; it walks with a fixed stack of the nodes on its path, and allocates nothing.
    using const_iterator = hamt_detail::TrieIterator<Node, Entry, hamt_detail::kMaxTrieDepth>;
    using value_type = Entry;
    using size_type = std::size_t;
    using iterator = const_iterator;

    PersistentMap() = default;
    // O(1): shares the root.
    PersistentMap(const PersistentMap&) = default;
    PersistentMap& operator=(const PersistentMap&) = default;
    PersistentMap(PersistentMap&& other) noexcept : root_(std::move(other.root_)), size_(std::exchange(other.size_, 0)) {}
    PersistentMap& operator=(PersistentMap&& other) noexcept {
        root_ = std::move(other.root_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~PersistentMap() = default;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // O(log n) node visits; a collision node adds a linear scan of the keys sharing one hash.
    const V* find(std::string_view key) const noexcept { return root_ ? find_in(*root_, hasher_(key), key) : nullptr; }
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Inserts or overwrites. Copies the nodes of this handle's path that are shared with other
    // maps (pointers only: O(fan-out) per level), edits the rest in place, and makes one leaf
    // unless it can overwrite an unshared one; other maps never change. Strong guarantee.
    void set(std::string key, V value) {
        Insertion insertion{hasher_(key), key, value};
        if (!root_) {
            root_ = single_leaf_root(insertion);
            size_ = 1;
            return;
        }
        NodeRef replacement = assoc(root_, 0, root_.unique(), insertion);
        if (replacement) root_ = std::move(replacement);
        if (insertion.added) ++size_;
    }

    // Removes `key` if present; same cost and guarantees as set(). Returns whether it was there.
    bool erase(std::string_view key) {
        if (!root_) return false;
        Erased result = erase_in(root_, 0, root_.unique(), Removal{hasher_(key), key});
        if (result.outcome == Outcome::absent) return false;
        assert(result.outcome != Outcome::collapsed);  // only a non-root node hands a leaf up
        if (result.outcome == Outcome::replaced) root_ = std::move(result.node);
        --size_;
        return true;
    }

    // Calls visit(const std::string& key, const V& value) for every entry, in the map's order.
    template <class F>
    void for_each(F&& visit) const {
        if (root_) visit_all(*root_, visit);
    }

    const_iterator begin() const noexcept { return const_iterator(root_.get()); }
    const_iterator end() const noexcept { return const_iterator(); }

private:
    enum class Kind : std::uint8_t { bitmap, collision };
    struct Leaf;
    template <class T>
    class Counted;
    using LeafRef = Counted<Leaf>;
    using NodeRef = Counted<Node>;

    // One entry, out of line and immutable once shared, so that copying a node copies pointers
    // instead of keys and values. The hash is kept so that pushing the entry one level down never
    // hashes its key again.
    struct Leaf {
        Leaf(std::uint64_t hash_, std::string&& key, V&& value) noexcept : hash(hash_), entry{std::move(key), std::move(value)} {}

        RefCount refs;
        const std::uint64_t hash;
        Entry entry;
    };

    using LeafAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Leaf>;
    using LeafTraits = std::allocator_traits<LeafAllocator>;
    static_assert(LeafTraits::is_always_equal::value, "leaves do not store an allocator");

    // Intrusive counted pointer to a leaf or a node.
    template <class T>
    class Counted {
    public:
        Counted() noexcept = default;
        static Counted adopt(T* target) noexcept {
            Counted ref;
            ref.target_ = target;
            return ref;
        }
        Counted(const Counted& other) noexcept : target_(other.target_) {
            if (target_) target_->refs.add();
        }
        Counted(Counted&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
        // What is given up is released after the new target is in place, so whatever its values run
        // on release sees a consistent tree.
        Counted& operator=(Counted other) noexcept {
            std::swap(target_, other.target_);
            return *this;
        }
        ~Counted() {
            if (target_ && target_->refs.drop()) dispose(target_);
        }

        T* detach() noexcept { return std::exchange(target_, nullptr); }
        T* get() const noexcept { return target_; }
        T& operator*() const noexcept { return *target_; }
        T* operator->() const noexcept { return target_; }
        explicit operator bool() const noexcept { return target_ != nullptr; }
        bool unique() const noexcept { return target_->refs.unique(); }

    private:
        T* target_ = nullptr;
    };

    static LeafRef new_leaf(std::uint64_t hash, std::string&& key, V&& value) {
        LeafAllocator allocator;
        Leaf* storage = LeafTraits::allocate(allocator, 1);
        return LeafRef::adopt(::new (static_cast<void*>(storage)) Leaf(hash, std::move(key), std::move(value)));
    }
    static void dispose(Leaf* leaf) noexcept {
        leaf->~Leaf();
        LeafAllocator allocator;
        LeafTraits::deallocate(allocator, leaf, 1);
    }

    // Node storage: the header, then the node's leaf pointers, then its child pointers, in one
    // allocation: [header][leaf 0 .. leaf n-1][child 0 .. child m-1].
    struct alignas(std::max_align_t) Block {
        std::byte bytes[alignof(std::max_align_t)];
    };
    using BlockAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Block>;
    using BlockTraits = std::allocator_traits<BlockAllocator>;
    static_assert(BlockTraits::is_always_equal::value, "nodes do not store an allocator");

    static constexpr std::size_t block_count(std::uint32_t leaf_count, std::uint32_t child_count) noexcept {
        const std::size_t bytes = sizeof(Node) + leaf_count * sizeof(LeafRef) + child_count * sizeof(NodeRef);
        return (bytes + sizeof(Block) - 1) / sizeof(Block);
    }

    // Both kinds share one layout: a bitmap node uses the bitmaps, a collision node only leaves
    // (at least two, all with the same hash).
    struct Node {
        Node(Kind kind_, std::uint32_t leaves_, std::uint32_t children_) noexcept
            : leaf_count(leaves_), child_count(children_), kind(kind_) {}

        RefCount refs;
        const std::uint32_t leaf_count;
        const std::uint32_t child_count;
        std::uint32_t datamap = 0;  // bitmap: fragments that hold a leaf
        std::uint32_t nodemap = 0;  // bitmap: fragments that hold a child
        const Kind kind;

        LeafRef* leaves() noexcept { return reinterpret_cast<LeafRef*>(this + 1); }
        const LeafRef* leaves() const noexcept { return const_cast<Node*>(this)->leaves(); }
        NodeRef* children() noexcept { return reinterpret_cast<NodeRef*>(leaves() + leaf_count); }
        const NodeRef* children() const noexcept { return const_cast<Node*>(this)->children(); }
        std::uint64_t collision_hash() const noexcept { return leaves()[0]->hash; }
    };
    static_assert(sizeof(Node) % alignof(LeafRef) == 0 && alignof(Node) <= alignof(Block));
    static_assert(sizeof(LeafRef) == sizeof(NodeRef) && alignof(LeafRef) == alignof(NodeRef));

    static Node* allocate_node(Kind kind, std::uint32_t leaf_count, std::uint32_t child_count) {
        BlockAllocator allocator;
        Block* storage = BlockTraits::allocate(allocator, block_count(leaf_count, child_count));
        return ::new (static_cast<void*>(storage)) Node(kind, leaf_count, child_count);
    }
    // Frees the storage of a node whose slots are already destroyed or emptied.
    static void free_node(Node* node) noexcept {
        const std::size_t blocks = block_count(node->leaf_count, node->child_count);
        node->~Node();
        BlockAllocator allocator;
        BlockTraits::deallocate(allocator, reinterpret_cast<Block*>(node), blocks);
    }
    static void dispose(Node* node) noexcept {
        release_all(node->leaves(), node->leaf_count);
        release_all(node->children(), node->child_count);
        free_node(node);
    }
    // Dropping a node drops a count on every slot: most of what dropping a version costs. A loop
    // here, rather than the slots' destructors, which the compiler keeps out of line because
    // dispose recurses through them, took ~10% off a change of a big map. The slots are left
    // empty, so they need no destructor before their storage is freed.
    template <class T>
    static void release_all(Counted<T>* slots, std::uint32_t count) noexcept {
        for (std::uint32_t i = 0; i < count; ++i) {
            T* target = slots[i].detach();
            if (target && target->refs.drop()) dispose(target);
        }
    }

    // Fills a freshly allocated node slot by slot. Filling never fails; if making a slot's content
    // throws first, the builder destroys what it holds and frees the storage, so a half-built node
    // never leaks or escapes.
    class NodeBuilder {
    public:
        NodeBuilder(Kind kind, std::uint32_t leaf_count, std::uint32_t child_count)
            : node_(allocate_node(kind, leaf_count, child_count)) {}
        NodeBuilder(const NodeBuilder&) = delete;
        NodeBuilder& operator=(const NodeBuilder&) = delete;
        ~NodeBuilder() {
            if (!node_) return;
            std::destroy_n(node_->leaves(), leaves_built_);
            std::destroy_n(node_->children(), children_built_);
            free_node(node_);
        }

        Node& node() noexcept { return *node_; }
        void add_leaf(LeafRef leaf) noexcept {
            ::new (static_cast<void*>(node_->leaves() + leaves_built_)) LeafRef(std::move(leaf));
            ++leaves_built_;
        }
        void add_child(NodeRef child) noexcept {
            ::new (static_cast<void*>(node_->children() + children_built_)) NodeRef(std::move(child));
            ++children_built_;
        }
        // Moves out of an owned node, shares with a shared one.
        void carry_leaf(LeafRef& leaf, bool steal) noexcept { carry(node_->leaves() + leaves_built_++, leaf, steal); }
        void carry_child(NodeRef& child, bool steal) noexcept { carry(node_->children() + children_built_++, child, steal); }
        NodeRef finish() noexcept {
            assert(leaves_built_ == node_->leaf_count && children_built_ == node_->child_count);
            return NodeRef::adopt(std::exchange(node_, nullptr));
        }

    private:
        // Constructs the slot straight from the source: going through add_leaf(steal ? move : copy)
        // made a temporary per slot, which showed in the cost of copying a path.
        template <class T>
        static void carry(Counted<T>* slot, Counted<T>& source, bool steal) noexcept {
            if (steal) {
                ::new (static_cast<void*>(slot)) Counted<T>(std::move(source));
            } else {
                ::new (static_cast<void*>(slot)) Counted<T>(source);
            }
        }

        Node* node_;
        std::uint32_t leaves_built_ = 0;
        std::uint32_t children_built_ = 0;
    };

    // ---- set ----

    struct Insertion {
        std::uint64_t hash;
        std::string& key;  // set()'s parameters: moved into the new leaf, if one is made
        V& value;
        bool added = false;
        // A leaf that was overwritten in place in an owned node. It is released when set() returns,
        // once the map is whole again, like a value swapped into set()'s parameter.
        LeafRef displaced{};

        // Called at most once per insertion, after the allocations it must not outlive.
        LeafRef make_leaf() { return new_leaf(hash, std::move(key), std::move(value)); }
    };

    static NodeRef single_leaf_root(Insertion& insertion) {
        NodeBuilder builder(Kind::bitmap, 1, 0);
        builder.node().datamap = hamt_detail::fragment_bit(insertion.hash, 0);
        builder.add_leaf(insertion.make_leaf());
        return builder.finish();
    }

    // Builds a copy of bitmap node `old` whose slot for `bit` holds what make_slot() returns: a
    // LeafRef, a NodeRef child, or nullptr for nothing. Every other slot is carried over, stolen
    // when `steal`. make_slot runs after this node's allocation and before any carrying, so it may
    // allocate and then steal from the slot being replaced without breaking the strong guarantee.
    template <class MakeSlot>
    static NodeRef rebuild(Node& old, std::uint32_t bit, bool steal, MakeSlot&& make_slot) {
        using Slot = std::invoke_result_t<MakeSlot&>;
        constexpr bool slot_is_leaf = std::is_same_v<Slot, LeafRef>;
        constexpr bool slot_is_child = std::is_same_v<Slot, NodeRef>;
        static_assert(slot_is_leaf || slot_is_child || std::is_same_v<Slot, std::nullptr_t>);
        const std::uint32_t datamap = (old.datamap & ~bit) | (slot_is_leaf ? bit : 0U);
        const std::uint32_t nodemap = (old.nodemap & ~bit) | (slot_is_child ? bit : 0U);
        NodeBuilder builder(Kind::bitmap, hamt_detail::count_bits(datamap), hamt_detail::count_bits(nodemap));
        builder.node().datamap = datamap;
        builder.node().nodemap = nodemap;
        Slot slot = make_slot();

        const std::uint32_t leaf_split = hamt_detail::slot_index(old.datamap, bit);
        const std::uint32_t leaf_resume = leaf_split + ((old.datamap & bit) ? 1 : 0);
        for (std::uint32_t i = 0; i < leaf_split; ++i) builder.carry_leaf(old.leaves()[i], steal);
        if constexpr (slot_is_leaf) builder.add_leaf(std::move(slot));
        for (std::uint32_t i = leaf_resume; i < old.leaf_count; ++i) builder.carry_leaf(old.leaves()[i], steal);

        const std::uint32_t child_split = hamt_detail::slot_index(old.nodemap, bit);
        const std::uint32_t child_resume = child_split + ((old.nodemap & bit) ? 1 : 0);
        for (std::uint32_t i = 0; i < child_split; ++i) builder.carry_child(old.children()[i], steal);
        if constexpr (slot_is_child) builder.add_child(std::move(slot));
        for (std::uint32_t i = child_resume; i < old.child_count; ++i) builder.carry_child(old.children()[i], steal);
        return builder.finish();
    }

    static constexpr std::uint32_t no_index = ~std::uint32_t{0};

    static bool holds(const Leaf& leaf, std::uint64_t hash, std::string_view key) noexcept {
        return leaf.hash == hash && leaf.entry.key == key;
    }

    // Index of `key` in a collision node, or its leaf_count when absent.
    static std::uint32_t collision_index(const Node& node, std::string_view key) noexcept {
        std::uint32_t i = 0;
        while (i < node.leaf_count && node.leaves()[i]->entry.key != key) ++i;
        return i;
    }

    // ---- find ----

    static const V* find_in(const Node& root, std::uint64_t hash, std::string_view key) noexcept {
        const Node* node = &root;
        for (unsigned shift = 0; node->kind == Kind::bitmap; shift += hamt_detail::kBitsPerLevel) {
            assert(shift <= hamt_detail::kLastShift);
            const std::uint32_t bit = hamt_detail::fragment_bit(hash, shift);
            if (node->datamap & bit) {
                const Leaf& leaf = *node->leaves()[hamt_detail::slot_index(node->datamap, bit)];
                return holds(leaf, hash, key) ? &leaf.entry.value : nullptr;
            }
            if (!(node->nodemap & bit)) return nullptr;
            node = node->children()[hamt_detail::slot_index(node->nodemap, bit)].get();
        }
        if (node->collision_hash() != hash) return nullptr;
        const std::uint32_t i = collision_index(*node, key);
        return i < node->leaf_count ? &node->leaves()[i]->entry.value : nullptr;
    }

    // Overwrites `key`'s leaf in `slot` of an owned node: in place when no other node holds the
    // leaf, by a new leaf otherwise.
    static void overwrite_owned(LeafRef& slot, Insertion& insertion) {
        if (slot.unique()) {
            // The old value moves into set()'s parameter and is released when set() returns.
            using std::swap;
            swap(slot->entry.value, insertion.value);
            return;
        }
        LeafRef fresh = insertion.make_leaf();
        insertion.displaced = std::exchange(slot, std::move(fresh));
    }

    // Returns the node that takes `node`'s place, or an empty ref when `node` was edited in place.
    static NodeRef assoc(const NodeRef& node, unsigned shift, bool owned, Insertion& insertion) {
        if (node->kind == Kind::collision) return assoc_collision(node, shift, owned, insertion);
        return assoc_bitmap(*node, shift, owned, insertion);
    }

    static NodeRef assoc_bitmap(Node& node, unsigned shift, bool owned, Insertion& insertion) {
        const std::uint32_t bit = hamt_detail::fragment_bit(insertion.hash, shift);
        if (node.nodemap & bit) return assoc_child(node, bit, shift, owned, insertion);
        const auto new_leaf = [&] { return insertion.make_leaf(); };
        if (!(node.datamap & bit)) {
            insertion.added = true;
            return rebuild(node, bit, owned, new_leaf);
        }
        LeafRef& present = node.leaves()[hamt_detail::slot_index(node.datamap, bit)];
        if (holds(*present, insertion.hash, insertion.key)) {
            if (!owned) return rebuild(node, bit, false, new_leaf);
            overwrite_owned(present, insertion);
            return {};
        }
        insertion.added = true;
        return rebuild(node, bit, owned,
                       [&] { return merge_leaves(shift + hamt_detail::kBitsPerLevel, present, owned, insertion); });
    }

    static NodeRef assoc_child(Node& node, std::uint32_t bit, unsigned shift, bool owned, Insertion& insertion) {
        NodeRef& child = node.children()[hamt_detail::slot_index(node.nodemap, bit)];
        NodeRef replacement = assoc(child, shift + hamt_detail::kBitsPerLevel, owned && child.unique(), insertion);
        if (!replacement) return {};
        if (!owned) return rebuild(node, bit, false, [&] { return std::move(replacement); });
        child = std::move(replacement);
        return {};
    }

    static NodeRef assoc_collision(const NodeRef& node, unsigned shift, bool owned, Insertion& insertion) {
        if (insertion.hash != node->collision_hash()) {
            insertion.added = true;
            return nest_collision(node, shift, insertion);
        }
        const std::uint32_t i = collision_index(*node, insertion.key);
        if (i == node->leaf_count) {
            insertion.added = true;
            return rebuild_collision(*node, no_index, owned, &insertion);
        }
        if (!owned) return rebuild_collision(*node, i, false, &insertion);
        overwrite_owned(node->leaves()[i], insertion);
        return {};
    }

    // The leaf `present` and the new leaf both want one slot of the level above `shift`: a node
    // for them at `shift`, nested as deep as their fragments agree, or a collision node when
    // their hashes are equal. Every level is allocated, and the new leaf made, before `present`
    // is stolen, so a failed allocation leaves `present` where it was.
    static NodeRef merge_leaves(unsigned shift, LeafRef& present, bool steal, Insertion& insertion) {
        if (present->hash == insertion.hash) {
            NodeBuilder builder(Kind::collision, 2, 0);
            LeafRef fresh = insertion.make_leaf();
            builder.carry_leaf(present, steal);
            builder.add_leaf(std::move(fresh));
            return builder.finish();
        }
        assert(shift <= hamt_detail::kLastShift);  // different hashes part by bit 63 at the latest
        const std::uint32_t present_bit = hamt_detail::fragment_bit(present->hash, shift);
        const std::uint32_t new_bit = hamt_detail::fragment_bit(insertion.hash, shift);
        if (present_bit == new_bit) {
            NodeBuilder builder(Kind::bitmap, 0, 1);
            builder.node().nodemap = present_bit;
            builder.add_child(merge_leaves(shift + hamt_detail::kBitsPerLevel, present, steal, insertion));
            return builder.finish();
        }
        NodeBuilder builder(Kind::bitmap, 2, 0);
        builder.node().datamap = present_bit | new_bit;
        LeafRef fresh = insertion.make_leaf();
        if (present_bit < new_bit) {
            builder.carry_leaf(present, steal);
            builder.add_leaf(std::move(fresh));
        } else {
            builder.add_leaf(std::move(fresh));
            builder.carry_leaf(present, steal);
        }
        return builder.finish();
    }

    // A key whose hash differs from a collision node's: a bitmap node takes the collision node's
    // place at `shift`, holding the new leaf and the (shared, unchanged) collision node, nested
    // as deep as the two hashes agree.
    static NodeRef nest_collision(const NodeRef& collision, unsigned shift, Insertion& insertion) {
        assert(shift <= hamt_detail::kLastShift);
        const std::uint32_t collision_bit = hamt_detail::fragment_bit(collision->collision_hash(), shift);
        const std::uint32_t new_bit = hamt_detail::fragment_bit(insertion.hash, shift);
        if (collision_bit == new_bit) {
            NodeBuilder builder(Kind::bitmap, 0, 1);
            builder.node().nodemap = collision_bit;
            builder.add_child(nest_collision(collision, shift + hamt_detail::kBitsPerLevel, insertion));
            return builder.finish();
        }
        NodeBuilder builder(Kind::bitmap, 1, 1);
        builder.node().datamap = new_bit;
        builder.node().nodemap = collision_bit;
        builder.add_leaf(insertion.make_leaf());
        builder.add_child(collision);
        return builder.finish();
    }

    // A copy of collision node `old` without its leaf at `skip` (no_index: keeps all) and, when
    // `insertion` is given, with the new leaf appended.
    static NodeRef rebuild_collision(Node& old, std::uint32_t skip, bool steal, Insertion* insertion) {
        const std::uint32_t count = old.leaf_count - (skip != no_index ? 1 : 0) + (insertion ? 1 : 0);
        NodeBuilder builder(Kind::collision, count, 0);
        LeafRef fresh = insertion ? insertion->make_leaf() : LeafRef();
        for (std::uint32_t i = 0; i < old.leaf_count; ++i) {
            if (i != skip) builder.carry_leaf(old.leaves()[i], steal);
        }
        if (fresh) builder.add_leaf(std::move(fresh));
        return builder.finish();
    }

    // ---- erase ----

    struct Removal {
        std::uint64_t hash;
        std::string_view key;
    };

    enum class Outcome { absent, in_place, replaced, collapsed };

    // What erasing did to a node. A non-root node left with a single leaf does not survive as a
    // node: it hands that leaf (the survivor) up so the parent holds it directly, which keeps
    // every non-root node holding two slots or a child and lets chains made by merge_leaves fold
    // back up.
    struct Erased {
        Outcome outcome;
        NodeRef node;                 // replaced: what takes the node's place (empty: nothing is left)
        LeafRef* survivor = nullptr;  // collapsed: the leaf left over, still inside the old node
        bool survivor_owned = false;
    };

    static Erased absent() noexcept { return {Outcome::absent, {}}; }
    static Erased in_place() noexcept { return {Outcome::in_place, {}}; }
    static Erased replaced(NodeRef node) noexcept { return {Outcome::replaced, std::move(node)}; }
    static Erased collapsed(LeafRef& survivor, bool owned) noexcept { return {Outcome::collapsed, {}, &survivor, owned}; }

    static LeafRef take_survivor(const Erased& erased) noexcept {
        if (erased.survivor_owned) return std::move(*erased.survivor);
        return *erased.survivor;
    }

    static Erased erase_in(const NodeRef& node, unsigned shift, bool owned, const Removal& removal) {
        if (node->kind == Kind::collision) return erase_collision(*node, owned, removal);
        return erase_bitmap(*node, shift, owned, removal);
    }

    static Erased erase_bitmap(Node& node, unsigned shift, bool owned, const Removal& removal) {
        const std::uint32_t bit = hamt_detail::fragment_bit(removal.hash, shift);
        if (node.nodemap & bit) return erase_in_child(node, bit, shift, owned, removal);
        if (!(node.datamap & bit)) return absent();
        const std::uint32_t i = hamt_detail::slot_index(node.datamap, bit);
        if (!holds(*node.leaves()[i], removal.hash, removal.key)) return absent();
        if (node.leaf_count + node.child_count == 1) {
            assert(shift == 0);  // only the root may hold a lone leaf
            return replaced({});
        }
        if (shift > 0 && node.leaf_count == 2 && node.child_count == 0) return collapsed(node.leaves()[1 - i], owned);
        return replaced(rebuild(node, bit, owned, [] { return nullptr; }));
    }

    static Erased erase_in_child(Node& node, std::uint32_t bit, unsigned shift, bool owned, const Removal& removal) {
        NodeRef& child = node.children()[hamt_detail::slot_index(node.nodemap, bit)];
        Erased result = erase_in(child, shift + hamt_detail::kBitsPerLevel, owned && child.unique(), removal);
        switch (result.outcome) {
        case Outcome::absent:
        case Outcome::in_place:
            return result;
        case Outcome::replaced:
            if (!owned) return replaced(rebuild(node, bit, false, [&] { return std::move(result.node); }));
            child = std::move(result.node);
            return in_place();
        case Outcome::collapsed:
            // A node whose only slot is this child would itself be left with just the survivor.
            if (shift > 0 && node.leaf_count == 0 && node.child_count == 1) return result;
            return replaced(rebuild(node, bit, owned, [&] { return take_survivor(result); }));
        }
        return result;
    }

    static Erased erase_collision(Node& node, bool owned, const Removal& removal) {
        if (removal.hash != node.collision_hash()) return absent();
        const std::uint32_t i = collision_index(node, removal.key);
        if (i == node.leaf_count) return absent();
        if (node.leaf_count == 2) return collapsed(node.leaves()[1 - i], owned);
        return replaced(rebuild_collision(node, i, owned, nullptr));
    }

    // ---- iteration ----

    template <class F>
    static void visit_all(const Node& node, F& visit) {
        for (std::uint32_t i = 0; i < node.leaf_count; ++i) {
            const Entry& entry = node.leaves()[i]->entry;
            visit(entry.key, std::as_const(entry.value));
        }
        for (std::uint32_t i = 0; i < node.child_count; ++i) visit_all(*node.children()[i], visit);
    }

    NodeRef root_;
    std::size_t size_ = 0;
    [[no_unique_address]] Hasher hasher_{};
};

}  // namespace zelvo
