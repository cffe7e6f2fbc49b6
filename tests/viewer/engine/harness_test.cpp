// The harness driving the sample extension as an engine would: loading and
// levels, introspection, calls by name, frames, signals, lifetime.
#include <gtest/gtest-spi.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "viewer/engine/engine_fixture.hpp"

namespace {

using godot::Array;
using godot::Dictionary;
using godot::Node;
using godot::Object;
using godot::PackedByteArray;
using godot::PackedFloat32Array;
using godot::PackedInt32Array;
using godot::PackedStringArray;
using godot::PackedVector3Array;
using godot::Quaternion;
using godot::RefCounted;
using godot::String;
using godot::Variant;
using godot::Vector3;
using kvo::engine_harness::Engine;
using kvo::engine_harness::MethodRecord;

// ZW_ENGINE_SAMPLE is a macro that the build must define as the path of the built sample library.
// Without it this file does not compile.
constexpr const char* sample_path = ZW_ENGINE_SAMPLE;
constexpr const char* sample_entry = "sample_extension_init";

// Gives each test a freshly reset and initialised sample extension. The destruction counts and the
// level log live inside the loaded library, so the helpers below fetch them through exported C
// symbols instead of linking to the sample.
class EngineSampleTest : public zwtest::EngineTest {
protected:
    // The order matters. The library has to be loaded before probe() can resolve a symbol in it,
    // and the reset has to come before initialize(), or the level log would not begin with this
    // test's own "i0". A failed ASSERT here makes gtest skip the test body, so the tests can rely
    // on an initialised engine.
    void SetUp() override {
        ASSERT_TRUE(engine.load_extension(sample_path, sample_entry));
        probe<void (*)()>("sample_reset")();
        ASSERT_TRUE(engine.initialize());
    }

