#pragma once
// The engine's values: Variant and the containers it holds.
//
// Sharing: Array and Dictionary are shared by reference (a copy names the
// same elements, so a callee's change is seen by its caller); the packed
// arrays, String, Vector3 and Quaternion are plain values. Nothing else is
// shared, so values may be built on one thread and handed to another; two
// threads touch the same memory only through a shared Array or Dictionary.
//
// A Variant holding a RefCounted object holds a reference to it. A Variant
// holding any other object keeps only its instance id: once that object is
// freed the Variant reads as a null object, never as a dangling pointer.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <variant>
#include <vector>

#include "engine/math.hpp"
#include "engine/string.hpp"

namespace godot {

class Variant;
class Object;
class RefCounted;
template <class T>
class Ref;

namespace detail {
struct DictionaryData;

// Reports an element index outside a container (as an engine error).
ZMB_ENGINE_API void report_bad_index(int64_t index, int64_t size);

// Holder of an object inside a Variant (see the file comment).
class ZMB_ENGINE_API ObjectHandle {
public:
    ObjectHandle() = default;
    explicit ObjectHandle(Object* object);
    ObjectHandle(const ObjectHandle& other);
    ObjectHandle(ObjectHandle&& other) noexcept;
    ObjectHandle& operator=(const ObjectHandle& other);
    ObjectHandle& operator=(ObjectHandle&& other) noexcept;
    ~ObjectHandle();

    // The object, or null when there is none or it was freed.
    Object* get() const;
    // Instance id of the object named (0 for none), also after it was freed.
    uint64_t id() const { return id_; }
    bool operator==(const ObjectHandle& other) const { return id_ == other.id_; }

private:
    void release();
    Object* object_ = nullptr;
    RefCounted* counted_ = nullptr;  // set when this handle holds a reference
    uint64_t id_ = 0;
};
}  // namespace detail

// Ordered list of values, shared by reference.
class ZMB_ENGINE_API Array {
public:
    Array();

    int64_t size() const;
    bool is_empty() const;
    // Element i. Outside 0..size()-1: an engine error, and a scratch NIL.
    Variant& operator[](int64_t i);
    const Variant& operator[](int64_t i) const;
    void push_back(const Variant& value);
    void append(const Variant& value) { push_back(value); }
    // Negative sizes are ignored; new elements are NIL.
    void resize(int64_t size);
    void clear();
    void insert(int64_t position, const Variant& value);
    void remove_at(int64_t position);
    bool has(const Variant& value) const;
    // Index of the first element equal to value at or after from; -1 when none.
    int64_t find(const Variant& value, int64_t from = 0) const;

    // A new Array; with deep, nested Arrays and Dictionaries are copied too.
    Array duplicate(bool deep = false) const;
    // Same elements, in order (element-wise ==).
    bool operator==(const Array& other) const;
    // True when both name the same shared elements.
    bool is_same(const Array& other) const { return p_ == other.p_; }

private:
    friend class Dictionary;
    friend class JSON;
    std::shared_ptr<std::vector<Variant>> p_;
};

// Key to value map that keeps insertion order, shared by reference. Keys are
// type-strict: INT 1, FLOAT 1.0 and STRING "1" are three keys (see Variant ==).
class ZMB_ENGINE_API Dictionary {
public:
    Dictionary();

    int64_t size() const;
    bool is_empty() const;
    // The value of key, inserted as NIL when absent. The reference stays
    // valid until the key is erased or the Dictionary is cleared.
    Variant& operator[](const Variant& key);
    // The value of key, or NIL when absent (nothing is inserted).
    const Variant& operator[](const Variant& key) const;
    Variant get(const Variant& key, const Variant& default_value) const;
    bool has(const Variant& key) const;
    // Removes key; later keys keep their order. False when it was absent.
    bool erase(const Variant& key);
    void clear();
    // Keys and values in insertion order.
    Array keys() const;
    Array values() const;

    Dictionary duplicate(bool deep = false) const;
    // Same keys with equal values, whatever their order.
    bool operator==(const Dictionary& other) const;
    bool is_same(const Dictionary& other) const { return p_ == other.p_; }

private:
    friend class JSON;
    std::shared_ptr<detail::DictionaryData> p_;
};

// Packed arrays: contiguous elements with value semantics (a copy is a copy).
template <class T>
class PackedArray {
public:
    PackedArray() = default;
    PackedArray(std::initializer_list<T> values) : v_(values) {}

    int64_t size() const { return static_cast<int64_t>(v_.size()); }
    bool is_empty() const { return v_.empty(); }
    // Negative sizes are ignored; new elements are zero.
    void resize(int64_t size) {
        if (size >= 0) v_.resize(static_cast<std::size_t>(size));
    }
    // Element i. Outside 0..size()-1: an engine error, and a scratch value.
    T& operator[](int64_t i) {
        if (i >= 0 && i < size()) return v_[static_cast<std::size_t>(i)];
        return scratch(i, size());
    }
    const T& operator[](int64_t i) const {
        if (i >= 0 && i < size()) return v_[static_cast<std::size_t>(i)];
        return scratch(i, size());
    }
    T get(int64_t i) const { return (*this)[i]; }
    void set(int64_t i, const T& value) { (*this)[i] = value; }
    const T* ptr() const { return v_.data(); }
    T* ptrw() { return v_.data(); }
    void push_back(const T& value) { v_.push_back(value); }
    void append(const T& value) { v_.push_back(value); }
    void clear() { v_.clear(); }
    bool operator==(const PackedArray& other) const = default;

