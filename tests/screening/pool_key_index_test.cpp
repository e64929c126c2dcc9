// Membership through the key index of a pool, against the pool map itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "screening/pool_key_index.hpp"

using namespace velnor_core;

namespace {

template <int K>
Determinant<K> random_det(std::mt19937_64& rng) {
    Determinant<K> d{};
    for (int w = 0; w < K; ++w) {
        words(d.alpha)[w] = rng();
        words(d.beta)[w] = rng();
    }
    return d;
}

template <int K>
Determinant<K> filled_det(bool alpha, bool beta) {
    Determinant<K> d{};
    for (int w = 0; w < K; ++w) {
        words(d.alpha)[w] = alpha ? ~0UL : 0UL;
        words(d.beta)[w] = beta ? ~0UL : 0UL;
    }
    return d;
}

// Every probe of `probes` answers as the map does.
template <int K>
void expect_index_matches(const ShardedFlatMap<Determinant<K>, double>& map,
                          const std::vector<Determinant<K>>& probes) {
    PoolKeyIndex<SpinString<K>> index;
    ASSERT_TRUE(index.size_for(map));
    for (int shard = 0; shard < ShardedFlatMap<Determinant<K>, double>::kShards; ++shard)
        index.fill_shard(map, shard);
    int members = 0;
    for (const auto& d : probes) {
        const bool held = map.contains(d);
        members += held;
        EXPECT_EQ(index.contains(map, d, index.slot_of(d)), held);
    }
    EXPECT_EQ(members, static_cast<int>(map.size()));
}

template <int K>
void random_pools() {
    std::mt19937_64 rng(11 + K);
    for (int n : {0, 1, 3000}) {
        ShardedFlatMap<Determinant<K>, double> map;
        std::vector<Determinant<K>> probes;
        for (int i = 0; i < n; ++i) {
            probes.push_back(random_det<K>(rng));
            map.try_emplace(probes.back(), 1.0);
        }
        // Keys that differ from members in one bit, and unrelated ones.
        for (int i = 0; i < n; ++i) {
            Determinant<K> d = probes[static_cast<std::size_t>(i)];
            words(d.beta)[K - 1] ^= 1UL << (i % 64);
            probes.push_back(d);
        }
        for (int i = 0; i < 2000; ++i) probes.push_back(random_det<K>(rng));
        expect_index_matches<K>(map, probes);
    }
}

}  // namespace

TEST(PoolKeyIndex, AnswersAsTheMapForOneAndTwoWords) {
    random_pools<1>();
    random_pools<2>();
}

// The key that marks empty slots is one the map does not hold; a probe for it
// still answers right. When the map holds every key that could mark them,
// there is no index.
TEST(PoolKeyIndex, EmptyMarkIsAKeyOutsideTheMap) {
    const std::vector<Determinant<1>> marks = {filled_det<1>(true, true), filled_det<1>(false, true),
                                               filled_det<1>(true, false), filled_det<1>(false, false)};
    std::mt19937_64 rng(5);
    ShardedFlatMap<Determinant<1>, double> map;
    std::vector<Determinant<1>> probes = marks;
    for (int i = 0; i < 500; ++i) {
        probes.push_back(random_det<1>(rng));
        map.try_emplace(probes.back(), 1.0);
    }
    for (int held = 0; held < 3; ++held) {
        map.try_emplace(marks[static_cast<std::size_t>(held)], 2.0);
        expect_index_matches<1>(map, probes);
    }
    map.try_emplace(marks[3], 2.0);
    PoolKeyIndex<SpinString<1>> index;
    EXPECT_FALSE(index.size_for(map));
}
