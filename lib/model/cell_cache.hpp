#pragma once
// The cache rule of the level data's decoded cells, for the level-data sources
// only: look the key up under the mutex, decode outside it (so one slow read
// never holds up the other threads), and store the result; a store into a map
// that holds more than `limit` entries empties it first. Two threads that miss
// the same key both decode it and the later store wins; both results are equal.
#include <cstddef>

#include "util/mutex.hpp"

namespace kvo::detail {

// `decode()` returns the map's value type (a shared pointer to the decoded cell).
template <class Map, class Decode>
typename Map::mapped_type cached_cell(Mutex& mutex, Map& cache, std::size_t limit,
                                      const typename Map::key_type& key, Decode&& decode) {
    {
        MutexLock lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    typename Map::mapped_type cell = decode();
    MutexLock lock(mutex);
    if (cache.size() > limit) cache.clear();
    cache[key] = cell;
    return cell;
}

}  // namespace kvo::detail
