#pragma once
// The object model: Object (instance id, signals, casts), RefCounted with
// Ref<T>, and Node with per-frame processing.
//
// Every Object gets an instance id when it is made, unique for the life of
// the process and never reused; freed objects are recognised by it. A
// RefCounted is freed when its last Ref or Variant goes, on whatever thread
// that happens (the count is atomic). A Node lives until the engine frees it
// through its class's free-instance callback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/variant.hpp"

// Declares an engine class: its name, its base, and the hooks registration
// uses. The class also declares `static void _bind_methods();` unless it binds
// nothing. Members after the macro are private until stated otherwise.
#define GDCLASS(m_class, m_inherits)                                             \
private:                                                                         \
    friend class ::godot::ClassDB;                                               \
                                                                                 \
public:                                                                          \
    using self_type = m_class;                                                   \
    using parent_type = m_inherits;                                              \
    static const char* get_class_static() { return #m_class; }                   \
    const char* _get_class_name() const override { return #m_class; }            \
                                                                                 \
private:

namespace godot {

class ClassDB;

class ZMB_ENGINE_API Object {
public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    uint64_t get_instance_id() const { return instance_id_; }
    String get_class() const { return String(_get_class_name()); }
    static const char* get_class_static() { return "Object"; }
    virtual const char* _get_class_name() const { return "Object"; }
    virtual bool _is_ref_counted() const { return false; }

    // Emits a signal the object's class registered. Emitting from a thread
    // other than the main loop's, a signal the class did not register, or
    // the wrong number of arguments is an engine error and emits nothing.
    template <class... Args>
    void emit_signal(const StringName& signal, const Args&... args) {
        const Variant list[sizeof...(Args) + 1] = {Variant(args)..., Variant()};
        emit_signal_list(signal, list, sizeof...(Args));
    }

    // The object as a T, or null for null and for objects of other classes.
    template <class T>
    static T* cast_to(Object* object) {
        return object ? dynamic_cast<T*>(object) : nullptr;
    }
    template <class T>
    static const T* cast_to(const Object* object) {
        return object ? dynamic_cast<const T*>(object) : nullptr;
    }

protected:
    static void _bind_methods() {}

private:
    friend class ClassDB;
    void emit_signal_list(const StringName& signal, const Variant* args, std::size_t count);
    uint64_t instance_id_;
};

class ZMB_ENGINE_API RefCounted : public Object {
    GDCLASS(RefCounted, Object)

public:
    RefCounted() = default;
    bool _is_ref_counted() const override { return true; }

    // Takes one reference.
    void reference() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; true when it was the last (the caller then deletes).
    bool unreference() { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    int get_reference_count() const { return refs_.load(std::memory_order_relaxed); }

protected:
    static void _bind_methods() {}

private:
    std::atomic<int> refs_{0};
};

// Counted reference to a RefCounted object.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* object) { take(object); }
    Ref(const Ref& other) { take(other.p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <class U>
    Ref(const Ref<U>& other) {
        take(Object::cast_to<T>(static_cast<Object*>(other.ptr())));
    }
    // The object of a Variant when it is a T; else null.
    Ref(const Variant& value) { take(Object::cast_to<T>(static_cast<Object*>(value))); }
    ~Ref() { unref(); }

    Ref& operator=(const Ref& other) {
        if (other.p_ != p_) {
            Ref copy(other);
            std::swap(p_, copy.p_);
        }
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            unref();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }

    // Makes a new T and refers to it.
    void instantiate() { *this = Ref(new T()); }
    void unref() {
        T* p = p_;
        p_ = nullptr;
        if (p && p->unreference()) delete p;
    }

    T* ptr() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    bool is_valid() const { return p_ != nullptr; }
    bool is_null() const { return p_ == nullptr; }
    bool operator==(const Ref& other) const { return p_ == other.p_; }

private:
    void take(T* object) {
        static_assert(std::is_base_of_v<RefCounted, T>, "Ref<T> needs a RefCounted class");
        p_ = object;
        if (p_) p_->reference();
    }
    T* p_ = nullptr;
};

class ZMB_ENGINE_API Node : public Object {
    GDCLASS(Node, Object)

public:
    Node();
    ~Node() override;

    // Turns the per-frame _process call on or off (off when made).
    void set_process(bool enable) { processing_.store(enable, std::memory_order_relaxed); }
    bool is_processing() const { return processing_.load(std::memory_order_relaxed); }
    // Called once per engine frame on the main loop's thread while processing is on.
    virtual void _process(double delta);

protected:
    static void _bind_methods() {}

private:
    std::atomic<bool> processing_{false};
};

// Instance lookup by id.
class ZMB_ENGINE_API ObjectDB {
public:
    // The live object with this id, or null once it was freed (or never was).
    static Object* get_instance(uint64_t id);
};

}  // namespace godot
