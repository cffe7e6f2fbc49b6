// A small extension for the layer's tests, loaded through the harness like
// any extension: its own entry, one RefCounted class and one Node class that
// together use every argument type, default, property and signal form.
// Built with hidden visibility; the entry and the probes below are its only
// exported names.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/engine.hpp"

using namespace godot;

namespace {

// Both tallies outlive the objects they count, so a test can read them through the probes after
// the last reference is gone. Atomic increments keep the count right whichever thread runs a
// destructor.
std::atomic<int> counters_destroyed{0};
std::atomic<int> nodes_destroyed{0};
// Unlike the two counters this is a plain string without a lock, so level callbacks, probe and
// reset must not overlap.
std::string level_log;  // "i0 i1 ... t3 ..." as the levels come and go

class SampleCounter : public RefCounted {
    GDCLASS(SampleCounter, RefCounted)

public:
    ~SampleCounter() override { ++counters_destroyed; }

    // Returns the sum of this call alone while total_ keeps running: add(1, 2) then add(3, 4)
    // returns 7 and leaves a total of 10.
    int64_t add(int64_t a, int64_t b) {
        total_ += a + b;
        return a + b;
    }
    // The narrowing happens before the body runs: the parameter holds 32 bits, so the widened
    // result shows what the caller's int became.
    int64_t narrow(int32_t v) const { return v; }
    double scale(double x, double factor) const { return x * factor; }
    bool negate(bool b) const { return !b; }
    String greet(const String& name, const String& greeting) const { return greeting + String(", ") + name; }
    // A Dictionary parameter shares its contents with the caller's, so the new key is visible
    // there after the call. The size is taken after the write; a dictionary that already has the
    // key keeps its size.
    int64_t touch(Dictionary d) {
        d["touched"] = true;
        return d.size();
    }
    void push(Array a) { a.push_back(42); }
    // A packed array arrives as a copy, the opposite of push above: the result is one more than
    // the caller's size, and the caller's array stays as it was.
    int64_t grow(PackedByteArray bytes) {
        bytes.push_back(7);
        return bytes.size();
    }
    // Squares from zero: n = 4 gives 0, 1, 4, 9, and zero or a negative n gives an empty array.
    // Keep n at or below 46341, since the square of 46341 no longer fits an int32.
    PackedInt32Array ints(int32_t n) const {
        PackedInt32Array out;
        for (int32_t i = 0; i < n; ++i) out.push_back(i * i);
        return out;
    }
    PackedFloat32Array halves(PackedFloat32Array in) const {
        for (int64_t i = 0; i < in.size(); ++i) in[i] *= 0.5f;
        return in;
    }
    PackedStringArray words(PackedStringArray in, const String& extra) const {
        in.push_back(extra);
        return in;
    }
    PackedVector3Array shifted(PackedVector3Array in, Vector3 by) const {
        for (int64_t i = 0; i < in.size(); ++i) in[i] += by;
        return in;
    }
    Quaternion turned(Quaternion q) const { return -q; }
    // The null check comes first because get_class needs an object; a null argument is answered
    // with the text "null".
    String class_of(Object* o) const { return o ? o->get_class() : String("null"); }
    bool is_counter(Object* o) const { return Object::cast_to<SampleCounter>(o) != nullptr; }
    int64_t get_total() const { return total_; }
    // Goes through utf8 because the plain String constructor reads bytes as Latin-1 and would turn
    // the two bytes of the umlaut into two characters.
    String get_label() const { return String::utf8("zähler"); }
    void ping(int64_t n) { emit_signal("pinged", n, String("pong")); }
    // Two bad emissions in a row: a name that is not declared, then "pinged" with one argument
    // where its declaration has two.
    void emit_faulty() {
        emit_signal("no_such_signal");
        emit_signal("pinged", 1);
    }
    // Emits and warns off the calling thread. The join keeps the captured this valid and means
    // both calls have finished when the method returns.
    void emit_from_thread() {
        std::thread([this] {
            emit_signal("pinged", 1, String("from a worker"));
            UtilityFunctions::push_warning("warned from a worker ", 7);
        }).join();
    }
    void warn(const String& text) { UtilityFunctions::push_warning(text); }
    // Lets a C++ exception leave a bound method. The temporary from utf8() lives until the end of
    // the expression, and runtime_error keeps its own copy of the text.
    void fail(const String& text) { throw std::runtime_error(text.utf8().get_data()); }

protected:
    // Names, defaults and signal shapes here are what callers outside C++ see. A DEFVAL fills the
    // trailing argument, so add(5) runs as add(5, 10). An empty setter name makes a property
    // read-only.
    static void _bind_methods() {
        ClassDB::bind_method(D_METHOD("add", "a", "b"), &SampleCounter::add, DEFVAL(10));
        ClassDB::bind_method(D_METHOD("narrow", "v"), &SampleCounter::narrow);
        ClassDB::bind_method(D_METHOD("scale", "x", "factor"), &SampleCounter::scale, DEFVAL(2.5));
        ClassDB::bind_method(D_METHOD("negate", "b"), &SampleCounter::negate);
        ClassDB::bind_method(D_METHOD("greet", "name", "greeting"), &SampleCounter::greet, DEFVAL("hello"));
        ClassDB::bind_method(D_METHOD("touch", "d"), &SampleCounter::touch);
        ClassDB::bind_method(D_METHOD("push", "a"), &SampleCounter::push);
        ClassDB::bind_method(D_METHOD("grow", "bytes"), &SampleCounter::grow);
        ClassDB::bind_method(D_METHOD("ints", "n"), &SampleCounter::ints);
        ClassDB::bind_method(D_METHOD("halves", "in"), &SampleCounter::halves);
        ClassDB::bind_method(D_METHOD("words", "in", "extra"), &SampleCounter::words);
        ClassDB::bind_method(D_METHOD("shifted", "in", "by"), &SampleCounter::shifted);
        ClassDB::bind_method(D_METHOD("turned", "q"), &SampleCounter::turned);
        ClassDB::bind_method(D_METHOD("class_of", "o"), &SampleCounter::class_of);
        ClassDB::bind_method(D_METHOD("is_counter", "o"), &SampleCounter::is_counter);
        ClassDB::bind_method(D_METHOD("get_total"), &SampleCounter::get_total);
        ClassDB::bind_method(D_METHOD("get_label"), &SampleCounter::get_label);
        ClassDB::bind_method(D_METHOD("ping", "n"), &SampleCounter::ping);
        ClassDB::bind_method(D_METHOD("emit_faulty"), &SampleCounter::emit_faulty);
        ClassDB::bind_method(D_METHOD("emit_from_thread"), &SampleCounter::emit_from_thread);
        ClassDB::bind_method(D_METHOD("warn", "text"), &SampleCounter::warn);
        ClassDB::bind_method(D_METHOD("fail", "text"), &SampleCounter::fail);
        ADD_PROPERTY(PropertyInfo(Variant::INT, "total"), "", "get_total");
        ADD_PROPERTY(PropertyInfo(Variant::STRING, "label"), "", "get_label");
        ADD_SIGNAL(MethodInfo("pinged", PropertyInfo(Variant::INT, "count"), PropertyInfo(Variant::STRING, "text")));
        ADD_SIGNAL(MethodInfo("reset"));
    }

private:
    int64_t total_ = 0;
};

class SampleNode : public Node {
    GDCLASS(SampleNode, Node)

public:
    // Emits before the count goes up, and while frames_ is still alive, so a listener to "gone"
    // gets the final frame count.
    ~SampleNode() override {
        emit_signal("gone", frames_);
        ++nodes_destroyed;
    }
    // Counts first, so the first "ticked" carries 1 and the signal agrees with get_frames.
    void _process(double delta) override {
        ++frames_;
        emit_signal("ticked", delta, frames_);
    }
    // Start and stop only switch processing; frames_ is not cleared, so a restarted node counts on
    // from where it stopped.
    void start() { set_process(true); }
    void stop() { set_process(false); }
    int64_t get_frames() const { return frames_; }

protected:
    static void _bind_methods() {
        ClassDB::bind_method(D_METHOD("start"), &SampleNode::start);
        ClassDB::bind_method(D_METHOD("stop"), &SampleNode::stop);
        ClassDB::bind_method(D_METHOD("get_frames"), &SampleNode::get_frames);
        ADD_PROPERTY(PropertyInfo(Variant::INT, "frames"), "", "get_frames");
        ADD_SIGNAL(MethodInfo("ticked", PropertyInfo(Variant::FLOAT, "delta"), PropertyInfo(Variant::INT, "frames")));
        ADD_SIGNAL(MethodInfo("gone", PropertyInfo(Variant::INT, "frames")));
    }

private:
    int64_t frames_ = 0;
};

// Logs before the level check so that every level the host calls is recorded, while the classes
// are registered at the scene level alone.
void initialize_sample(ModuleInitializationLevel level) {
    level_log += "i" + std::to_string(level) + " ";
    if (level != MODULE_INITIALIZATION_LEVEL_SCENE) return;
    ClassDB::register_class<SampleCounter>();
    ClassDB::register_class<SampleNode>();
}

void uninitialize_sample(ModuleInitializationLevel level) { level_log += "t" + std::to_string(level) + " "; }

}  // namespace

