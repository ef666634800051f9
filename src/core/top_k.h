#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace trelk::detail {

struct Candidate {
    float similarity;
    int32_t id;
};

// Strict total order on the candidates of one row (ids are distinct and
// similarities finite): higher similarity first, equal similarity by lower id.
// It makes the k best of a row unique, whatever order they were offered in.
inline bool better(const Candidate& x, const Candidate& y) noexcept {
    return x.similarity > y.similarity || (x.similarity == y.similarity && x.id < y.id);
}

// Bounded candidate list of one row: a binary heap under `better` with the
// worst kept candidate on top. Never grows past its reservation, so offers
// do not allocate.
struct TopK {
    std::size_t k = 0;
    std::vector<Candidate> items;

    TopK(std::size_t k_, std::size_t reserve) : k(k_) { items.reserve(reserve); }

    // Lowest similarity that may still enter (a candidate equal to it enters
    // only with a lower id than the top); -inf while the list is not full.
    float floor() const noexcept {
        return items.size() < k ? -std::numeric_limits<float>::infinity() : items.front().similarity;
    }

    void offer(Candidate c) noexcept {
        if (items.size() < k) {
            items.push_back(c);
            std::push_heap(items.begin(), items.end(), better);
        } else if (better(c, items.front())) {
            std::pop_heap(items.begin(), items.end(), better);
            items.back() = c;
            std::push_heap(items.begin(), items.end(), better);
        }
    }

    void sort_best_first() { std::sort(items.begin(), items.end(), better); }
};

}  // namespace trelk::detail
