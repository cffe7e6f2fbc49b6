// Array and Dictionary (the dictionary's storage is in dictionary_data.hpp).
#include "engine/dictionary_data.hpp"
#include "engine/runtime.hpp"

namespace godot {

namespace detail {

void report_bad_index(int64_t index, int64_t size) {
    record_error("index " + std::to_string(index) + " outside a container of size " + std::to_string(size));
}

namespace {
thread_local Variant scratch_value;
Variant& scratch(int64_t index, int64_t size) {
    report_bad_index(index, size);
    scratch_value = Variant();
    return scratch_value;
}
// Returned by reference for absent keys, so that a const lookup need not insert anything.
const Variant nil_value;
}  // namespace

}  // namespace detail

// Array

Array::Array() : p_(std::make_shared<std::vector<Variant>>()) {}

int64_t Array::size() const { return static_cast<int64_t>(p_->size()); }
bool Array::is_empty() const { return p_->empty(); }

// An index outside the array is reported and does not grow it; negative indexes do not count from
// the end. A write then lands in the scratch value and is lost to the array.
Variant& Array::operator[](int64_t i) {
    if (i >= 0 && i < size()) return (*p_)[static_cast<std::size_t>(i)];
    return detail::scratch(i, size());
}

const Variant& Array::operator[](int64_t i) const {
    if (i >= 0 && i < size()) return (*p_)[static_cast<std::size_t>(i)];
    return detail::scratch(i, size());
}

void Array::push_back(const Variant& value) {
    Variant copy(value);  // value may be an element of this array
    p_->push_back(std::move(copy));
}

// A negative size is ignored without an error. Growing fills the new places with
// default-constructed Variants.
void Array::resize(int64_t n) {
    if (n >= 0) p_->resize(static_cast<std::size_t>(n));
}

void Array::clear() { p_->clear(); }

void Array::insert(int64_t position, const Variant& value) {
    // A position equal to size() is valid and appends, unlike in remove_at, where the last valid
    // position is size() - 1.
    if (position < 0 || position > size()) {
        detail::report_bad_index(position, size());
        return;
    }
    // Copied first because value may refer to an element of this array, which the insertion can
    // shift or reallocate.
    Variant copy(value);
    p_->insert(p_->begin() + position, std::move(copy));
}

void Array::remove_at(int64_t position) {
    if (position < 0 || position >= size()) {
        detail::report_bad_index(position, size());
        return;
    }
    p_->erase(p_->begin() + position);
}

bool Array::has(const Variant& value) const { return find(value) >= 0; }

// A negative from starts at 0, and one at or past the end gives -1.
int64_t Array::find(const Variant& value, int64_t from) const {
    for (int64_t i = from < 0 ? 0 : from; i < size(); ++i)
        if ((*p_)[static_cast<std::size_t>(i)] == value) return i;
    return -1;
}

// The result has its own storage. Without deep, nested arrays and dictionaries are copied as plain
// Variants; with deep, each is duplicated recursively, down through mixed nesting.
Array Array::duplicate(bool deep) const {
    Array out;
    out.p_->reserve(p_->size());
    for (const Variant& v : *p_) {
        if (deep && v.get_type() == Variant::ARRAY) out.p_->push_back(static_cast<Array>(v).duplicate(true));
        else if (deep && v.get_type() == Variant::DICTIONARY)
            out.p_->push_back(static_cast<Dictionary>(v).duplicate(true));
        else out.p_->push_back(v);
    }
    return out;
}

bool Array::operator==(const Array& other) const {
    // Shared storage is equal without comparing elements.
    if (p_ == other.p_) return true;
    if (p_->size() != other.p_->size()) return false;
    for (std::size_t i = 0; i < p_->size(); ++i)
        if (!((*p_)[i] == (*other.p_)[i])) return false;
    return true;
}

// Dictionary

Dictionary::Dictionary() : p_(std::make_shared<detail::DictionaryData>()) {}

// Counts live entries, not entries.size(), because erased ones can remain in the store as holes.
int64_t Dictionary::size() const { return static_cast<int64_t>(p_->live); }
bool Dictionary::is_empty() const { return p_->live == 0; }

// Looking up an absent key inserts it with a nil value, so use has, get or the const overload for
// a mere test.
Variant& Dictionary::operator[](const Variant& key) { return p_->get_or_insert(key); }

const Variant& Dictionary::operator[](const Variant& key) const {
    const int64_t at = p_->find(key, key.hash());
    return at >= 0 ? p_->entries[static_cast<std::size_t>(at)].value : detail::nil_value;
}

// The default is for absent keys only: a key stored with a nil value returns that nil.
Variant Dictionary::get(const Variant& key, const Variant& default_value) const {
    const int64_t at = p_->find(key, key.hash());
    return at >= 0 ? p_->entries[static_cast<std::size_t>(at)].value : default_value;
}

bool Dictionary::has(const Variant& key) const { return p_->find(key, key.hash()) >= 0; }

bool Dictionary::erase(const Variant& key) { return p_->erase(key); }

void Dictionary::clear() { p_->clear(); }

// Walks live entries in store order, as values does, so keys()[i] belongs to values()[i] as long
// as the dictionary is not changed between the calls.
Array Dictionary::keys() const {
    Array out;
    out.p_->reserve(p_->live);
    p_->for_each([&](const detail::DictionaryEntry& e) { out.p_->push_back(e.key); });
    return out;
}

Array Dictionary::values() const {
    Array out;
    out.p_->reserve(p_->live);
    p_->for_each([&](const detail::DictionaryEntry& e) { out.p_->push_back(e.value); });
    return out;
}

Dictionary Dictionary::duplicate(bool deep) const {
    Dictionary out;
    p_->for_each([&](const detail::DictionaryEntry& e) {
        // Inserting entry by entry keeps the order and leaves the source's holes behind, so the
        // copy starts compact.
        Variant& slot = out[e.key];
        if (deep && e.value.get_type() == Variant::ARRAY) slot = static_cast<Array>(e.value).duplicate(true);
        else if (deep && e.value.get_type() == Variant::DICTIONARY)
            slot = static_cast<Dictionary>(e.value).duplicate(true);
        else slot = e.value;
    });
    return out;
}

bool Dictionary::operator==(const Dictionary& other) const {
    if (p_ == other.p_) return true;
    // Keys are unique within a dictionary, so with equal sizes it is enough to find each key of
    // this one in the other with an equal value. Insertion order plays no part.
    if (size() != other.size()) return false;
    bool same = true;
    p_->for_each([&](const detail::DictionaryEntry& e) {
        // for_each cannot be stopped early, so once a difference is found the remaining entries
        // are skipped here.
        if (!same) return;
        const int64_t at = other.p_->find(e.key, e.hash);
        if (at < 0 || !(other.p_->entries[static_cast<std::size_t>(at)].value == e.value)) same = false;
    });
    return same;
}

}  // namespace godot
