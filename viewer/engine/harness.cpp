/*
 * Drives an extension from the engine's side and keeps what happens for a test to read. The shared
 * state sits in the process-wide runtime(): objects and nodes under objects_mutex, classes under
 * classes_mutex, recorded signals, warnings and errors under record_mutex. Methods take what they
 * need under a lock and release it before running extension code, and guarded() turns an exception
 * from the entry, a create hook, a bound method or _process into a recorded error. For a loaded
 * extension the order is load_extension(), initialize(), then create(), call() and frame(), and
 * finally shutdown(), which the destructor runs if the test did not.
 */
#include "engine/harness.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/runtime.hpp"

namespace kvo::engine_harness {

using godot::Object;
using godot::Variant;
using godot::detail::ClassData;
using godot::MethodBind;
using godot::detail::record_error;
using godot::detail::runtime;
using godot::detail::to_utf8;

namespace {

uint32_t abi_version() { return godot::detail::abi_version; }

// The engine's resolver: answers the interface the layer asks for.
GDExtensionInterfaceFunctionPtr resolve(const char* name) {
    // One name is answered; any other name, and null, gets null. The address is cast to the
    // generic pointer type, so the receiver has to cast it back to a function returning uint32_t
    // before calling it.
    if (name && std::strcmp(name, godot::detail::abi_version_name) == 0)
        return reinterpret_cast<GDExtensionInterfaceFunctionPtr>(&abi_version);
    return nullptr;
}

// Splits a TypeInfo, which carries the Variant type and the 32-bit mark together, into the flat
// record form. Results come through here too, with an empty name.
ArgumentInfo argument(std::string name, godot::detail::TypeInfo type) { return {std::move(name), type.type, type.int32}; }

// Copies a class into plain records that stay readable after the class is unregistered. It walks
// the live ClassData, so both callers hold classes_mutex while it runs.
ClassRecord record_of(const ClassData& c) {
    ClassRecord r;
    r.name = c.name;
    r.base = c.base;
    r.level = c.level;
    r.ref_counted = c.hooks.ref_counted;
    r.node = c.hooks.node;
    for (const auto& m : c.methods) {
        MethodRecord mr;
        mr.name = to_utf8(m->name);
        // Names and types are parallel lists: entry i of one belongs to entry i of the other.
        for (std::size_t i = 0; i < m->argument_types.size(); ++i)
            mr.arguments.push_back(argument(to_utf8(m->argument_names[i]), m->argument_types[i]));
        mr.defaults = m->defaults;
        mr.is_const = m->is_const;
        mr.has_return = m->has_return;
        mr.return_type = argument("", m->return_type);
        r.methods.push_back(std::move(mr));
    }
    for (const auto& p : c.properties) r.properties.push_back(PropertyRecord{p.type, p.name, p.setter, p.getter});
    for (const auto& s : c.signals) {
        SignalRecord sr{s.name, {}};
        // A signal argument is declared with a bare Variant type and no width, so int32 stays
        // false here.
        for (const auto& a : s.arguments) sr.arguments.push_back(ArgumentInfo{to_utf8(a.name), a.type, false});
        r.signals.push_back(std::move(sr));
    }
    return r;
}

// Empties one list of the recorders (guarded by record_mutex), taken here.
template <class T>
std::vector<T> take(std::vector<T> godot::detail::Runtime::*from) {
    // Swapping empties the list and hands it over in one locked step, so nothing recorded
    // meanwhile is lost. A caller that discards the result destroys it after the lock is gone;
    // that matters for signals, whose arguments may free objects with destructors that record
    // again.
    auto& rt = runtime();
    std::vector<T> out;
    kvo::MutexLock lock(rt.record_mutex);
    out.swap(rt.*from);
    return out;
}

// Runs user code the way the engine does: an exception becomes an error.
template <class F>
void guarded(const std::string& what, F f) {
    // Nothing thrown by f gets past this point, so one failing call does not end the test run.
    // Callers pass results out through a captured variable, which keeps its initial value when f
    // throws.
    try {
        f();
    } catch (const std::exception& e) {
        record_error(what + " raised: " + e.what());
    } catch (...) {
        record_error(what + " raised an exception");
    }
}

}  // namespace

// The pointer leads into this record's own vector, so it lasts only as long as the record does and
// methods is not changed. With two methods of one name the first bound is found.
const MethodRecord* ClassRecord::method(const std::string& method_name) const {
    for (const auto& m : methods)
        if (m.name == method_name) return &m;
    return nullptr;
}

// Claims the process-wide runtime. Check and claim happen under one lock, so of two threads
// constructing at once one succeeds and the other throws. A throw leaves the live Engine's state
// alone: nothing shared is changed before the check, and no destructor runs for an object whose
// constructor threw.
Engine::Engine() : main_thread_(std::this_thread::get_id()) {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.record_mutex);
    if (rt.active) throw std::logic_error("engine harness: another Engine is alive");
    rt.active = true;
    rt.main_thread = main_thread_;
    rt.errors.clear();
    rt.warnings.clear();
}

