#pragma once
// Class registration: ClassDB::register_class<T>() runs T::_bind_methods(),
// which binds methods (with argument names and trailing defaults), read-only
// properties and signals. The database is process-wide and lives in the
// layer's shared library, so it exists once whatever loads it.
//
// Faulty registrations are engine errors and leave the faulty item out: a
// name count that differs from the method's arity, a method bound twice in a
// class, more defaults than arguments, a default that does not convert to its
// argument's type, a property whose getter or setter is not bound, a signal
// added twice, a class registered twice or with an unknown base, and any
// registration outside an initialisation level.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/object.hpp"

// D_METHOD("name", "arg", ...): a method's name and argument names.
#define D_METHOD(...) ::godot::detail::make_method_definition(__VA_ARGS__)
// DEFVAL(value): a default value for bind_method.
#define DEFVAL(m_value) ::godot::Variant(m_value)
// ADD_PROPERTY(PropertyInfo(type, "name"), "setter", "getter") inside _bind_methods;
// an empty setter makes the property read-only.
#define ADD_PROPERTY(m_info, m_setter, m_getter) \
    ::godot::ClassDB::add_property(get_class_static(), m_info, m_setter, m_getter)
// ADD_SIGNAL(MethodInfo("name", PropertyInfo(type, "arg")...)) inside _bind_methods.
#define ADD_SIGNAL(m_info) ::godot::ClassDB::add_signal(get_class_static(), m_info)

namespace godot {

struct ZMB_ENGINE_API PropertyInfo {
    Variant::Type type = Variant::NIL;
    String name;

    PropertyInfo() = default;
    PropertyInfo(Variant::Type type_, const String& name_) : type(type_), name(name_) {}
};

// A signal: its name and typed, named arguments.
struct ZMB_ENGINE_API MethodInfo {
    String name;
    std::vector<PropertyInfo> arguments;

    MethodInfo() = default;
    template <class... P>
    explicit MethodInfo(const String& name_, const P&... args) : name(name_), arguments{args...} {}
};

namespace detail {

struct ZMB_ENGINE_API MethodDefinition {
    String name;
    std::vector<String> args;
};

template <class... A>
MethodDefinition make_method_definition(const char* name, const A&... args) {
    return MethodDefinition{String(name), {String(args)...}};
}

// The engine type of a bound argument or result; int32 marks an int that the
// method narrows to its low 32 bits.
struct TypeInfo {
    Variant::Type type = Variant::NIL;
    bool int32 = false;
};

// How each argument type of a bound method is read from a Variant of its own
// engine type (the caller has already converted it).
template <class A>
struct ArgTraits {
    static_assert(sizeof(A) == 0,
                  "bound methods take bool, int64_t, int32_t, double, String, Object *, Vector3, Quaternion, "
                  "Array, Dictionary and the packed arrays");
};
#define ZMB_ARG_TRAITS(m_type, m_variant, m_int32)                     \
    template <>                                                        \
    struct ArgTraits<m_type> {                                         \
        static constexpr TypeInfo info{Variant::m_variant, m_int32};   \
        static m_type get(const Variant& v) { return m_type(v); }      \
    };
ZMB_ARG_TRAITS(bool, BOOL, false)
ZMB_ARG_TRAITS(int64_t, INT, false)
ZMB_ARG_TRAITS(int32_t, INT, true)
ZMB_ARG_TRAITS(double, FLOAT, false)
ZMB_ARG_TRAITS(String, STRING, false)
ZMB_ARG_TRAITS(Vector3, VECTOR3, false)
ZMB_ARG_TRAITS(Quaternion, QUATERNION, false)
ZMB_ARG_TRAITS(Array, ARRAY, false)
ZMB_ARG_TRAITS(Dictionary, DICTIONARY, false)
ZMB_ARG_TRAITS(PackedByteArray, PACKED_BYTE_ARRAY, false)
ZMB_ARG_TRAITS(PackedInt32Array, PACKED_INT32_ARRAY, false)
ZMB_ARG_TRAITS(PackedFloat32Array, PACKED_FLOAT32_ARRAY, false)
ZMB_ARG_TRAITS(PackedStringArray, PACKED_STRING_ARRAY, false)
ZMB_ARG_TRAITS(PackedVector3Array, PACKED_VECTOR3_ARRAY, false)
#undef ZMB_ARG_TRAITS
template <>
struct ArgTraits<Object*> {
    static constexpr TypeInfo info{Variant::OBJECT, false};
    static Object* get(const Variant& v) { return static_cast<Object*>(v); }
};

template <class A>
using Arg = ArgTraits<std::remove_cvref_t<A>>;

}  // namespace detail

// One bound method, as introspection sees it and as calls reach it.
class ZMB_ENGINE_API MethodBind {
public:
    virtual ~MethodBind();

