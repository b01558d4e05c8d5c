/*
 * Thin wrappers over dlopen, dlclose and dlsym that answer a null name or handle with nullptr or
 * no action.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {
// RTLD_NOW makes an unresolved function fail the load here rather than at its first call.
void* loadLibrary(const char* name) { return name ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr; }
void unloadLibrary(void* handle) {
  if (handle) dlclose(handle);
}
void* librarySymbol(void* handle, const char* name) { return handle && name ? dlsym(handle, name) : nullptr; }
void* lookupLoadedSymbol(const char* name) { return name ? dlsym(RTLD_DEFAULT, name) : nullptr; }
}  // namespace platform
