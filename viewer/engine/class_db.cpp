/*
 * Registration side of the class database. ClassDB::register_class opens a class with begin_class,
 * runs its _bind_methods, through which add_method, add_property and add_signal fill the open
 * ClassData, and closes it with end_class. The runtime's registering pointer links these calls,
 * and the mutex is taken anew in each one, so it is not held while _bind_methods runs. A refused
 * item is recorded as an error and left out while the class itself stays registered.
 */
#include "engine/runtime.hpp"

namespace godot {

using detail::record_error;
using detail::runtime;
using detail::to_utf8;

MethodBind::~MethodBind() = default;

namespace detail {

// Writes out only on success, so a caller must not read it after false. The int32 flag is not
// looked at: an INT beyond 32 bits passes here and is narrowed later, when ArgTraits reads the
// argument.
bool convert_argument(const Variant& value, TypeInfo type, Variant& out) {
    const Variant::Type from = value.get_type();
    const auto numeric = [](Variant::Type t) { return t == Variant::BOOL || t == Variant::INT || t == Variant::FLOAT; };
    if (from == type.type) {
        // A nonzero instance id with a null pointer marks an object that is gone, while a plain
        // null object has id 0 and passes.
        if (from == Variant::OBJECT && value.get_object_instance_id() != 0 && !static_cast<Object*>(value))
            return false;  // a freed object
        out = value;
        return true;
    }
    if (numeric(from) && numeric(type.type)) {
        if (type.type == Variant::BOOL) out = value.booleanize();
        else if (type.type == Variant::INT) out = static_cast<int64_t>(value);
        else out = static_cast<double>(value);
        return true;
    }
    // NIL is accepted in place of an object and becomes a typed null, so the result still has type
    // OBJECT. Nil does not convert to the other types, such as INT or STRING.
    if (type.type == Variant::OBJECT && from == Variant::NIL) {
        out = Variant(static_cast<Object*>(nullptr));
        return true;
    }
    return false;
}

std::string type_text(TypeInfo type) {
    return to_utf8(Variant::get_type_name(type.type)) + (type.int32 ? " (32-bit)" : "");
}

}  // namespace detail

namespace {
// These names count as known without an entry in the class table: they can serve as a base, and
// registering them is refused.
bool builtin_class(const std::string& name) { return name == "Object" || name == "RefCounted" || name == "Node"; }

// The class being registered, when it is `name` (or any, for an empty name).
detail::ClassData* registering(detail::Runtime& rt, const char* what, const std::string& name)
    REQUIRES(rt.classes_mutex) {
    detail::ClassData* c = rt.registering;
    if (!c || (!name.empty() && c->name != name)) {
        record_error(std::string(what) + " " + name + ": outside the class's _bind_methods");
        return nullptr;
    }
    return c;
}
}  // namespace

bool ClassDB::begin_class(const detail::ClassHooks& hooks) {
    auto& rt = runtime();
    const std::string name = hooks.name, base = hooks.base;
    kvo::MutexLock lock(rt.classes_mutex);
    if (!rt.owner) {
        record_error("register_class " + name + ": outside an initialisation level");
        return false;
    }
    if (rt.registering) {
        record_error("register_class " + name + ": inside the registration of " + rt.registering->name);
        return false;
    }
    if (builtin_class(name) || detail::find_class_locked(rt, name)) {
        record_error("register_class " + name + ": registered twice");
        return false;
    }
    // A base must be registered before its derived classes, so the order of the register_class
    // calls matters.
    if (!builtin_class(base) && !detail::find_class_locked(rt, base)) {
        record_error("register_class " + name + ": base class " + base + " is not registered");
        return false;
    }
    auto cls = std::make_unique<detail::ClassData>();
    cls->hooks = hooks;
    cls->name = name;
    cls->base = base;
    cls->owner = rt.owner;
    cls->level = rt.level;
    // The raw pointer is taken before the move into rt.classes. It stays good when that container
    // grows, since the ClassData is held through a unique_ptr.
    rt.registering = cls.get();
    rt.classes.push_back(std::move(cls));
    return true;
}

void ClassDB::end_class() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    rt.registering = nullptr;
}

