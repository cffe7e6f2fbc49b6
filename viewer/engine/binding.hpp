#pragma once
// An extension's entry goes through GDExtensionBinding::InitObject:
//
//   extern "C" GDExtensionBool GDE_EXPORT my_init(GDExtensionInterfaceGetProcAddress gpa,
//                                                 GDExtensionClassLibraryPtr library,
//                                                 GDExtensionInitialization* init) {
//       godot::GDExtensionBinding::InitObject init_obj(gpa, library, init);
//       init_obj.register_initializer(initialize_my_module);
//       init_obj.register_terminator(uninitialize_my_module);
//       init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
//       return init_obj.init();
//   }
//
// The engine then calls the initializer once per level, core to editor, and
// at shutdown the terminator per level in reverse; after the terminator of a
// level the layer unregisters the classes registered at that level.
#include <memory>

#include "engine/gdextension.hpp"

namespace godot {

enum ModuleInitializationLevel {
    MODULE_INITIALIZATION_LEVEL_CORE = GDEXTENSION_INITIALIZATION_CORE,
    MODULE_INITIALIZATION_LEVEL_SERVERS = GDEXTENSION_INITIALIZATION_SERVERS,
    MODULE_INITIALIZATION_LEVEL_SCENE = GDEXTENSION_INITIALIZATION_SCENE,
    MODULE_INITIALIZATION_LEVEL_EDITOR = GDEXTENSION_INITIALIZATION_EDITOR,
    MODULE_INITIALIZATION_LEVEL_MAX = GDEXTENSION_MAX_INITIALIZATION_LEVEL,
};

namespace detail {
struct LibraryRecord;
}

class ZMB_ENGINE_API GDExtensionBinding {
public:
    using Callback = void (*)(ModuleInitializationLevel level);

    class ZMB_ENGINE_API InitObject {
    public:
        InitObject(GDExtensionInterfaceGetProcAddress get_proc_address, GDExtensionClassLibraryPtr library,
                   GDExtensionInitialization* initialization);
        ~InitObject();
        InitObject(const InitObject&) = delete;
        InitObject& operator=(const InitObject&) = delete;

        void register_initializer(Callback initializer) const;
        void register_terminator(Callback terminator) const;
        // Core (the default) when not set.
        void set_minimum_library_initialization_level(ModuleInitializationLevel level) const;
        // Fills the initialisation record and returns true. Returns false and
        // fills nothing when get_proc_address is null, cannot resolve the
        // interface the layer needs, or the record is missing.
        GDExtensionBool init() const;

    private:
        mutable std::unique_ptr<detail::LibraryRecord> record_;
    };
};

}  // namespace godot
