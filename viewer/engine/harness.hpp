#pragma once
// The engine's side, for tests: kvo::engine_harness::Engine loads an
// extension, initialises it level by level, creates instances, calls bound
// methods by name as a script does, runs frames, and records signals,
// warnings and errors.
//
// Only one Engine exists at a time (the class database is process-wide); its
// constructor throws std::logic_error when another one is alive. The thread
// that constructs it is the main loop's: calls through the harness and signal
// emissions from any other thread are recorded errors.
//
// Errors (errors(), take_errors()) are: load and entry failures, registration
// errors, call errors (unknown method, argument count or type, a freed or
// missing object, an exception from the method), signal errors (unregistered
// signal, wrong argument count, wrong thread), push_error texts, and
// instances still alive at shutdown. None of them throws.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace kvo::engine_harness {

// Type of an argument, result or property; int32 marks a 32-bit int.
struct ArgumentInfo {
    std::string name;
    godot::Variant::Type type = godot::Variant::NIL;
    bool int32 = false;
};

struct MethodRecord {
    std::string name;
    std::vector<ArgumentInfo> arguments;
    // Defaults of the trailing arguments, in argument order.
    std::vector<godot::Variant> defaults;
    bool is_const = false;
    bool has_return = false;
    ArgumentInfo return_type;  // empty name; NIL without a result
};

struct PropertyRecord {
    godot::Variant::Type type = godot::Variant::NIL;
    std::string name;
    std::string setter;  // empty: read-only
    std::string getter;
};

struct SignalRecord {
    std::string name;
    std::vector<ArgumentInfo> arguments;
};

struct ZMB_ENGINE_API ClassRecord {
    std::string name;
    std::string base;
    int level = 0;  // initialisation level it was registered at
    bool ref_counted = false;
    bool node = false;
    std::vector<MethodRecord> methods;  // bind order
    std::vector<PropertyRecord> properties;
    std::vector<SignalRecord> signals;

    // The method of that name, or null.
    const MethodRecord* method(const std::string& name) const;
};

struct Emission {
    uint64_t instance_id = 0;
    std::string class_name;
    std::string signal;
    std::vector<godot::Variant> args;
    std::thread::id thread;
};

class ZMB_ENGINE_API Engine {
public:
    Engine();
    // Shuts down (when not done yet) and unloads the extension unless
    // instances of it are still alive.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens an extension library (dlopen) and finds its entry (dlsym).
    // False, with the reason recorded as an error, when either is missing.
    bool load_extension(const std::string& path, const std::string& entry_name);
    // A symbol of the loaded extension (for tests that probe it), or null.
    void* symbol(const std::string& name) const;

    // Calls the entry with the harness's resolver (or `resolver` when given),
    // a library handle and a fresh initialisation record, then initialises
    // levels 0 to 3 in order whatever the minimum level. False when nothing
    // is loaded or the entry returns false (recorded as an error).
    bool initialize();
    bool initialize(GDExtensionInterfaceGetProcAddress resolver);
    // The minimum level the entry set; -1 before a successful initialize().
    int minimum_level() const { return minimum_level_; }
    // De-initialises the levels in reverse, after reporting every instance
    // still alive as an error and freeing the Nodes among them. Classes
    // registered through register_class<T>() are unregistered too.
    void shutdown();

    // Registers a class the way an entry does at the scene level, for classes
    // whose entry does not exist yet.
    template <class T>
    void register_class() {
        begin_direct_registration();
        try {
            godot::ClassDB::register_class<T>();
        } catch (...) {
            direct_registration_failed();
        }
        end_direct_registration();
    }

    // Makes an instance of a registered class. For a RefCounted class the
    // Variant holds a reference; a Node lives until free(). NIL on error.
    godot::Variant create(const std::string& class_name);
    // Frees a Node through its class's free-instance callback.
    void free(const godot::Variant& object);
    // The live object of a Variant, or null (with no error).
    static godot::Object* object_of(const godot::Variant& object);

    // Calls a bound method by name as a script does: missing trailing
    // arguments take the registered defaults, BOOL, INT and FLOAT convert
    // into each other by the engine's rules, NIL passes as a null Object.
    // Anything else is a recorded error and gives NIL.
    godot::Variant call(const godot::Variant& object, const std::string& method,
                        const std::vector<godot::Variant>& args = {});
    // Reads a property through its getter; NIL and an error when unknown.
    godot::Variant get(const godot::Variant& object, const std::string& property);
    // Writes a property through its setter; an error for a read-only one.
    bool set(const godot::Variant& object, const std::string& property, const godot::Variant& value);

    // One frame: _process(delta) on every live Node with processing on, in
    // creation order (Nodes made during the frame wait for the next one).
    void frame(double delta);
    void run_frames(int count, double delta);
    // Runs frames, sleeping delta seconds of real time between them, until
    // the predicate holds (true) or timeout_s has passed (false).
    bool run_until(const std::function<bool()>& done, double timeout_s, double delta = 1.0 / 60.0);

    std::vector<Emission> take_signals();
    std::vector<std::string> take_warnings();
    std::vector<std::string> errors() const;
    std::vector<std::string> take_errors();

    // The registered classes in registration order, with their methods in
    // bind order, properties and signals.
    std::vector<ClassRecord> classes() const;
    // One class, or an empty record (empty name) when it is not registered.
    ClassRecord class_record(const std::string& name) const;

private:
    void begin_direct_registration();
    void end_direct_registration();
    void direct_registration_failed();
    bool run_entry(GDExtensionInterfaceGetProcAddress resolver);
    bool on_main_thread(const char* what);
    godot::Object* live_object(const godot::Variant& object, const std::string& what);

    void* library_ = nullptr;
    GDExtensionInitializationFunction entry_ = nullptr;
    GDExtensionInitialization init_{};
    bool entry_ok_ = false;
    int levels_up_ = 0;  // levels initialised, counted from core
    int minimum_level_ = -1;
    bool shut_down_ = false;
    const void* saved_owner_ = nullptr;  // registration context around register_class<T>()
    int saved_level_ = -1;
    std::thread::id main_thread_;
};

}  // namespace kvo::engine_harness
