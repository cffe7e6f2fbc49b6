// Classes registered straight through the harness (as tests do before an
// entry exists), and the registrations the layer refuses.
#include "viewer/engine/engine_fixture.hpp"

namespace {

using godot::ClassDB;
using godot::MethodInfo;
using godot::PropertyInfo;
using godot::RefCounted;
using godot::Variant;

// Supplies a method and a signal that Child does not bind itself, so that the last test can find
// both through the base class.
class Parent : public RefCounted {
    GDCLASS(Parent, RefCounted)

public:
    int64_t base_value() const { return 5; }

protected:
    static void _bind_methods() {
        ClassDB::bind_method(D_METHOD("base_value"), &Parent::base_value);
        ADD_SIGNAL(MethodInfo("changed"));
    }
};

// Binds its own two methods and nothing of Parent's. Its registration therefore depends on Parent
// being registered first.
class Child : public Parent {
    GDCLASS(Child, Parent)

public:
    int64_t own_value() const { return 6; }
    // Emits a signal that is declared in Parent alone. The record must still name Child, the class
    // of the emitting object.
    void poke() { emit_signal("changed"); }

protected:
    static void _bind_methods() {
        ClassDB::bind_method(D_METHOD("own_value"), &Child::own_value);
        ClassDB::bind_method(D_METHOD("poke"), &Child::poke);
    }
};

// Has no _bind_methods, which must be allowed and must leave the class with an empty method list.
class Quiet : public RefCounted {
    GDCLASS(Quiet, RefCounted)
};

// Each faulty class binds one good method "ok" beside its fault.
#define FAULTY_CLASS(m_name, m_fault)                                        \
    class m_name : public RefCounted {                                       \
        GDCLASS(m_name, RefCounted)                                          \
                                                                             \
    public:                                                                  \
        int64_t ok() const { return 1; }                                     \
        int64_t sum(int64_t a, int64_t b) const { return a + b; }            \
        int64_t one(int64_t a) const { return a; }                           \
                                                                             \
    protected:                                                               \
        static void _bind_methods() {                                        \
            ClassDB::bind_method(D_METHOD("ok"), &m_name::ok);               \
            m_fault;                                                         \
        }                                                                    \
    };
// Each fault runs after "ok" is bound, so the good method shows that registration survives it.
// Commas inside the parentheses of a call do not split the macro's arguments, and SignalTwice
// passes two statements as one. BoundTwice binds a different function under the name "ok", so the
// name alone makes the clash.
FAULTY_CLASS(NameCount, ClassDB::bind_method(D_METHOD("sum", "a"), &NameCount::sum))
FAULTY_CLASS(BoundTwice, ClassDB::bind_method(D_METHOD("ok", "a"), &BoundTwice::one))
FAULTY_CLASS(TooManyDefaults, ClassDB::bind_method(D_METHOD("one", "a"), &TooManyDefaults::one, DEFVAL(1), DEFVAL(2)))
FAULTY_CLASS(WrongDefault, ClassDB::bind_method(D_METHOD("one", "a"), &WrongDefault::one, DEFVAL("x")))
FAULTY_CLASS(NoGetter, ADD_PROPERTY(PropertyInfo(Variant::INT, "missing"), "", "get_missing"))
FAULTY_CLASS(SignalTwice, ADD_SIGNAL(MethodInfo("s")); ADD_SIGNAL(MethodInfo("s")))
#undef FAULTY_CLASS

class EngineRegistrationTest : public zwtest::EngineTest {};

TEST_F(EngineRegistrationTest, FaultyRegistrationsAreErrorsAndLeaveTheFaultOut) {
    struct Case {
        const char* name;
        // A template argument cannot be stored in a table, so each case wraps its own
        // register_class call in a function. Since e has a deduced type, the call needs the word
        // "template" to be parsed as one.
        void (*reg)(kvo::engine_harness::Engine&);
        const char* error;
    };
    const Case cases[] = {
        {"NameCount", [](auto& e) { e.template register_class<NameCount>(); },
         "bind_method NameCount.sum: 1 argument names for 2 arguments"},
        {"BoundTwice", [](auto& e) { e.template register_class<BoundTwice>(); }, "bind_method BoundTwice.ok: bound twice"},
        {"TooManyDefaults", [](auto& e) { e.template register_class<TooManyDefaults>(); },
         "bind_method TooManyDefaults.one: 2 defaults for 1 arguments"},
        {"WrongDefault", [](auto& e) { e.template register_class<WrongDefault>(); },
         "bind_method WrongDefault.one: the default of 'a' is not int"},
        {"NoGetter", [](auto& e) { e.template register_class<NoGetter>(); },
         "add_property NoGetter.missing: getter 'get_missing' is not a bound method"},
        {"SignalTwice", [](auto& e) { e.template register_class<SignalTwice>(); }, "add_signal SignalTwice.s: added twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one engine. The class names differ, so no case meets the error for a
        // second registration.
        c.reg(engine);
        EXPECT_TRUE(took_error(c.error));
        const auto rec = engine.class_record(c.name);
        // The class itself is registered in spite of its fault; what is left out is the faulty
        // method, property or signal.
        ASSERT_EQ(rec.name, c.name);
        ASSERT_EQ(rec.methods.size(), 1u);
        EXPECT_EQ(rec.methods[0].name, "ok");
        EXPECT_TRUE(rec.properties.empty());
        // At most one and not none, because SignalTwice keeps the first of its two signals while
        // the other classes have no signals.
        EXPECT_LE(rec.signals.size(), 1u);
    }
}

TEST_F(EngineRegistrationTest, ClassesNeedTheirBaseAnInitialisationLevelAndOneRegistration) {
    engine.register_class<Child>();
    EXPECT_TRUE(took_error("register_class Child: base class Parent is not registered"));
    // Goes to ClassDB directly. That is refused here, where no level is being initialised, while
    // engine.register_class() below succeeds at this same point.
    ClassDB::register_class<Parent>();
    EXPECT_TRUE(took_error("register_class Parent: outside an initialisation level"));
    // Neither refused call may leave an entry, or the registration of Parent that follows would
    // count as a second one.
    EXPECT_TRUE(engine.classes().empty());

    engine.register_class<Parent>();
    // The second registration is an error but does not disturb the first, so the three classes
    // below are Parent, Child and Quiet in that order.
    engine.register_class<Parent>();
    EXPECT_TRUE(took_error("register_class Parent: registered twice"));
    engine.register_class<Child>();
    engine.register_class<Quiet>();
    const auto classes = engine.classes();
    ASSERT_EQ(classes.size(), 3u);
    EXPECT_EQ(classes[1].name, "Child");
    EXPECT_EQ(classes[1].base, "Parent");
    // Classes registered through the harness get level 2, the same as those the sample extension
    // registers.
    EXPECT_EQ(classes[1].level, 2);
    EXPECT_TRUE(classes[2].methods.empty());  // no _bind_methods of its own

    // Inherited methods and signals are found through the base.
    Variant child = engine.create("Child");
    EXPECT_EQ(engine.call(child, "base_value"), Variant(5));
    EXPECT_EQ(engine.call(child, "own_value"), Variant(6));
    engine.call(child, "poke");
    const auto signals = engine.take_signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].class_name, "Child");
    EXPECT_EQ(signals[0].signal, "changed");
    // Drops the last reference before shutdown, which would otherwise report the child as an
    // instance left alive.
    child = Variant();

    engine.shutdown();
    EXPECT_TRUE(engine.classes().empty());
}

}  // namespace
