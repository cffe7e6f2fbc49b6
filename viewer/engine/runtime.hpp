#pragma once
// Process-wide state of the layer, for its own sources and the harness only
// (extensions never include this): live objects, the class database with
// the registration context, the loaded entries, and the recorders.
//
// Locks: objects_mutex and classes_mutex are never held together;
// record_mutex is innermost (errors are recorded under either). No user code
// (constructors, bound methods, callbacks) runs under any of them. The class
// list changes only on the main loop's thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.hpp"
#include "engine/harness.hpp"
#include "util/mutex.hpp"

namespace godot::detail {

struct PropertyData {
    Variant::Type type = Variant::NIL;
    std::string name, setter, getter;
};

struct SignalData {
    std::string name;
    std::vector<PropertyInfo> arguments;
};

struct ClassData {
    ClassHooks hooks{};
    std::string name, base;
    const void* owner = nullptr;  // the entry's record, or the harness for direct registration
    int level = 0;
    std::vector<std::unique_ptr<MethodBind>> methods;
    std::unordered_map<std::string, MethodBind*> by_name;
    std::vector<PropertyData> properties;
    std::vector<SignalData> signals;
};

struct LibraryRecord {
    GDExtensionInterfaceGetProcAddress get_proc_address = nullptr;
    GDExtensionClassLibraryPtr library = nullptr;
    GDExtensionInitialization* initialization = nullptr;
    GDExtensionBinding::Callback initializer = nullptr;
    GDExtensionBinding::Callback terminator = nullptr;
    ModuleInitializationLevel minimum = MODULE_INITIALIZATION_LEVEL_CORE;
};

// The interface functions an entry resolves through get_proc_address; the
// harness's resolver answers them.
inline constexpr const char* abi_version_name = "zmb_engine_abi_version";
inline constexpr uint32_t abi_version = 1;

struct Runtime {
    kvo::Mutex objects_mutex;
    std::map<uint64_t, Object*> objects GUARDED_BY(objects_mutex);  // by id, which is creation order
    std::map<uint64_t, Node*> nodes GUARDED_BY(objects_mutex);
    std::atomic<uint64_t> next_id{1};

    kvo::Mutex classes_mutex;
    std::vector<std::unique_ptr<ClassData>> classes GUARDED_BY(classes_mutex);  // registration order
    ClassData* registering GUARDED_BY(classes_mutex) = nullptr;
    const void* owner GUARDED_BY(classes_mutex) = nullptr;  // registration context: set while a level initialises
    int level GUARDED_BY(classes_mutex) = -1;
    std::vector<std::unique_ptr<LibraryRecord>> libraries GUARDED_BY(classes_mutex);

    kvo::Mutex record_mutex;
    bool active GUARDED_BY(record_mutex) = false;  // an Engine exists
    std::thread::id main_thread GUARDED_BY(record_mutex);
    std::vector<kvo::engine_harness::Emission> signals GUARDED_BY(record_mutex);
    std::vector<std::string> warnings GUARDED_BY(record_mutex);
    std::vector<std::string> errors GUARDED_BY(record_mutex);
};

// Never destroyed, so objects that outlive static destruction still find it.
Runtime& runtime();

// Records an engine error (printed to standard error while no Engine exists).
void record_error(std::string text);

// The class of that name; call with classes_mutex held.
ClassData* find_class_locked(Runtime& rt, const std::string& name) REQUIRES(rt.classes_mutex);
// The class of an object, walking from its own class; null when unregistered.
ClassData* class_of(const Object* object);
// The named method or signal in the class or its registered bases.
MethodBind* find_method(ClassData* cls, const std::string& name);
const SignalData* find_signal(ClassData* cls, const std::string& name);
const PropertyData* find_property(ClassData* cls, const std::string& name);

// Sets the registration context (whose classes, at which level) for its
// lifetime, and ends any registration a throwing callback left open.
struct RegistrationScope {
    RegistrationScope(const void* owner, int level);
    ~RegistrationScope();
    RegistrationScope(const RegistrationScope&) = delete;
    RegistrationScope& operator=(const RegistrationScope&) = delete;
    const void* saved_owner;
    int saved_level;
};

// Forgets an entry's record once its levels are de-initialised.
void release_library(const void* record);

// Removes the classes an owner registered (at one level, or at any level
// when level < 0), newest first.
void unregister_classes(const void* owner, int level);

// A value converted to an argument's type the way calls convert: the same
// type as it is, BOOL, INT and FLOAT into each other by the conversion
// rules, NIL to a null Object. False for anything else, and for an object
// that was freed.
bool convert_argument(const Variant& value, TypeInfo type, Variant& out);

// "int", "int (32-bit)", "String", ...
std::string type_text(TypeInfo type);

std::string to_utf8(const String& s);

// Number texts shared by the text form and the JSON writer.
std::string int_text(int64_t value);
// A finite double: 15 significant digits, or the shortest exact text with
// full_precision; ".0" appended when there is no '.' and no exponent.
std::string float_text(double value, bool full_precision);
// The same into buf (at least float_chars_size bytes); returns the length.
inline constexpr std::size_t float_chars_size = 40;
std::size_t float_chars(char* buf, double value, bool full_precision);

}  // namespace godot::detail
