// The library's one exported function: the entry the engine calls to learn
// the initializer and terminator that make the three classes known.
#include "engine/engine.hpp"
#include "native/ZmbClient.hpp"
#include "native/ZmbHost.hpp"
#include "native/ZmbWorld.hpp"

namespace {

void initialize_world_module(godot::ModuleInitializationLevel level) {
    if (level != godot::MODULE_INITIALIZATION_LEVEL_SCENE) return;
    godot::ClassDB::register_class<kvo::ZmbWorld>();
    godot::ClassDB::register_class<kvo::ZmbHost>();
    godot::ClassDB::register_class<kvo::ZmbClient>();
}

// The binding unregisters what it registered; nothing of our own to undo.
void uninitialize_world_module(godot::ModuleInitializationLevel level) { (void)level; }

}  // namespace

extern "C" GDE_EXPORT GDExtensionBool zembrat_world_init(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                         GDExtensionClassLibraryPtr library,
                                                         GDExtensionInitialization* initialization) {
    godot::GDExtensionBinding::InitObject init_obj(get_proc_address, library, initialization);
    init_obj.register_initializer(initialize_world_module);
    init_obj.register_terminator(uninitialize_world_module);
    init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
    return init_obj.init();
}
