#pragma once
// Loading and unloading shared libraries at run time, and looking up a symbol
// that an already loaded module exports (LoadLibrary/FreeLibrary and
// GetModuleHandle/GetProcAddress on Windows).
namespace platform {
void* loadLibrary(const char* name);  // nullptr when it cannot be loaded
void unloadLibrary(void* handle);
void* librarySymbol(void* handle, const char* name);  // nullptr when the library lacks it
void* lookupLoadedSymbol(const char* name);  // nullptr when no loaded module has it
}  // namespace platform
