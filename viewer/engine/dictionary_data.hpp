#pragma once
// Inside a Dictionary, for the layer's own sources (the container and the
// JSON writer, which walks the entries without copying them).
//
// Entries live in a segmented store (below), so that a reference from
// operator[] survives later insertions; erased entries stay as holes until
// they outnumber the live ones. Lookups scan small dictionaries and use an
// open-addressing index of entry numbers above that.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/variant.hpp"

namespace godot::detail {

struct DictionaryEntry {
    Variant key;
    Variant value;
    uint64_t hash = 0;
    bool live = true;
};

// Entries that never move while the store grows: the first four inline
// (most dictionaries of a message are that small, and then cost no further
// allocation), then chunks of 8, 16, 32, ... Chunk k starts at 4 (2^k - 1).
class EntryStore {
public:
    static constexpr std::size_t first_chunk = 4;

    std::size_t size() const { return size_; }
    DictionaryEntry& operator[](std::size_t i) { return at(i); }
    const DictionaryEntry& operator[](std::size_t i) const { return const_cast<EntryStore*>(this)->at(i); }
    DictionaryEntry& back() { return at(size_ - 1); }

    void push_back(DictionaryEntry&& e) {
        const std::size_t k = chunk_of(size_);
        if (k > 0 && k > chunks_.size()) chunks_.push_back(std::make_unique<DictionaryEntry[]>(first_chunk << k));
        at(size_) = std::move(e);
        ++size_;
    }
    // Removes entry i, moving the later ones down by one.
    void erase(std::size_t i) {
        for (; i + 1 < size_; ++i) at(i) = std::move(at(i + 1));
        at(--size_) = DictionaryEntry{};
    }
    void clear() {
        for (auto& e : inline_) e = DictionaryEntry{};
        chunks_.clear();
        size_ = 0;
    }

private:
    static std::size_t chunk_of(std::size_t i) { return std::bit_width((i / first_chunk) + 1) - 1; }
    DictionaryEntry& at(std::size_t i) {
        const std::size_t k = chunk_of(i);
        if (k == 0) return inline_[i];
        return chunks_[k - 1][i - first_chunk * ((std::size_t{1} << k) - 1)];
    }

    DictionaryEntry inline_[first_chunk];
    std::vector<std::unique_ptr<DictionaryEntry[]>> chunks_;  // chunk k at k - 1
    std::size_t size_ = 0;
};

struct DictionaryData {
    static constexpr std::size_t scan_limit = 8;
    static constexpr uint32_t empty_slot = 0, erased_slot = 1;  // else entry number + 2

    EntryStore entries;
    std::size_t live = 0;
    std::vector<uint32_t> slots;  // empty while entries.size() <= scan_limit
    std::size_t used_slots = 0;   // filled or erased

    // Entry number of key, or -1.
    int64_t find(const Variant& key, uint64_t h) const {
        if (slots.empty()) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const DictionaryEntry& e = entries[i];
                if (e.live && e.hash == h && e.key == key) return static_cast<int64_t>(i);
            }
            return -1;
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t s = h & mask;; s = (s + 1) & mask) {
            const uint32_t v = slots[s];
            if (v == empty_slot) return -1;
            if (v == erased_slot) continue;
            const DictionaryEntry& e = entries[v - 2];
            if (e.hash == h && e.key == key) return v - 2;
        }
    }

    void index(uint32_t number, uint64_t h) {
        const std::size_t mask = slots.size() - 1;
        std::size_t s = h & mask;
        while (slots[s] > erased_slot) s = (s + 1) & mask;
        if (slots[s] == empty_slot) ++used_slots;
        slots[s] = number + 2;
    }

    void rebuild_index() {
        slots.clear();
        used_slots = 0;
        if (entries.size() <= scan_limit) return;
        std::size_t n = 16;
        while (n < entries.size() * 2 + 2) n *= 2;
        slots.assign(n, empty_slot);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].live) index(static_cast<uint32_t>(i), entries[i].hash);
    }

    // K is const Variant& or Variant (moved in when it is new).
    template <class K>
    Variant& get_or_insert(K&& key) {
        const uint64_t h = key.hash();
        const int64_t at = find(key, h);
        if (at >= 0) return entries[static_cast<std::size_t>(at)].value;
        entries.push_back(DictionaryEntry{std::forward<K>(key), Variant(), h, true});
        ++live;
        const std::size_t number = entries.size() - 1;
        if (!slots.empty() && (used_slots + 1) * 2 <= slots.size()) index(static_cast<uint32_t>(number), h);
        else if (entries.size() > scan_limit) rebuild_index();
        return entries.back().value;
    }

    bool erase(const Variant& key) {
        const uint64_t h = key.hash();
        const int64_t at = find(key, h);
        if (at < 0) return false;
        DictionaryEntry& e = entries[static_cast<std::size_t>(at)];
        e.live = false;
        e.key = Variant();
        e.value = Variant();
        --live;
        const std::size_t holes = entries.size() - live;
        if (holes > scan_limit && holes > live) {
            std::size_t to = 0;
            for (std::size_t from = 0; from < entries.size(); ++from)
                if (entries[from].live) {
                    if (to != from) entries[to] = std::move(entries[from]);
                    ++to;
                }
            while (entries.size() > to) entries.erase(entries.size() - 1);
            rebuild_index();
        } else if (!slots.empty()) {
            const std::size_t mask = slots.size() - 1;
            for (std::size_t s = h & mask;; s = (s + 1) & mask)
                if (slots[s] == static_cast<uint32_t>(at) + 2) {
                    slots[s] = erased_slot;
                    break;
                }
        } else {
            // Small: drop the hole at once so that scans stay short.
            entries.erase(static_cast<std::size_t>(at));
        }
        return true;
    }

    template <class F>
    void for_each(F f) const {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].live) f(entries[i]);
    }

    void clear() {
        entries.clear();
        live = 0;
        slots.clear();
        used_slots = 0;
    }
};

}  // namespace godot::detail
