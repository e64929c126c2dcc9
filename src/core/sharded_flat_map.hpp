// A hash map split into a fixed number of open-addressing shards by the top
// bits of the key's hash. Threads that each touch only their own shards may
// insert at the same time; iteration runs shard by shard, so its order
// depends only on the sequence of insertions into each shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/flat_hash.hpp"
#include "core/parallel_errors.hpp"

namespace velnor_core {

template <class Key, class Value, class Hash = MixedDeterminantHash>
class ShardedFlatMap {
public:
    static constexpr int kShardBits = 6;
    static constexpr int kShards = 1 << kShardBits;
    static_assert(kShards <= 256, "a shard number fits in one byte");
    using Shard = FlatMap<Key, Value, Hash>;

    ShardedFlatMap() : shards_(kShards) {}

    // The shard of a key whose hash is `h`: its top bits.
    static int shard_of_hash(std::uint64_t h) { return static_cast<int>(h >> (64 - kShardBits)); }
    static int shard_of(const Key& key) {
        return shard_of_hash(static_cast<std::uint64_t>(Hash{}(key)));
    }

    Shard& shard(int i) { return shards_[i]; }
    const Shard& shard(int i) const { return shards_[i]; }

    std::size_t size() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) n += s.size();
        return n;
    }

    // Room for about n entries in all, spread evenly; the shards are sized
    // in parallel.
    void reserve(std::size_t n) {
        const std::size_t per = n / kShards + n / (8 * kShards) + 16;
        ParallelErrors errors;
#pragma omp parallel for schedule(dynamic, 1) if (per > 4096)
        for (int i = 0; i < kShards; ++i) errors.run([&] { shards_[i].reserve(per); });
        errors.rethrow();
    }

    // Every key, shard by shard (the order of for_each), copied in parallel.
    std::vector<Key> keys() const {
        std::vector<std::size_t> at(kShards + 1, 0);
        for (int i = 0; i < kShards; ++i) at[i + 1] = at[i] + shards_[i].size();
        std::vector<Key> out(at[kShards]);
#pragma omp parallel for schedule(dynamic, 1) if (at[kShards] > 65536)
        for (int i = 0; i < kShards; ++i) {
            std::size_t j = at[i];
            for (const auto& entry : shards_[i]) out[j++] = entry.first;
        }
        return out;
    }

    Value* find(const Key& key) {
        Shard& s = shards_[shard_of(key)];
        auto it = s.find(key);
        return it == s.end() ? nullptr : &it->second;
    }
    const Value* find(const Key& key) const {
        const Shard& s = shards_[shard_of(key)];
        auto it = s.find(key);
        return it == s.end() ? nullptr : &it->second;
    }
    bool contains(const Key& key) const { return find(key) != nullptr; }

    // Inserts (key, value) unless key is present; the stored value and
    // whether it was inserted.
    std::pair<Value*, bool> try_emplace(const Key& key, const Value& value) {
        auto [it, inserted] = shards_[shard_of(key)].try_emplace(key, value);
        return {&it->second, inserted};
    }

    Value& operator[](const Key& key) { return shards_[shard_of(key)][key]; }

    // f(key, value) for every entry, shard by shard.
    template <class F>
    void for_each(F&& f) const {
        for (const Shard& s : shards_)
            for (const auto& entry : s) f(entry.first, entry.second);
    }

private:
    std::vector<Shard> shards_;
};

}  // namespace velnor_core