// The order matters: shutdown() first, while its leak errors can still be recorded, then late
// signals, then the runtime is given up, and the library last because the earlier steps may run
// its code.
Engine::~Engine() {
    shutdown();
    auto& rt = runtime();
    std::vector<Emission> dropped;
    {
        kvo::MutexLock lock(rt.record_mutex);
        dropped.swap(rt.signals);
    }
    dropped.clear();  // may free objects, whose destructors may still record
    std::vector<std::string> unclaimed;
    {
        kvo::MutexLock lock(rt.record_mutex);
        rt.active = false;
        unclaimed.swap(rt.errors);
        rt.warnings.clear();
    }
    // Nobody can take them any more; a test fixture normally has.
    for (const auto& e : unclaimed) std::fprintf(stderr, "engine harness: unclaimed error: %s\n", e.c_str());
    if (library_) {
        bool objects_alive;
        {
            kvo::MutexLock lock(rt.objects_mutex);
            // Only the answer is taken under the lock; dlclose comes after it, since unloading can
            // run the library's static destructors.
            objects_alive = !rt.objects.empty();
        }
        // Live instances still need the library's code to be destroyed.
        if (!objects_alive) dlclose(library_);
        library_ = nullptr;
    }
}

// Gate for the calls that drive the extension: on a wrong thread it records an error starting with
// what, and the caller returns its empty result without touching the object.
bool Engine::on_main_thread(const char* what) {
    if (std::this_thread::get_id() == main_thread_) return true;
    record_error(std::string(what) + ": called from a thread other than the main loop's");
    return false;
}

bool Engine::load_extension(const std::string& path, const std::string& entry_name) {
    if (!on_main_thread("load_extension")) return false;
    if (library_) {
        record_error("load_extension " + path + ": an extension is already loaded");
        return false;
    }
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load and
    // not some later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
    // afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror() also clears it and it may return null, so it is read once and kept.
        const char* why = dlerror();
        record_error("load_extension " + path + ": " + (why ? why : "cannot open"));
        return false;
    }
    void* entry = dlsym(handle, entry_name.c_str());
    if (!entry) {
        record_error("load_extension " + path + ": no entry symbol '" + entry_name + "'");
        dlclose(handle);
        return false;
    }
    // Set only when both the library and its entry were found; after a failed load library_ is
    // still null and another load can be tried.
    library_ = handle;
    entry_ = reinterpret_cast<GDExtensionInitializationFunction>(entry);
    return true;
}

void* Engine::symbol(const std::string& name) const { return library_ ? dlsym(library_, name.c_str()) : nullptr; }

bool Engine::initialize() { return initialize(&resolve); }