    // F has to be the exact function pointer type of the exported symbol, because the cast is
    // unchecked and a mismatch would compile. A missing symbol is a non-fatal failure and the null
    // pointer is still returned, so a helper that calls the result at once would crash after the
    // failure is noted.
    template <class F>
    F probe(const char* name) {
        auto f = reinterpret_cast<F>(engine.symbol(name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    // The count grows through a whole test, so a test with several cases has to compare it before
    // and after each one.
    int counters_destroyed() { return probe<int (*)()>("sample_counters_destroyed")(); }
    int nodes_destroyed() { return probe<int (*)()>("sample_nodes_destroyed")(); }
    // Copies the C string into a std::string, so EXPECT_EQ compares text and not pointers.
    std::string level_log() { return probe<const char* (*)()>("sample_level_log")(); }
};

// The harness before any extension is initialised.
class EngineHarnessTest : public zwtest::EngineTest {};

// "add(a: int, b: int = 10) -> int": a method as introspection gives it.
std::string signature(const MethodRecord& m) {
    // A 32-bit integer has the same Variant type as a 64-bit one, so the int32 flag adds the "32".
    // That is how narrow's parameter reads "int32" while add's read "int".
    auto type = [](const kvo::engine_harness::ArgumentInfo& a) {
        return Variant::get_type_name(a.type).utf8().str() + (a.int32 ? "32" : "");
    };
    std::string s = m.name + "(";
    // Defaults belong to the last arguments. For add(a, b = 10) there are 2 arguments and 1
    // default, so first_default is 1 and b takes defaults[0]. The subtraction is unsigned and
    // relies on there being no more defaults than arguments.
    const std::size_t first_default = m.arguments.size() - m.defaults.size();
    for (std::size_t i = 0; i < m.arguments.size(); ++i) {
        if (i) s += ", ";
        s += m.arguments[i].name + ": " + type(m.arguments[i]);
        if (i >= first_default) {
            const Variant& d = m.defaults[i - first_default];
            const std::string text = d.stringify().utf8().str();
            // String defaults are quoted, so greet's shows as "hello" in quotes while scale's
            // shows as a bare 2.5.
            s += " = " + (d.get_type() == Variant::STRING ? "\"" + text + "\"" : text);
        }
    }
    s += ")";
    if (m.is_const) s += " const";
    // The void case is decided by has_return, so return_type is not looked at for a method that
    // returns nothing.
    return s + " -> " + (m.has_return ? type(m.return_type) : std::string("void"));
}

// The log holds one entry per level: "i" when it is entered and "t" when it is left. Leaving has
// to run from 3 down to 0, the mirror image of entering.
TEST_F(EngineSampleTest, LevelsRegisterAtSceneAndUnwindInReverse) {
    // Level 2 is GDExtension's scene level, the one at which both sample classes are expected to
    // be registered further down.
    EXPECT_EQ(engine.minimum_level(), 2);
    EXPECT_EQ(level_log(), "i0 i1 i2 i3 ");
    const auto classes = engine.classes();
    // The size is asserted, not merely expected, because the lines below index into the list and
    // would read past its end if a class were missing.
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "SampleCounter");
    EXPECT_EQ(classes[0].base, "RefCounted");
    EXPECT_TRUE(classes[0].ref_counted);
    EXPECT_EQ(classes[1].name, "SampleNode");
    EXPECT_EQ(classes[1].base, "Node");
    EXPECT_TRUE(classes[1].node);
    for (const auto& c : classes) EXPECT_EQ(c.level, 2) << c.name;

    // Shut down inside the body so that the result can be examined. The library has to stay loaded
    // afterwards, since level_log() still looks up and calls a symbol in it.
    engine.shutdown();
    EXPECT_EQ(level_log(), "i0 i1 i2 i3 t3 t2 t1 t0 ");
    EXPECT_TRUE(engine.classes().empty());
}

// The two kinds of object have different owners. A Node belongs to the engine, which destroys it
// at shutdown, while a RefCounted lives as long as somebody holds a reference, here the Variant.
// Both are reported as left over, but only the Node is gone after shutdown().
TEST_F(EngineSampleTest, InstancesLeftAliveAreReportedAtShutdown) {
    Variant counter = engine.create("SampleCounter");
    Variant node = engine.create("SampleNode");
    engine.shutdown();
    EXPECT_TRUE(took_errors({"SampleCounter instance", "SampleNode instance"}));
    EXPECT_EQ(nodes_destroyed(), 1);  // the engine frees the Nodes it still has
    EXPECT_EQ(counters_destroyed(), 0);
    // Dropping the last reference after shutdown still has to run the sample's destructor, so the
    // extension's code must remain callable at this point.
    counter = Variant();
    EXPECT_EQ(counters_destroyed(), 1);
    // The Variant outlives its Node. Asking for the object gives null and not a dangling pointer.
    EXPECT_EQ(Engine::object_of(node), nullptr);
}

TEST_F(EngineHarnessTest, EntryRefusesAResolverThatAnswersNothing) {
    ASSERT_TRUE(engine.load_extension(sample_path, sample_entry));
    // A lambda without captures converts to the plain function pointer the interface wants. It
    // stands for an engine that knows none of the functions asked for.
    const GDExtensionInterfaceGetProcAddress silent = [](const char*) -> GDExtensionInterfaceFunctionPtr {
        return nullptr;
    };
    // Two cases: a resolver that returns null for every name, and no resolver at all. The library
    // is loaded once and initialised twice, so the first refusal must not spoil the second
    // attempt.
    for (GDExtensionInterfaceGetProcAddress resolver : {silent, GDExtensionInterfaceGetProcAddress{nullptr}}) {
        EXPECT_FALSE(engine.initialize(resolver));
        EXPECT_TRUE(took_error("the extension's entry returned false"));
        EXPECT_TRUE(engine.classes().empty());
        // A refused entry leaves no trace: the level reads -1, not the 2 that a successful start
        // gives.
        EXPECT_EQ(engine.minimum_level(), -1);
    }
}

// The steps build on each other. The first load fails on the file and the second on the symbol,
// although that file exists. Neither may leave a half-loaded extension behind, which is why
// initialize() then has to complain that nothing is loaded.
TEST_F(EngineHarnessTest, LoadingFailuresAreClearErrors) {
    EXPECT_FALSE(engine.load_extension("/nonexistent/libnothing.so", sample_entry));
    EXPECT_TRUE(took_error("/nonexistent/libnothing.so"));
    EXPECT_FALSE(engine.load_extension(sample_path, "no_such_entry"));
    EXPECT_TRUE(took_error("no entry symbol 'no_such_entry'"));
    EXPECT_FALSE(engine.initialize());
    EXPECT_TRUE(took_error("no extension loaded"));
}

TEST_F(EngineHarnessTest, FixtureFailsATestThatLeavesErrors) {
    // This gtest macro catches failures raised inside the block and passes only if there was
    // exactly one, non-fatal, whose message contains the given text. The expected failure
    // therefore does not fail this test itself.
    EXPECT_NONFATAL_FAILURE(
        {
            engine.create("NoSuchClass");
            fail_on_errors();
        },
        "engine error: create: class NoSuchClass is not registered");
    // fail_on_errors() has to empty the list as it reports, otherwise the same error would be
    // counted again by a later check.
    EXPECT_TRUE(engine.errors().empty());
}

TEST_F(EngineSampleTest, IntrospectionGivesMethodsPropertiesAndSignals) {
    const auto counter = engine.class_record("SampleCounter");
    // The list is compared by index, so it follows the order in which the sample binds its
    // methods. A method added to the sample needs its line at the same position here.
    const std::vector<std::string> methods = {
        "add(a: int, b: int = 10) -> int",
        "narrow(v: int32) const -> int",
        "scale(x: float, factor: float = 2.5) const -> float",
        "negate(b: bool) const -> bool",
        "greet(name: String, greeting: String = \"hello\") const -> String",
        "touch(d: Dictionary) -> int",
        "push(a: Array) -> void",
        "grow(bytes: PackedByteArray) -> int",
        "ints(n: int32) const -> PackedInt32Array",
        "halves(in: PackedFloat32Array) const -> PackedFloat32Array",
        "words(in: PackedStringArray, extra: String) const -> PackedStringArray",
        "shifted(in: PackedVector3Array, by: Vector3) const -> PackedVector3Array",
        "turned(q: Quaternion) const -> Quaternion",
        "class_of(o: Object) const -> String",
        "is_counter(o: Object) const -> bool",
        "get_total() const -> int",
        "get_label() const -> String",
        "ping(n: int) -> void",
        "emit_faulty() -> void",
        "emit_from_thread() -> void",
        "warn(text: String) -> void",
        "fail(text: String) -> void",
    };
    // Equal sizes are required first because the loop indexes both lists with one counter.
    ASSERT_EQ(counter.methods.size(), methods.size());
    for (std::size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(signature(counter.methods[i]), methods[i]);

    ASSERT_EQ(counter.properties.size(), 2u);
    EXPECT_EQ(counter.properties[0].type, Variant::INT);
    EXPECT_EQ(counter.properties[0].name, "total");
    // An empty setter is how a read-only property shows up. Setting "total" is refused for that
    // reason in PropertiesReadThroughTheirGetters.
    EXPECT_EQ(counter.properties[0].setter, "");
    EXPECT_EQ(counter.properties[0].getter, "get_total");
    EXPECT_EQ(counter.properties[1].type, Variant::STRING);
    EXPECT_EQ(counter.properties[1].getter, "get_label");

    ASSERT_EQ(counter.signals.size(), 2u);
    EXPECT_EQ(counter.signals[0].name, "pinged");
    ASSERT_EQ(counter.signals[0].arguments.size(), 2u);
    EXPECT_EQ(counter.signals[0].arguments[0].name, "count");
    EXPECT_EQ(counter.signals[0].arguments[0].type, Variant::INT);
    EXPECT_EQ(counter.signals[0].arguments[1].name, "text");
    EXPECT_EQ(counter.signals[0].arguments[1].type, Variant::STRING);
    EXPECT_EQ(counter.signals[1].name, "reset");
    EXPECT_TRUE(counter.signals[1].arguments.empty());

    const auto node = engine.class_record("SampleNode");
    ASSERT_EQ(node.methods.size(), 3u);
    EXPECT_EQ(signature(node.methods[0]), "start() -> void");
    EXPECT_EQ(signature(node.methods[2]), "get_frames() const -> int");
    ASSERT_EQ(node.signals.size(), 2u);
    EXPECT_EQ(node.signals[0].name, "ticked");
    EXPECT_EQ(node.signals[0].arguments[0].type, Variant::FLOAT);
    EXPECT_EQ(node.signals[1].name, "gone");
    // An unknown class gives a record with an empty name, so callers can test the name to see
    // whether the class was found.
    EXPECT_EQ(engine.class_record("Nothing").name, "");
}

TEST_F(EngineSampleTest, CallsFillDefaultsAndConvertLikeAScript) {
    Variant counter = engine.create("SampleCounter");
    Variant other = engine.create("SampleCounter");
    Variant node = engine.create("SampleNode");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* method;
        std::vector<Variant> args;
        Variant want;
    };
    // Arguments are converted before the call. true counts as 1 and 2.9 is cut to 2, so add gives
    // 3; NaN becomes 0 as an int, giving 0 + 1 = 1, and false as a bool, so negate gives true. A
    // 32-bit parameter keeps the low 32 bits: 5000000000 - 4294967296 = 705032704, and 2147483648
    // wraps to -2147483648. With its default factor, scale(3) is 3 * 2.5 = 7.5.
    const Case cases[] = {
        {"add", {5}, 15},
        {"add", {5, 1}, 6},
        {"add", {true, 2.9}, 3},
        {"add", {nan, 1}, 1},
        {"narrow", {int64_t{5000000000}}, 705032704},
        {"narrow", {int64_t{2147483648}}, -2147483648LL},
        {"narrow", {int64_t{-1}}, -1},
        {"narrow", {2.9}, 2},
        {"scale", {3}, 7.5},
        {"scale", {3, 2}, 6.0},
        {"scale", {true, false}, 0.0},
        {"negate", {0}, true},
        {"negate", {2.5}, false},
        {"negate", {nan}, true},
        {"greet", {"Ann"}, "hello, Ann"},
        {"greet", {"Ann", "hi"}, "hi, Ann"},
        {"class_of", {Variant()}, "null"},
        {"class_of", {other}, "SampleCounter"},
        {"class_of", {node}, "SampleNode"},
        {"is_counter", {other}, true},
        {"is_counter", {node}, false},
        {"ints", {3}, PackedInt32Array{0, 1, 4}},
        {"halves", {PackedFloat32Array{1.0f, 3.0f}}, PackedFloat32Array{0.5f, 1.5f}},
        {"words", {PackedStringArray{"a"}, "b"}, PackedStringArray{"a", "b"}},
        {"shifted", {PackedVector3Array{Vector3(1, 2, 3)}, Vector3(1, 1, 1)}, PackedVector3Array{Vector3(2, 3, 4)}},
        {"turned", {Quaternion()}, Quaternion(0, 0, 0, -1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const Variant got = engine.call(counter, c.method, c.args);
        // The value is printed through stringify() so that a failing case shows readable text next
        // to the method named by the trace.
        EXPECT_EQ(got, c.want) << got.stringify().utf8().get_data();
    }
    // Nodes are not reference counted, so this one has to be freed by hand or shutdown would
    // report it as left over. The counters go with their Variants.
    engine.free(node);
}

TEST_F(EngineSampleTest, BadCallsAreRecordedErrorsAndGiveNil) {
    Variant counter = engine.create("SampleCounter");
    struct Case {
        Variant object;
        const char* method;
        std::vector<Variant> args;
        const char* error;
    };
    // Some entries give just the telling part of the message, so the text need not be complete.
    // Unlike numbers and bools, which convert into one another, the string "5" is not read as an
    // int and a plain Array is not accepted for a packed one. The "fail" case covers an exception
    // raised in the method: it must become an error and not escape from call().
    const Case cases[] = {
        {counter, "add", {}, "SampleCounter.add: 0 arguments given, it takes 1 to 2"},
        {counter, "add", {1, 2, 3}, "3 arguments given, it takes 1 to 2"},
        {counter, "negate", {}, "0 arguments given, it takes 1"},
        {counter, "no_such_method", {}, "SampleCounter.no_such_method: no such method"},
        {counter, "add", {"5"}, "argument 1 ('a') is String, not int"},
        {counter, "touch", {Array()}, "argument 1 ('d') is Array, not Dictionary"},
        {counter, "greet", {Variant()}, "is Nil, not String"},
        {counter, "narrow", {Vector3()}, "is Vector3, not int (32-bit)"},
        {counter, "class_of", {5}, "is int, not Object"},
        {counter, "halves", {zwtest::array({1.0})}, "is Array, not PackedFloat32Array"},
        {counter, "fail", {"boom"}, "SampleCounter.fail raised: boom"},
        {Variant(5), "add", {1}, "call add: not an object but int"},
        {Variant(static_cast<Object*>(nullptr)), "add", {1}, "call add: null object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Both halves are checked, since Nil by itself would not tell the caller what went wrong.
        EXPECT_EQ(engine.call(c.object, c.method, c.args), Variant());
        EXPECT_TRUE(took_error(c.error));
    }
}

TEST_F(EngineSampleTest, FreedNodeIsDetectedByItsId) {
    Variant counter = engine.create("SampleCounter");
    Variant node = engine.create("SampleNode");
    // Read while the node is alive, to be compared later with what the stale Variant and the
    // recorded signal report.
    const uint64_t id = node.get_object_instance_id();
    engine.free(node);
    EXPECT_EQ(nodes_destroyed(), 1);
    EXPECT_EQ(Engine::object_of(node), nullptr);
    // The Variant keeps the id after the object is gone. It no longer resolves to an object and
    // counts as false, which lets the calls below be refused without touching freed memory.
    EXPECT_EQ(node.get_object_instance_id(), id);
    EXPECT_FALSE(node.booleanize());

    EXPECT_EQ(engine.call(node, "start"), Variant());
    EXPECT_TRUE(took_error("call start: the object was freed"));
    // Freeing a second time has to be an error and must not run the destructor again.
    engine.free(node);
    EXPECT_TRUE(took_error("free: the object was freed"));
    // A stale object is refused as an argument as well as a call target, so the method never
    // receives it.
    EXPECT_EQ(engine.call(counter, "class_of", {node}), Variant());
    EXPECT_TRUE(took_error("is Object (freed), not Object"));
    // Lifetime of a RefCounted is decided by its references, so an explicit free is rejected.
    engine.free(counter);
    EXPECT_TRUE(took_error("SampleCounter is RefCounted"));

    const auto signals = engine.take_signals();
    // Exactly one signal also proves that the refused "start" and the second free emitted nothing.
    ASSERT_EQ(signals.size(), 1u);  // emitted by the destructor
    EXPECT_EQ(signals[0].signal, "gone");
    EXPECT_EQ(signals[0].instance_id, id);
}

TEST_F(EngineSampleTest, FrameProcessesLiveNodesWithProcessingOnInCreationOrder) {
    Variant a = engine.create("SampleNode");
    Variant b = engine.create("SampleNode");
    Variant c = engine.create("SampleNode");
    Variant counter = engine.create("SampleCounter");
    // Started in the order c, a on purpose: the ticks must still arrive as a, c, by creation and
    // not by starting order. b is never started and the counter is no Node, so neither may produce
    // a tick.
    engine.call(c, "start");
    engine.call(a, "start");

    engine.frame(0.5);
    auto signals = engine.take_signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].instance_id, a.get_object_instance_id());
    EXPECT_EQ(signals[1].instance_id, c.get_object_instance_id());
    for (const auto& s : signals) {
        EXPECT_EQ(s.class_name, "SampleNode");
        EXPECT_EQ(s.signal, "ticked");
        // The first argument is the delta handed to frame(), the second the node's own frame
        // count, which is 1 for both after one frame.
        EXPECT_EQ(s.args, (std::vector<Variant>{0.5, 1}));
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }

    // The destructor emits "gone" with the number of frames the node had processed, here 1. c has
    // also done one frame, so two more give it the counts 2 and 3, making three signals in all.
    engine.free(a);
    engine.run_frames(2, 0.25);
    signals = engine.take_signals();
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[0].signal, "gone");
    EXPECT_EQ(signals[0].args, std::vector<Variant>{1});
    EXPECT_EQ(signals[1].args, (std::vector<Variant>{0.25, 2}));
    EXPECT_EQ(signals[2].args, (std::vector<Variant>{0.25, 3}));
    EXPECT_EQ(engine.get(c, "frames"), Variant(3));
    EXPECT_EQ(engine.get(b, "frames"), Variant(0));

    // Processing can be turned off again; a stopped node stays alive but no longer ticks.
    engine.call(c, "stop");
    engine.frame(0.5);
    EXPECT_TRUE(engine.take_signals().empty());
    int polls = 0;
    // The predicate holds on its third evaluation and on no other, so run_until has to return the
    // result of that very poll. The second call can never succeed and has to give up at its limit
    // of 0.02 with false.
    EXPECT_TRUE(engine.run_until([&] { return ++polls == 3; }, 5.0, 0.001));
    EXPECT_FALSE(engine.run_until([] { return false; }, 0.02, 0.005));
    engine.free(b);
    engine.free(c);
}

TEST_F(EngineSampleTest, SignalsAreRecordedInOrderAndCheckedWhenEmitted) {
    Variant counter = engine.create("SampleCounter");
    engine.call(counter, "ping", {7});
    engine.call(counter, "ping", {8});
    // Taking the signals also clears them, so the later emptiness check covers just what happens
    // after this line.
    auto signals = engine.take_signals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].instance_id, counter.get_object_instance_id());
    EXPECT_EQ(signals[0].class_name, "SampleCounter");
    EXPECT_EQ(signals[0].signal, "pinged");
    EXPECT_EQ(signals[0].args, (std::vector<Variant>{7, "pong"}));
    EXPECT_EQ(signals[1].args[0], Variant(8));

