/*
 * Connects an extension's C++ callbacks to the engine's C initialisation interface. InitObject
 * collects the callbacks in a LibraryRecord, and init() checks the interface version, fills the
 * engine's struct and hands the record to the runtime's library list. The engine later passes the
 * record back as userdata for each level.
 */
#include "engine/runtime.hpp"

namespace godot {

using detail::LibraryRecord;
using detail::runtime;

namespace {

template <class F>
void guarded(const char* what, F f) {
    // Callbacks of a C interface: nothing may unwind through the engine.
    try {
        f();
    } catch (const std::exception& e) {
        detail::record_error(std::string(what) + " raised: " + e.what());
    } catch (...) {
        detail::record_error(std::string(what) + " raised an exception");
    }
}

void initialize_level(void* userdata, GDExtensionInitializationLevel level) {
    auto* record = static_cast<LibraryRecord*>(userdata);
    if (!record || !record->initializer) return;
    detail::RegistrationScope scope(record, level);
    guarded("the extension's initializer", [&] { record->initializer(static_cast<ModuleInitializationLevel>(level)); });
}

// Unregistering comes last, so the terminator still finds its classes. It also runs when there is
// no terminator or when it threw, as guarded() swallows the exception.
void deinitialize_level(void* userdata, GDExtensionInitializationLevel level) {
    auto* record = static_cast<LibraryRecord*>(userdata);
    if (!record) return;
    if (record->terminator) {
        detail::RegistrationScope scope(record, level);
        guarded("the extension's terminator", [&] { record->terminator(static_cast<ModuleInitializationLevel>(level)); });
    }
    detail::unregister_classes(record, level);
}

}  // namespace

GDExtensionBinding::InitObject::InitObject(GDExtensionInterfaceGetProcAddress get_proc_address,
                                           GDExtensionClassLibraryPtr library,
                                           GDExtensionInitialization* initialization)
    : record_(std::make_unique<LibraryRecord>()) {
    record_->get_proc_address = get_proc_address;
    record_->library = library;
    record_->initialization = initialization;
}

// Defined here because the header only declares LibraryRecord, and unique_ptr needs the complete
// type to delete it.
GDExtensionBinding::InitObject::~InitObject() = default;

// Has no effect after a successful init(), which leaves record_ null; the same holds for the two
// setters below.
void GDExtensionBinding::InitObject::register_initializer(Callback initializer) const {
    if (record_) record_->initializer = initializer;
}

void GDExtensionBinding::InitObject::register_terminator(Callback terminator) const {
    if (record_) record_->terminator = terminator;
}

void GDExtensionBinding::InitObject::set_minimum_library_initialization_level(ModuleInitializationLevel level) const {
    if (record_) record_->minimum = level;
}

GDExtensionBool GDExtensionBinding::InitObject::init() const {
    if (!record_ || !record_->get_proc_address || !record_->initialization) return false;
    using VersionFn = uint32_t (*)();
    const auto version = reinterpret_cast<VersionFn>(record_->get_proc_address(detail::abi_version_name));
    if (!version || version() != detail::abi_version) return false;

    GDExtensionInitialization* out = record_->initialization;
    out->minimum_initialization_level = static_cast<GDExtensionInitializationLevel>(record_->minimum);
    // Taken before the move below. Moving the unique_ptr leaves the record at its address, so the
    // pointer stays good while the library list owns it.
    out->userdata = record_.get();
    out->initialize = &initialize_level;
    out->deinitialize = &deinitialize_level;
    auto& rt = runtime();
    kvo::MutexLock lock(rt.classes_mutex);
    rt.libraries.push_back(std::move(record_));
    return true;
}

}  // namespace godot