    String name;
    std::vector<String> argument_names;
    std::vector<detail::TypeInfo> argument_types;
    detail::TypeInfo return_type;  // NIL without a result
    bool has_return = false;
    bool is_const = false;
    // Defaults of the trailing arguments, in argument order, converted to their types.
    std::vector<Variant> defaults;

    // Calls the method on `self`, an instance of the class it was bound in or
    // of a class derived from it, with exactly argument_types.size() values of
    // those types.
    virtual Variant call(Object* self, const Variant* args) const = 0;
};

namespace detail {

template <class M>
struct MemberSignature;
#define ZMB_MEMBER_SIGNATURE(m_qualifiers, m_const)                   \
    template <class T, class R, class... A>                           \
    struct MemberSignature<R (T::*)(A...) m_qualifiers> {             \
        using Class = T;                                              \
        using Result = R;                                             \
        using Args = std::tuple<A...>;                                \
        static constexpr bool is_const = m_const;                     \
        static constexpr std::size_t arity = sizeof...(A);            \
    };
ZMB_MEMBER_SIGNATURE(, false)
ZMB_MEMBER_SIGNATURE(const, true)
ZMB_MEMBER_SIGNATURE(noexcept, false)
ZMB_MEMBER_SIGNATURE(const noexcept, true)
#undef ZMB_MEMBER_SIGNATURE

template <class M, class Args = typename MemberSignature<M>::Args>
class MethodBindT;

template <class M, class... A>
class MethodBindT<M, std::tuple<A...>> final : public MethodBind {
    using Sig = MemberSignature<M>;
    using T = typename Sig::Class;
    using R = typename Sig::Result;

public:
    explicit MethodBindT(M method) : method_(method) {
        argument_types = {Arg<A>::info...};
        is_const = Sig::is_const;
        if constexpr (!std::is_void_v<R>) {
            has_return = true;
            return_type = Arg<R>::info;
        }
    }

    Variant call(Object* self, const Variant* args) const override {
        return invoke(static_cast<T*>(self), args, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    Variant invoke(T* self, [[maybe_unused]] const Variant* args, std::index_sequence<I...>) const {
        if constexpr (std::is_void_v<R>) {
            (self->*method_)(Arg<A>::get(args[I])...);
            return Variant();
        } else {
            return Variant((self->*method_)(Arg<A>::get(args[I])...));
        }
    }
    M method_;
};

// What registration needs to know of a class.
struct ZMB_ENGINE_API ClassHooks {
    const char* name;
    const char* base;
    Object* (*create)();
    void (*free)(Object*);
    bool ref_counted;
    bool node;
};

}  // namespace detail

class ZMB_ENGINE_API ClassDB {
public:
    // Registers a concrete class (not virtual, abstract or runtime-only) at
    // the current initialisation level, with create- and free-instance
    // callbacks, then runs its _bind_methods. Registration order is kept.
    template <class T>
    static void register_class() {
        static_assert(std::is_base_of_v<Object, T>, "register_class needs an Object class");
        static_assert(!std::is_abstract_v<T>, "register_class needs a concrete class");
        static_assert(std::is_default_constructible_v<T>, "register_class needs a default constructor");
        const detail::ClassHooks hooks{
            T::get_class_static(),
            T::parent_type::get_class_static(),
            []() -> Object* { return new T(); },
            [](Object* object) { delete static_cast<T*>(object); },
            std::is_base_of_v<RefCounted, T>,
            std::is_base_of_v<Node, T>,
        };
        if (!begin_class(hooks)) return;
        // A class that declares no _bind_methods of its own binds nothing.
        if (&T::_bind_methods != &T::parent_type::_bind_methods) T::_bind_methods();
        end_class();
    }

    // Binds a member function of the class being registered; defaults (DEFVAL)
    // belong to the trailing arguments. Null when the binding is refused.
    template <class M, class... D>
    static MethodBind* bind_method(const detail::MethodDefinition& definition, M method, const D&... defaults) {
        using Sig = detail::MemberSignature<M>;
        auto* bind = new detail::MethodBindT<M>(method);
        return add_method(bind, definition, {Variant(defaults)...}, Sig::arity);
    }

    static void add_property(const char* class_name, const PropertyInfo& info, const StringName& setter,
                             const StringName& getter);
    static void add_signal(const char* class_name, const MethodInfo& signal);

private:
    static bool begin_class(const detail::ClassHooks& hooks);
    static void end_class();
    // Takes ownership of bind; checks the definition against it.
    static MethodBind* add_method(MethodBind* bind, const detail::MethodDefinition& definition,
                                  std::vector<Variant> defaults, std::size_t arity);
};

}  // namespace godot