    engine.call(counter, "emit_faulty");
    // One call makes two bad emissions: an unknown name and a known signal with too few arguments.
    // Each gives its own error, in the order emitted.
    EXPECT_TRUE(took_errors({"signal SampleCounter.no_such_signal: not a signal of the class",
                             "signal SampleCounter.pinged: takes 2 arguments, emitted with 1"}));
    engine.call(counter, "emit_from_thread");
    EXPECT_TRUE(took_error("signal SampleCounter.pinged: emitted from a thread other than the main loop's"));
    // None of the three refused emissions may be recorded as a signal, whether the fault was the
    // name, the count or the thread.
    EXPECT_TRUE(engine.take_signals().empty());

    engine.call(counter, "warn", {String::utf8("schön")});
    // Warnings are kept in a list of their own, apart from errors and signals, and non-ASCII text
    // has to arrive unchanged.
    EXPECT_EQ(engine.take_warnings(), (std::vector<std::string>{"warned from a worker 7", "schön"}));

    // Starts as 1 so that Nil afterwards must have come from the refused call. The join finishes
    // before got is read, so there is no race on it.
    Variant got = 1;
    std::thread([&] { got = engine.call(counter, "add", {1}); }).join();
    EXPECT_EQ(got, Variant());
    EXPECT_TRUE(took_error("call add: called from a thread other than the main loop's"));
}

TEST_F(EngineSampleTest, PropertiesReadThroughTheirGetters) {
    Variant counter = engine.create("SampleCounter");
    engine.call(counter, "add", {1, 2});
    EXPECT_EQ(engine.get(counter, "total"), Variant(3));
    EXPECT_EQ(engine.get(counter, "label"), Variant(String::utf8("zähler")));
    // A refused set shows twice: false for the caller and a recorded error. A failed get has Nil
    // in place of false.
    EXPECT_FALSE(engine.set(counter, "total", 5));
    EXPECT_TRUE(took_error("set SampleCounter.total: the property is read-only"));
    EXPECT_EQ(engine.get(counter, "nope"), Variant());
    EXPECT_TRUE(took_error("get SampleCounter.nope: no such property"));
}

TEST_F(EngineSampleTest, DictionariesAndArraysShareAcrossCallsPackedArraysCopy) {
    Variant counter = engine.create("SampleCounter");
    // d and the argument share one underlying dictionary, so the key added by touch is visible
    // here. The array a, empty at first, likewise receives the 42 pushed by the method.
    Dictionary d = zwtest::dict({{"a", 1}});
    EXPECT_EQ(engine.call(counter, "touch", {d}), Variant(2));
    EXPECT_EQ(d.get("touched", false), Variant(true));
    Array a;
    engine.call(counter, "push", {a});
    EXPECT_EQ(a, zwtest::array({42}));
    PackedByteArray bytes{1, 2};
    // grow returns 3 for the 2 bytes given, yet the caller's array still holds 2: the method
    // changed a copy of its own.
    EXPECT_EQ(engine.call(counter, "grow", {bytes}), Variant(3));
    EXPECT_EQ(bytes.size(), 2);
}

TEST_F(EngineSampleTest, RefCountedIsDestroyedExactlyOnceWhenTheLastReferenceGoes) {
    struct Case {
        const char* name;
        // The functions take the Variant by value so that the reference can be moved in. If the
        // caller kept a copy, the object would survive and the count would not change.
        void (*run)(Variant v);  // given the only reference; drops everything
    };
    const Case cases[] = {
        {"the Variant alone", [](Variant) {}},
        {"Variant first, then Ref",
         [](Variant v) {
             godot::Ref<RefCounted> r(v);
             // The Ref holds a second reference by now, so this must not destroy the object; the
             // unref() after it does.
             v = Variant();
             r.unref();
         }},
        {"Ref first, then Variant",
         [](Variant v) {
             godot::Ref<RefCounted> r(v);
             r.unref();
             v = Variant();
         }},
        {"the last Ref on another thread",
         [](Variant v) {
             godot::Ref<RefCounted> r(v);
             v = Variant();
             // Moving r into the lambda leaves no reference on this thread, so the destructor runs
             // on the other one. Joining at once makes sure it has finished before the count is
             // read.
             std::thread([r = std::move(r)]() mutable { r.unref(); }).join();
         }},
        {"the last Variant on another thread",
         [](Variant v) {
             godot::Ref<RefCounted> r(v);
             r.unref();
             std::thread([v = std::move(v)]() mutable { v = Variant(); }).join();
         }},
        {"copies in an Array and a Dictionary",
         [](Variant v) {
             // Five references at this point: v, two array elements, one dictionary value and one
             // dictionary key. Each container has to give back every one it took, keys included.
             Array a = zwtest::array({v, v});
             Dictionary d = zwtest::dict({{"x", v}, {v, 1}});
             v = Variant();
             a.clear();
             d.clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case because the sample's count runs on from the cases before.
        const int before = counters_destroyed();
        Variant v = engine.create("SampleCounter");
        // Precondition of every case: a new object carries exactly one reference, held by v. A
        // higher count would mean that create() keeps one, and the object could then never go.
        ASSERT_EQ(Object::cast_to<RefCounted>(Engine::object_of(v))->get_reference_count(), 1);
        c.run(std::move(v));
        EXPECT_EQ(counters_destroyed() - before, 1);
    }
}

TEST_F(EngineSampleTest, CastToGivesNullForNullAndOtherClasses) {
    Variant counter = engine.create("SampleCounter");
    Variant node = engine.create("SampleNode");
    // Plain pointers that own nothing. They stay valid because counter holds a reference and the
    // node is not freed until the end.
    Object* c = Engine::object_of(counter);
    Object* n = Engine::object_of(node);
    EXPECT_EQ(Object::cast_to<RefCounted>(static_cast<Object*>(nullptr)), nullptr);
    EXPECT_EQ(Object::cast_to<RefCounted>(c), c);
    EXPECT_EQ(Object::cast_to<Node>(c), nullptr);
    EXPECT_EQ(Object::cast_to<RefCounted>(n), nullptr);
    EXPECT_EQ(Object::cast_to<Node>(n), n);
    // Nil is accepted where an Object is wanted and arrives as null, so this gives false without
    // an error, whereas Nil for a String is refused.
    EXPECT_EQ(engine.call(counter, "is_counter", {Variant()}), Variant(false));
    EXPECT_EQ(c->get_class(), String("SampleCounter"));
    engine.free(node);
}

}  // namespace