    auto begin() const { return v_.begin(); }
    auto end() const { return v_.end(); }

private:
    static T& scratch(int64_t i, int64_t n) {
        thread_local T dummy{};
        detail::report_bad_index(i, n);
        dummy = T{};
        return dummy;
    }
    std::vector<T> v_;
};

using PackedByteArray = PackedArray<uint8_t>;
using PackedInt32Array = PackedArray<int32_t>;
using PackedFloat32Array = PackedArray<float>;
using PackedStringArray = PackedArray<String>;
using PackedVector3Array = PackedArray<Vector3>;

class ZMB_ENGINE_API Variant {
public:
    enum Type {
        NIL,
        BOOL,
        INT,
        FLOAT,
        STRING,
        VECTOR3,
        QUATERNION,
        OBJECT,
        DICTIONARY,
        ARRAY,
        PACKED_BYTE_ARRAY,
        PACKED_INT32_ARRAY,
        PACKED_FLOAT32_ARRAY,
        PACKED_STRING_ARRAY,
        PACKED_VECTOR3_ARRAY,
        VARIANT_MAX
    };

    Variant() = default;
    Variant(std::nullptr_t) {}
    Variant(bool v) : v_(v) {}
    // Every integer is an INT (int64); unsigned 64-bit values wrap.
    Variant(int v) : v_(int64_t{v}) {}
    Variant(unsigned v) : v_(int64_t{v}) {}
    Variant(long v) : v_(int64_t{v}) {}
    Variant(unsigned long v) : v_(static_cast<int64_t>(v)) {}
    Variant(long long v) : v_(static_cast<int64_t>(v)) {}
    Variant(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
    Variant(float v) : v_(double{v}) {}
    Variant(double v) : v_(v) {}
    Variant(const char* latin1) : v_(String(latin1)) {}
    Variant(const char32_t* text) : v_(String(text)) {}
    Variant(const String& v) : v_(v) {}
    Variant(String&& v) : v_(std::move(v)) {}
    Variant(const StringName& v) : v_(v.string()) {}
    Variant(const Vector3& v) : v_(v) {}
    Variant(const Quaternion& v) : v_(v) {}
    // An OBJECT, also for null.
    Variant(Object* object);
    template <class T>
    Variant(const Ref<T>& ref) : Variant(static_cast<Object*>(ref.ptr())) {}
    Variant(const Dictionary& v) : v_(v) {}
    Variant(const Array& v) : v_(v) {}
    Variant(const PackedByteArray& v) : v_(v) {}
    Variant(PackedByteArray&& v) : v_(std::move(v)) {}
    Variant(const PackedInt32Array& v) : v_(v) {}
    Variant(PackedInt32Array&& v) : v_(std::move(v)) {}
    Variant(const PackedFloat32Array& v) : v_(v) {}
    Variant(PackedFloat32Array&& v) : v_(std::move(v)) {}
    Variant(const PackedStringArray& v) : v_(v) {}
    Variant(PackedStringArray&& v) : v_(std::move(v)) {}
    Variant(const PackedVector3Array& v) : v_(v) {}
    Variant(PackedVector3Array&& v) : v_(std::move(v)) {}

    Type get_type() const { return static_cast<Type>(v_.index()); }
    // "Nil", "bool", "int", "float", "String", "Vector3", ..., "PackedVector3Array".
    static String get_type_name(Type type);

    // Reading a value as another type follows the engine's conversion rules:
    // - int: BOOL is 0 or 1; FLOAT is cut toward zero, and NaN or a value
    //   outside the int64 range is 0; STRING is read as a leading decimal
    //   integer with an optional '-', 0 when there is none or it overflows.
    // - float: INT and BOOL convert; STRING is read as a number (0 when it is
    //   not a finite one).
    // - bool: see booleanize().
    // - String: the text form (stringify()).
    // - Vector3, Quaternion, Object, Dictionary, Array, packed arrays: a value
    //   of that type as it is; anything else gives the zero vector, the
    //   identity, null, or a new empty container.
    // int32 is the low 32 bits of the int64 reading.
    operator bool() const { return booleanize(); }
    operator int64_t() const;
    operator int32_t() const { return static_cast<int32_t>(static_cast<int64_t>(*this)); }
    operator double() const;
    operator float() const { return static_cast<float>(static_cast<double>(*this)); }
    operator String() const { return stringify(); }
    operator StringName() const { return StringName(stringify()); }
    operator Vector3() const;
    operator Quaternion() const;
    operator Object*() const;
    operator Dictionary() const;
    operator Array() const;
    operator PackedByteArray() const;
    operator PackedInt32Array() const;
    operator PackedFloat32Array() const;
    operator PackedStringArray() const;
    operator PackedVector3Array() const;

    // False for NIL, a zero number, NaN, an empty String or container, the
    // zero Vector3 or Quaternion, and a null or freed object.
    bool booleanize() const;
    // Text form: numbers as JSON writes them (FLOAT with at most 15
    // significant digits and ".0" when it has no '.' or exponent; "nan",
    // "inf", "-inf"), "true"/"false", "<null>" for NIL, "(x, y, z)" for a
    // Vector3, "<Class#id>" for an object.
    String stringify() const;

    // Same type and same value. Floats compare by value, with NaN equal to
    // NaN so that a value always equals its copy; containers compare their
    // contents; objects their instance ids.
    bool operator==(const Variant& other) const;
    uint64_t hash() const;

    // Instance id of the object held (0 for none); also after it was freed.
    uint64_t get_object_instance_id() const;

private:
    friend class JSON;
    std::variant<std::monostate, bool, int64_t, double, String, Vector3, Quaternion, detail::ObjectHandle,
                 Dictionary, Array, PackedByteArray, PackedInt32Array, PackedFloat32Array, PackedStringArray,
                 PackedVector3Array>
        v_;
};

}  // namespace godot