MethodBind* ClassDB::add_method(MethodBind* raw, const detail::MethodDefinition& definition,
                                std::vector<Variant> defaults, std::size_t arity) {
    // Ownership is taken before the first check, so each refusal below also frees the binding.
    std::unique_ptr<MethodBind> bind(raw);
    auto& rt = runtime();
    const std::string name = to_utf8(definition.name);
    kvo::MutexLock lock(rt.classes_mutex);
    detail::ClassData* cls = registering(rt, "bind_method", "");
    if (!cls) return nullptr;
    const std::string where = "bind_method " + cls->name + "." + name + ": ";
    if (definition.args.size() != arity) {
        record_error(where + std::to_string(definition.args.size()) + " argument names for " +
                     std::to_string(arity) + " arguments");
        return nullptr;
    }
    // Only this class's own names are searched, so a derived class may bind a name its base
    // already has.
    if (cls->by_name.count(name)) {
        record_error(where + "bound twice");
        return nullptr;
    }
    if (defaults.size() > arity) {
        record_error(where + std::to_string(defaults.size()) + " defaults for " + std::to_string(arity) +
                     " arguments");
        return nullptr;
    }
    // Defaults line up with the last arguments: with arity 3 and one default this is 2, so
    // defaults[0] belongs to argument 2. The size check above keeps the unsigned subtraction from
    // wrapping.
    const std::size_t first_default = arity - defaults.size();
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const detail::TypeInfo type = bind->argument_types[first_default + i];
        Variant converted;
        if (!detail::convert_argument(defaults[i], type, converted)) {
            record_error(where + "the default of '" + to_utf8(definition.args[first_default + i]) + "' is not " +
                         detail::type_text(type));
            return nullptr;
        }
        defaults[i] = std::move(converted);
    }
    bind->name = definition.name;
    bind->argument_names = definition.args;
    bind->defaults = std::move(defaults);
    MethodBind* out = bind.get();
    // by_name holds a plain pointer to the binding that methods owns, so an entry must not be
    // removed from one without the other.
    cls->by_name.emplace(name, out);
    cls->methods.push_back(std::move(bind));
    return out;
}

void ClassDB::add_property(const char* class_name, const PropertyInfo& info, const StringName& setter,
                           const StringName& getter) {
    auto& rt = runtime();
    const std::string name = to_utf8(info.name);
    const std::string set = to_utf8(setter.string()), get = to_utf8(getter.string());
    kvo::MutexLock lock(rt.classes_mutex);
    // A null class name becomes "?" because an empty one would match whichever class is being
    // registered.
    detail::ClassData* cls = registering(rt, "add_property", class_name ? class_name : "?");
    if (!cls) return;
    const std::string where = "add_property " + cls->name + "." + name + ": ";
    for (const auto& p : cls->properties)
        if (p.name == name) {
            record_error(where + "added twice");
            return;
        }
    // find_method is called with the mutex released, unlike find_class_locked, which runs under
    // it. The methods must therefore be bound before the property that names them.
    lock.unlock();
    if (get.empty() || !detail::find_method(cls, get)) {
        record_error(where + "getter '" + get + "' is not a bound method");
        return;
    }
    // An empty setter is allowed and makes the property read-only, whereas a getter is required.
    if (!set.empty() && !detail::find_method(cls, set)) {
        record_error(where + "setter '" + set + "' is not a bound method");
        return;
    }
    lock.lock();
    cls->properties.push_back(detail::PropertyData{info.type, name, set, get});
}

void ClassDB::add_signal(const char* class_name, const MethodInfo& signal) {
    auto& rt = runtime();
    const std::string name = to_utf8(signal.name);
    kvo::MutexLock lock(rt.classes_mutex);
    detail::ClassData* cls = registering(rt, "add_signal", class_name ? class_name : "?");
    if (!cls) return;
    for (const auto& s : cls->signals)
        if (s.name == name) {
            record_error("add_signal " + cls->name + "." + name + ": added twice");
            return;
        }
    cls->signals.push_back(detail::SignalData{name, signal.arguments});
}

}  // namespace godot