// Runs the entry, checks what it filled in, then brings the levels up. An attempt that failed in
// the entry can be repeated; after a success, or once shutdown() has run, further calls are
// refused.
bool Engine::initialize(GDExtensionInterfaceGetProcAddress resolver) {
    if (!on_main_thread("initialize")) return false;
    if (!entry_) {
        record_error("initialize: no extension loaded");
        return false;
    }
    if (entry_ok_ || shut_down_) {
        record_error("initialize: the extension was initialised already");
        return false;
    }
    // A repeated attempt must not see callbacks left by a failed one.
    init_ = GDExtensionInitialization{};
    GDExtensionBool ok = false;
    // Since ok starts as false, an entry that throws leaves two errors: the exception, and the
    // false result below.
    guarded("the extension's entry", [&] { ok = entry_(resolver, this, &init_); });
    if (!ok) {
        record_error("initialize: the extension's entry returned false");
        return false;
    }
    // Both pointers are called later with no further check, the second one in shutdown().
    if (!init_.initialize || !init_.deinitialize) {
        record_error("initialize: the entry left the initialisation callbacks empty");
        return false;
    }
    entry_ok_ = true;
    minimum_level_ = static_cast<int>(init_.minimum_initialization_level);
    // Every level, whatever the minimum: the extension itself picks where it registers.
    for (int level = GDEXTENSION_INITIALIZATION_CORE; level < GDEXTENSION_MAX_INITIALIZATION_LEVEL; ++level) {
        init_.initialize(init_.userdata, static_cast<GDExtensionInitializationLevel>(level));
        // Counted only after the callback has returned, so shutdown() takes down just the levels
        // that came up.
        levels_up_ = level + 1;
    }
    return true;
}

void Engine::shutdown() {
    // Makes a second call harmless, such as the destructor's after an explicit one. The flag also
    // stops initialize() from running afterwards.
    if (shut_down_) return;
    shut_down_ = true;
    auto& rt = runtime();
    take(&godot::detail::Runtime::signals);  // they may hold references

    // Everything still alive is a leak of the test or of the library.
    std::vector<std::pair<uint64_t, std::string>> alive;
    std::vector<uint64_t> nodes;
    {
        kvo::MutexLock lock(rt.objects_mutex);
        // The lists are filled under the lock and handled after it, so that no destructor runs
        // with objects_mutex held.
        for (const auto& [id, object] : rt.objects) alive.emplace_back(id, object->_get_class_name());
        for (const auto& [id, node] : rt.nodes) nodes.push_back(id);
    }
    for (const auto& [id, name] : alive)
        record_error("shutdown: " + name + " instance #" + std::to_string(id) + " still alive");
    // The engine frees the Nodes it still has, newest first.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        // Looked up again by id, because freeing one Node may have taken another on the list with
        // it.
        Object* object = godot::ObjectDB::get_instance(*it);
        if (!object) continue;
        ClassData* cls = godot::detail::class_of(object);
        guarded("freeing a Node at shutdown", [&] {
            if (cls) cls->hooks.free(object);
            else delete object;
        });
    }

    if (entry_ok_) {
        // With levels_up_ at 4 this runs 3, 2, 1, 0; with 0 it does nothing.
        for (int level = levels_up_ - 1; level >= 0; --level)
            init_.deinitialize(init_.userdata, static_cast<GDExtensionInitializationLevel>(level));
        levels_up_ = 0;
        godot::detail::release_library(init_.userdata);
    }
    // The owner passed here is the one begin_direct_registration() sets. This has to follow the
    // freeing of the Nodes, whose free hooks are reached through their class.
    godot::detail::unregister_classes(this, -1);
    // Freeing Nodes and de-initialising may have emitted more signals.
    take(&godot::detail::Runtime::signals);
}

// Makes this Engine the owner of what is registered next, at the scene level. The previous context
// goes into a single pair of members, so these calls must not nest; end_direct_registration() puts
// it back.
void Engine::begin_direct_registration() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    saved_owner_ = rt.owner;
    saved_level_ = rt.level;
    rt.owner = this;
    rt.level = godot::MODULE_INITIALIZATION_LEVEL_SCENE;
}

void Engine::end_direct_registration() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    rt.owner = saved_owner_;
    rt.level = saved_level_;
    // register_class<T>() also arrives here after an exception, which may have struck in the
    // middle of a class.
    rt.registering = nullptr;
}

void Engine::direct_registration_failed() {
    // Rethrows the exception being handled to find its type, so this may only be called from
    // inside a catch block; with none in flight, throw ends the process.
    try {
        throw;
    } catch (const std::exception& e) {
        record_error(std::string("register_class raised: ") + e.what());
    } catch (...) {
        record_error("register_class raised an exception");
    }
}

