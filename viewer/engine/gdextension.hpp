#pragma once
// The C side of an extension's entry: the resolver the engine hands to the
// entry symbol, the library handle, and the initialisation record the entry
// fills. Plain C types, so that an entry can be declared extern "C".
#include <cstdint>

// Marks what the layer's shared library exports. Extensions are built with
// hidden visibility, so every name they reach in the layer carries it.
#define ZMB_ENGINE_API __attribute__((visibility("default")))

// Marks an extension's entry symbol, the one name its library exports.
#define GDE_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef uint8_t GDExtensionBool;

// Opaque handle of one loaded extension library.
typedef void* GDExtensionClassLibraryPtr;

typedef void (*GDExtensionInterfaceFunctionPtr)();

// Resolves an interface function by its name; null when the engine has none.
typedef GDExtensionInterfaceFunctionPtr (*GDExtensionInterfaceGetProcAddress)(const char* name);

typedef enum {
    GDEXTENSION_INITIALIZATION_CORE = 0,
    GDEXTENSION_INITIALIZATION_SERVERS = 1,
    GDEXTENSION_INITIALIZATION_SCENE = 2,
    GDEXTENSION_INITIALIZATION_EDITOR = 3,
    GDEXTENSION_MAX_INITIALIZATION_LEVEL = 4,
} GDExtensionInitializationLevel;

// Filled by the entry: the lowest level the extension needs, and the two
// callbacks the engine calls once per level (in order up, then in reverse).
typedef struct {
    GDExtensionInitializationLevel minimum_initialization_level;
    void* userdata;
    void (*initialize)(void* userdata, GDExtensionInitializationLevel level);
    void (*deinitialize)(void* userdata, GDExtensionInitializationLevel level);
} GDExtensionInitialization;

// The entry an extension exports (its name is the extension's own choice).
typedef GDExtensionBool (*GDExtensionInitializationFunction)(GDExtensionInterfaceGetProcAddress get_proc_address,
                                                              GDExtensionClassLibraryPtr library,
                                                              GDExtensionInitialization* initialization);
}
