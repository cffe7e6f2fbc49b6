/*
 * Holds the process-wide runtime state and the lookups over its class list. Methods, signals and
 * properties are found by one shared walk that starts at a class and follows base names through
 * the list under classes_mutex. A registration scope sets the current owner and level, which
 * unregistering later matches against each class to decide what to remove.
 */
#include "engine/runtime.hpp"

#include <cstdio>

namespace godot::detail {

Runtime& runtime() {
    static Runtime* r = new Runtime();
    return *r;
}

void record_error(std::string text) {
    Runtime& rt = runtime();
    {
        kvo::MutexLock lock(rt.record_mutex);
        if (rt.active) {
            rt.errors.push_back(std::move(text));
            return;
        }
    }
    // Reached only when no engine is active, so text has not been moved from. The lock is already
    // released, which keeps slow output from blocking other recorders.
    std::fprintf(stderr, "ERROR: %s\n", text.c_str());
}

ClassData* find_class_locked(Runtime& rt, const std::string& name) {
    for (auto& c : rt.classes)
        if (c->name == name) return c.get();
    return nullptr;
}

ClassData* class_of(const Object* object) {
    if (!object) return nullptr;
    Runtime& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    return find_class_locked(rt, object->_get_class_name());
}

namespace {
// Walks a class and its registered bases.
template <class F>
auto walk(ClassData* cls, F f) -> decltype(f(cls)) {
    Runtime& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    // Bases are linked by name, so a cycle is possible; the guard ends the walk after 256 classes.
    // An unregistered base makes cls null and ends it too.
    for (int guard = 0; cls && guard < 256; ++guard) {
        // f runs with classes_mutex held and must not take it again. The nearest class wins, so a
        // derived entry hides a base entry of the same name.
        if (auto found = f(cls)) return found;
        cls = find_class_locked(rt, cls->base);
    }
    return nullptr;
}
}  // namespace

MethodBind* find_method(ClassData* cls, const std::string& name) {
    return walk(cls, [&](ClassData* c) -> MethodBind* {
        const auto it = c->by_name.find(name);
        return it == c->by_name.end() ? nullptr : it->second;
    });
}

const SignalData* find_signal(ClassData* cls, const std::string& name) {
    return walk(cls, [&](ClassData* c) -> const SignalData* {
        // The result points into the class's own vector, so it holds only while the class stays
        // registered and that vector is not changed.
        for (const auto& s : c->signals)
            if (s.name == name) return &s;
        return nullptr;
    });
}

const PropertyData* find_property(ClassData* cls, const std::string& name) {
    return walk(cls, [&](ClassData* c) -> const PropertyData* {
        for (const auto& p : c->properties)
            if (p.name == name) return &p;
        return nullptr;
    });
}

RegistrationScope::RegistrationScope(const void* owner, int level) {
    Runtime& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    // The previous context is saved so that scopes can nest.
    saved_owner = rt.owner;
    saved_level = rt.level;
    rt.owner = owner;
    rt.level = level;
}

RegistrationScope::~RegistrationScope() {
    Runtime& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    rt.owner = saved_owner;
    rt.level = saved_level;
    rt.registering = nullptr;
}

void release_library(const void* record) {
    Runtime& rt = runtime();
    // Declared before the lock, so it is destroyed after it: the record is freed once the mutex is
    // released.
    std::unique_ptr<LibraryRecord> gone;
    kvo::MutexLock lock(rt.classes_mutex);
    for (auto it = rt.libraries.begin(); it != rt.libraries.end(); ++it)
        if (it->get() == record) {
            gone = std::move(*it);
            rt.libraries.erase(it);
            break;
        }
}

void unregister_classes(const void* owner, int level) {
    Runtime& rt = runtime();
    std::vector<std::unique_ptr<ClassData>> gone;
    {
        kvo::MutexLock lock(rt.classes_mutex);
        for (auto it = rt.classes.end(); it != rt.classes.begin();) {
            --it;
            if ((*it)->owner == owner && (level < 0 || (*it)->level == level)) {
                gone.push_back(std::move(*it));
                // erase returns the element after the removed one, and the next --it steps back to
                // the one before it, so none is skipped.
                it = rt.classes.erase(it);
            }
        }
    }
    // Method binds are freed outside the lock (their destructors live in the extension).
    gone.clear();
}

std::string to_utf8(const String& s) { return s.utf8().str(); }

}  // namespace godot::detail