Object* Engine::object_of(const Variant& object) { return static_cast<Object*>(object); }

// Turns a Variant into a usable pointer or records why it can't. A freed object and a null one
// both convert to null; the instance id tells them apart, as it is still nonzero for a freed one.
Object* Engine::live_object(const Variant& object, const std::string& what) {
    if (object.get_type() != Variant::OBJECT) {
        record_error(what + ": not an object but " + to_utf8(Variant::get_type_name(object.get_type())));
        return nullptr;
    }
    Object* o = object;
    if (!o)
        record_error(what + (object.get_object_instance_id() ? ": the object was freed" : ": null object"));
    return o;
}

Variant Engine::create(const std::string& class_name) {
    if (!on_main_thread("create")) return Variant();
    // The hooks are copied so that the constructor runs without classes_mutex. They start out
    // empty, and an unknown class leaves hooks.create null for the check below.
    godot::detail::ClassHooks hooks{};
    {
        auto& rt = runtime();
        kvo::MutexLock lock(rt.classes_mutex);
        const ClassData* cls = godot::detail::find_class_locked(rt, class_name);
        if (cls) hooks = cls->hooks;
    }
    if (!hooks.create) {
        record_error("create: class " + class_name + " is not registered");
        return Variant();
    }
    Object* object = nullptr;
    guarded("create " + class_name, [&] { object = hooks.create(); });
    // If the create hook threw, object is still null and the caller gets NIL next to the recorded
    // error.
    return object ? Variant(object) : Variant();
}

void Engine::free(const Variant& object) {
    if (!on_main_thread("free")) return;
    Object* o = live_object(object, "free");
    if (!o) return;
    // Freeing a counted object directly would leave the other Variants that refer to it with a
    // count for something gone.
    if (o->_is_ref_counted()) {
        record_error(std::string("free: ") + o->_get_class_name() + " is RefCounted and goes with its last reference");
        return;
    }
    ClassData* cls = godot::detail::class_of(o);
    if (cls) cls->hooks.free(o);
    else delete o;
}

// Resolves the method, checks the argument count, builds a full converted argument list and only
// then calls. Any failure on the way returns NIL before the method has run.
Variant Engine::call(const Variant& object, const std::string& method, const std::vector<Variant>& args) {
    if (!on_main_thread(("call " + method).c_str())) return Variant();
    Object* o = live_object(object, "call " + method);
    if (!o) return Variant();
    const std::string where = std::string("call ") + o->_get_class_name() + "." + method;
    ClassData* cls = godot::detail::class_of(o);
    MethodBind* bind = cls ? godot::detail::find_method(cls, method) : nullptr;
    if (!bind) {
        record_error(where + ": no such method");
        return Variant();
    }
    const std::size_t arity = bind->argument_types.size();
    // Index of the first argument that may be left out. With 3 arguments and 1 default it is 2:
    // two given arguments pass, and the third takes defaults[2 - 2]; one given argument is refused
    // as "2 to 3".
    const std::size_t first_default = arity - bind->defaults.size();
    if (args.size() > arity || args.size() < first_default) {
        record_error(where + ": " + std::to_string(args.size()) + " arguments given, it takes " +
                     (first_default == arity ? std::to_string(arity)
                                             : std::to_string(first_default) + " to " + std::to_string(arity)));
        return Variant();
    }
    std::vector<Variant> full(arity);
    for (std::size_t i = 0; i < arity; ++i) {
        if (i >= args.size()) {
            full[i] = bind->defaults[i - first_default];
        } else if (!godot::detail::convert_argument(args[i], bind->argument_types[i], full[i])) {
            record_error(where + ": argument " + std::to_string(i + 1) + " ('" + to_utf8(bind->argument_names[i]) +
                         "') is " + to_utf8(Variant::get_type_name(args[i].get_type())) +
                         (args[i].get_type() == Variant::OBJECT ? " (freed)" : "") + ", not " +
                         godot::detail::type_text(bind->argument_types[i]));
            return Variant();
        }
    }
    Variant result;
    // The method gets exactly arity values, converted copies, so the caller's args stay as they
    // were.
    guarded(where, [&] { result = bind->call(o, full.data()); });
    return result;
}

