// Freeing chains of records one after another instead of one within another.
#include "instance.hpp"

#include <utility>
#include <vector>

namespace zelvo::py {

namespace {

// Deep enough that short chains never wait, shallow enough for a small thread stack.
constexpr int kMaxChainDepth = 64;

struct ChainFrees {
    int depth = 0;
    std::vector<std::pair<PyObject*, void (*)(PyObject*) noexcept>> waiting;
};

// Per thread: each thread frees what it releases (under the interpreter lock).
ChainFrees& chain_frees() noexcept {
    thread_local ChainFrees frees;
    return frees;
}

}  // namespace

void destroy_in_chain(PyObject* self, void (*destroy)(PyObject*) noexcept) noexcept {
    ChainFrees& frees = chain_frees();
    if (frees.depth >= kMaxChainDepth) {
        try {
            frees.waiting.emplace_back(self, destroy);
            return;
        } catch (...) {  // no memory to put it aside: free it here after all
        }
    }
    ++frees.depth;
    destroy(self);
    if (frees.depth == 1) {
        // The outermost free: what was put aside meanwhile, and what freeing it puts aside.
        while (!frees.waiting.empty()) {
            auto [object, destroy_waiting] = frees.waiting.back();
            frees.waiting.pop_back();
            destroy_waiting(object);
        }
    }
    --frees.depth;
}

}  // namespace zelvo::py
