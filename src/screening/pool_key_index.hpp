// A read-only copy of the keys of a sharded pool map, for membership probes
// in bulk. The pool of a large build lies outside the caches, and each lookup
// of the map waits on two loads (its control bytes, then its slot); here a
// key's slot is known from its hash alone, so a caller can load the slots of
// the next probes while it runs this one. Open addressing with linear
// probing, at most half full, inside one slot range per shard of the map, so
// that the shards fill in parallel.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/default_init_allocator.hpp"
#include "core/determinant.hpp"
#include "core/memory_budget.hpp"
#include "core/sharded_flat_map.hpp"

namespace velnor_core {

template <class W>
class PoolKeyIndex {
public:
    using Det = DeterminantT<W>;
    using Map = ShardedFlatMap<Det, double, MixedDeterminantHash>;
    static constexpr int kShards = Map::kShards;

    // Sizes the index for `map`; false (and no index) when no key can mark an
    // empty slot or the slots would take more than a quarter of the
    // available memory. fill_shard then fills each shard.
    bool size_for(const Map& map) {
        std::size_t largest = 0;
        for (int i = 0; i < kShards; ++i) largest = std::max(largest, map.shard(i).size());
        per_shard_ = 2 * largest + 16;
        if (per_shard_ > 0xffffffffULL) return false;  // local_of takes 32 bits of the hash
        const std::size_t slots = per_shard_ * kShards;
        const std::size_t bytes = slots * sizeof(Det);
        if (bytes > kUncheckedWorkingSetBytes) {
            const std::size_t avail = available_memory_bytes();
            if (avail != 0 && bytes > avail / 4) return false;
        }
        // The empty mark: a key the map does not hold. A probe for it goes to
        // the map (see contains).
        bool found = false;
        for (const Det& candidate : empty_candidates()) {
            if (!map.contains(candidate)) {
                empty_ = candidate;
                found = true;
                break;
            }
        }
        if (!found) return false;
        try {
            slots_.resize(slots);
        } catch (const std::bad_alloc&) {
            slots_ = {};
            return false;
        }
        return true;
    }

    // Fills shard `i` from the map's shard of that number; shards may fill at
    // the same time.
    void fill_shard(const Map& map, int i) {
        Det* begin = slots_.data() + static_cast<std::size_t>(i) * per_shard_;
        std::fill(begin, begin + per_shard_, empty_);
        for (const auto& entry : map.shard(i)) {
            std::size_t local = local_of(MixedDeterminantHash{}(entry.first));
            while (begin[local] != empty_) local = local + 1 == per_shard_ ? 0 : local + 1;
            begin[local] = entry.first;
        }
    }

    // The first slot a probe for `key` reads: in the range of the key's shard
    // of the map (the map's own shard of its hash), where the rest of
    // that hash places it.
    std::size_t slot_of(const Det& key) const {
        const std::uint64_t h = MixedDeterminantHash{}(key);
        return static_cast<std::size_t>(Map::shard_of_hash(h)) * per_shard_ + local_of(h);
    }

    void prefetch(std::size_t slot) const { __builtin_prefetch(slots_.data() + slot); }

    // Whether the map held `key`, whose first slot is `slot`.
    bool contains(const Map& map, const Det& key, std::size_t slot) const {
        if (key == empty_) return map.contains(key);
        for (;;) {
            const Det& at = slots_[slot];
            if (at == key) return true;
            if (at == empty_) return false;
            // Past the shard's last slot, back to its first (a division on
            // collisions only: most probes end at their first slot).
            if (++slot % per_shard_ == 0) slot -= per_shard_;
        }
    }

private:
    std::size_t local_of(std::uint64_t h) const {
        return static_cast<std::size_t>(((h & 0xffffffffULL) * per_shard_) >> 32);
    }

    static std::array<Det, 4> empty_candidates() {
        std::array<Det, 4> out{};
        for (int c = 0; c < 4; ++c) {
            unsigned long* a = words(out[static_cast<std::size_t>(c)].alpha);
            unsigned long* b = words(out[static_cast<std::size_t>(c)].beta);
            for (int w = 0; w < kWords<W>; ++w) {
                a[w] = (c & 1) ? 0UL : ~0UL;
                b[w] = (c & 2) ? 0UL : ~0UL;
            }
        }
        return out;
    }

    std::size_t per_shard_ = 0;
    Det empty_{};
    std::vector<Det, DefaultInitAllocator<Det>> slots_;
};

}  // namespace velnor_core