extern "C" {

// Callbacks and minimum level must be set before init(), which hands them to the host and reports
// success. C linkage keeps the symbol name plain so that it can be looked up by name.
GDE_EXPORT GDExtensionBool sample_extension_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                 GDExtensionClassLibraryPtr library,
                                                 GDExtensionInitialization* initialization) {
    GDExtensionBinding::InitObject init_obj(get_proc_address, library, initialization);
    init_obj.register_initializer(initialize_sample);
    init_obj.register_terminator(uninitialize_sample);
    init_obj.set_minimum_library_initialization_level(MODULE_INITIALIZATION_LEVEL_SCENE);
    return init_obj.init();
}

// Probes for the tests: destructor counts and the level log, and a reset.
GDE_EXPORT int sample_counters_destroyed() { return counters_destroyed.load(); }
GDE_EXPORT int sample_nodes_destroyed() { return nodes_destroyed.load(); }
// The pointer leads into level_log itself: copy the text before another level is logged or
// sample_reset is called.
GDE_EXPORT const char* sample_level_log() { return level_log.c_str(); }
// Objects still alive at a reset are counted when they die later, so release them first to start
// from a true zero.
GDE_EXPORT void sample_reset() {
    counters_destroyed = 0;
    nodes_destroyed = 0;
    level_log.clear();
}
}
