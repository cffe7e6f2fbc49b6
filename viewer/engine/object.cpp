/*
 * Keeps the id-to-object tables in step with object lifetimes and records emitted signals.
 * Construction enters an object under a fresh id and destruction removes it, both under the mutex
 * that lookups by id also take. An emission is checked for thread, signal name and argument count,
 * then stored in the shared record with its arguments.
 */
#include "engine/runtime.hpp"

namespace godot {

using detail::runtime;

Object::Object() {
    auto& rt = runtime();
    instance_id_ = rt.next_id.fetch_add(1, std::memory_order_relaxed);
    kvo::MutexLock lock(rt.objects_mutex);
    rt.objects.emplace(instance_id_, this);
}

Object::~Object() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.objects_mutex);
    rt.objects.erase(instance_id_);
}

// The mutex covers only the lookup, so the returned pointer is good only while something else
// keeps the object alive.
Object* ObjectDB::get_instance(uint64_t id) {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.objects_mutex);
    const auto it = rt.objects.find(id);
    return it == rt.objects.end() ? nullptr : it->second;
}

void Object::emit_signal_list(const StringName& signal, const Variant* args, std::size_t count) {
    auto& rt = runtime();
    std::thread::id main_thread;
    {
        // This lock ends with its block because record_error below takes the same mutex.
        kvo::MutexLock lock(rt.record_mutex);
        if (!rt.active) return;  // nobody plays the engine: nothing listens
        main_thread = rt.main_thread;
    }
    const std::string cls = _get_class_name();
    const std::string name = detail::to_utf8(signal.string());
    if (std::this_thread::get_id() != main_thread) {
        detail::record_error("signal " + cls + "." + name + ": emitted from a thread other than the main loop's");
        return;
    }
    const detail::SignalData* s = detail::find_signal(detail::class_of(this), name);
    if (!s) {
        detail::record_error("signal " + cls + "." + name + ": not a signal of the class");
        return;
    }
    if (s->arguments.size() != count) {
        detail::record_error("signal " + cls + "." + name + ": takes " + std::to_string(s->arguments.size()) +
                             " arguments, emitted with " + std::to_string(count));
        return;
    }
    // Built before locking, so the argument copies are made outside record_mutex.
    kvo::engine_harness::Emission e{instance_id_, cls, name, std::vector<Variant>(args, args + count),
                                    std::this_thread::get_id()};
    kvo::MutexLock lock(rt.record_mutex);
    rt.signals.push_back(std::move(e));
}

Node::Node() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.objects_mutex);
    rt.nodes.emplace(get_instance_id(), this);
}

Node::~Node() {
    auto& rt = runtime();
    kvo::MutexLock lock(rt.objects_mutex);
    // Runs before the Object destructor, so the id leaves nodes first and objects second.
    rt.nodes.erase(get_instance_id());
}

void Node::_process(double) {}

}  // namespace godot