Variant Engine::get(const Variant& object, const std::string& property) {
    if (!on_main_thread("get")) return Variant();
    Object* o = live_object(object, "get " + property);
    if (!o) return Variant();
    const auto* p = godot::detail::find_property(godot::detail::class_of(o), property);
    if (!p) {
        record_error(std::string("get ") + o->_get_class_name() + "." + property + ": no such property");
        return Variant();
    }
    // Going through call() gives a getter the same checks and exception handling as any bound
    // method.
    return call(object, p->getter);
}

bool Engine::set(const Variant& object, const std::string& property, const Variant& value) {
    if (!on_main_thread("set")) return false;
    Object* o = live_object(object, "set " + property);
    if (!o) return false;
    const std::string where = std::string("set ") + o->_get_class_name() + "." + property;
    const auto* p = godot::detail::find_property(godot::detail::class_of(o), property);
    if (!p) {
        record_error(where + ": no such property");
        return false;
    }
    if (p->setter.empty()) {
        record_error(where + ": the property is read-only");
        return false;
    }
    // call() has no failure result of its own, so success is judged by the error count. Any error
    // recorded while the setter runs, even one it pushes itself, makes this false.
    const std::size_t before = errors().size();
    call(object, p->setter, {value});
    return errors().size() == before;
}

void Engine::frame(double delta) {
    if (!on_main_thread("frame")) return;
    auto& rt = runtime();
    // Ids are collected instead of pointers, since any _process may free other Nodes. The fixed
    // list is also what keeps Nodes made during the frame out of it.
    std::vector<uint64_t> ids;
    {
        kvo::MutexLock lock(rt.objects_mutex);
        for (const auto& [id, node] : rt.nodes)
            if (node->is_processing()) ids.push_back(id);
    }
    for (uint64_t id : ids) {
        godot::Node* node = nullptr;
        {
            // An earlier _process of this frame may have freed it.
            kvo::MutexLock lock(rt.objects_mutex);
            const auto it = rt.nodes.find(id);
            if (it != rt.nodes.end()) node = it->second;
        }
        // Processing is asked again because an earlier _process may have switched it off.
        if (!node || !node->is_processing()) continue;
        // The lock is released by now, so _process may create and free objects. The error text is
        // built beforehand, as the Node may free itself; an exception here does not keep the later
        // Nodes from their turn.
        guarded(std::string(node->_get_class_name()) + "._process", [&] { node->_process(delta); });
    }
}

void Engine::run_frames(int count, double delta) {
    for (int i = 0; i < count; ++i) frame(delta);
}

bool Engine::run_until(const std::function<bool()>& done, double timeout_s, double delta) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_s));
    const auto pause = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(delta > 0 ? delta : 0));
    for (;;) {
        // Tested before the deadline, so the predicate runs at least once even with a timeout of
        // 0, and once more after the last frame and sleep.
        if (done()) return true;
        if (clock::now() >= end) return false;
        frame(delta);
        std::this_thread::sleep_for(pause);
    }
}

std::vector<Emission> Engine::take_signals() { return take(&godot::detail::Runtime::signals); }
std::vector<std::string> Engine::take_warnings() { return take(&godot::detail::Runtime::warnings); }
std::vector<std::string> Engine::take_errors() { return take(&godot::detail::Runtime::errors); }

// A copy that leaves the errors in place; those not claimed with take_errors() are printed when
// the Engine is destroyed.
std::vector<std::string> Engine::errors() const {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.record_mutex);
    return rt.errors;
}

std::vector<ClassRecord> Engine::classes() const {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    std::vector<ClassRecord> out;
    for (const auto& c : rt.classes) out.push_back(record_of(*c));
    return out;
}

ClassRecord Engine::class_record(const std::string& name) const {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    const ClassData* c = godot::detail::find_class_locked(rt, name);
    // Copied before the lock goes, as c points into the live class list.
    return c ? record_of(*c) : ClassRecord{};
}

}  // namespace kvo::engine_harness
