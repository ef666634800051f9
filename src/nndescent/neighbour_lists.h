#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace trelk::detail {

// The working graph: per point a bounded list of `degree` neighbours kept as
// a heap with the worst entry in slot 0. Order: higher score (the metric's,
// see core/metric.h) first, equal score by lower id, so the kept set is the
// same whatever order the offers came in. `worst` is a compact copy of every
// point's slot 0 score: the local join tests candidates against it without
// touching the lists themselves.
class NeighbourLists {
public:
    NeighbourLists(std::size_t n, std::size_t degree)
        : n_(n), degree_(degree), sims_(n * degree, -std::numeric_limits<float>::infinity()), ids_(n * degree, -1),
          is_new_(n * degree, 0), worst_(n, -std::numeric_limits<float>::infinity()) {}

    std::size_t size() const noexcept { return n_; }
    std::size_t degree() const noexcept { return degree_; }

    const float* worst() const noexcept { return worst_.data(); }
    // Point i's worst score, safe to read while another thread updates
    // the list (only the unordered build does that).
    float worst_now(std::size_t i) const noexcept {
        return std::atomic_ref<float>(const_cast<float&>(worst_[i])).load(std::memory_order_relaxed);
    }
    const float* sims(std::size_t i) const noexcept { return sims_.data() + i * degree_; }
    const int32_t* ids(std::size_t i) const noexcept { return ids_.data() + i * degree_; }
    uint8_t* is_new(std::size_t i) noexcept { return is_new_.data() + i * degree_; }
    const uint8_t* is_new(std::size_t i) const noexcept { return is_new_.data() + i * degree_; }

    // Inserts (sim, id) into point i's list with `flag`, when it beats the
    // worst entry and is not there yet; returns whether it was inserted.
    // Whatever order a set of offers comes in, the list ends up holding the
    // best `degree` of its old entries and the offers (an entry that was
    // pushed out cannot come back: the list only gets better). Calls for the
    // same i must not run concurrently.
    static constexpr uint8_t kNew = 1;
    static constexpr uint8_t kJustInserted = 2;

    bool offer(std::size_t i, float sim, int32_t id, uint8_t flag = kNew) noexcept {
        float* s = sims_.data() + i * degree_;
        int32_t* d = ids_.data() + i * degree_;
        if (!worse(s[0], d[0], sim, id)) return false;
        // Without an early exit, so the compiler compares whole vectors.
        int listed = 0;
        for (std::size_t j = 0; j < degree_; ++j) listed += d[j] == id;
        if (listed != 0) return false;
        uint8_t* f = is_new_.data() + i * degree_;
        // Sift the new entry down from the root.
        std::size_t pos = 0;
        for (;;) {
            const std::size_t left = 2 * pos + 1;
            if (left >= degree_) break;
            std::size_t child = left;
            const std::size_t right = left + 1;
            if (right < degree_ && worse(s[right], d[right], s[left], d[left])) child = right;
            if (!worse(s[child], d[child], sim, id)) break;
            s[pos] = s[child];
            d[pos] = d[child];
            f[pos] = f[child];
            pos = child;
        }
        s[pos] = sim;
        d[pos] = id;
        f[pos] = flag;
        std::atomic_ref<float>(worst_[i]).store(s[0], std::memory_order_relaxed);
        return true;
    }

    // Counts the entries of points [begin, end) inserted with kJustInserted
    // that are still listed, and turns them into ordinary new entries.
    std::size_t settle_inserted(std::size_t begin, std::size_t end) noexcept {
        std::size_t count = 0;
        // Branch-free, so the compiler vectorises it: it runs over whole ranges once per join block.
        // (Local bounds: a byte store could otherwise alias them.)
        uint8_t* const flags = is_new_.data() + begin * degree_;
        const std::size_t entries = (end - begin) * degree_;
        for (std::size_t e = 0; e < entries; ++e) {
            const uint8_t flag = flags[e];
            const bool inserted = flag == kJustInserted;
            count += inserted;
            flags[e] = inserted ? kNew : flag;
        }
        return count;
    }

    // Starts loading the head of point i's list, which offer() reads first.
    void prefetch(std::size_t i) const noexcept {
        __builtin_prefetch(sims_.data() + i * degree_);
        __builtin_prefetch(ids_.data() + i * degree_);
    }

    // (s1, i1) ranks below (s2, i2).
    static bool worse(float s1, int32_t i1, float s2, int32_t i2) noexcept {
        return s1 < s2 || (s1 == s2 && static_cast<uint32_t>(i1) > static_cast<uint32_t>(i2));
    }

private:
    std::size_t n_, degree_;
    std::vector<float> sims_;
    std::vector<int32_t> ids_;
    std::vector<uint8_t> is_new_;
    std::vector<float> worst_;
};

}  // namespace trelk::detail
