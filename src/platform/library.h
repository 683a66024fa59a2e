// Loading a shared library of the emulated machine (LoadLibrary). Any thread.
//
// One trust rule for every library the installer loads: the file must be a regular file (not a
// link), owned by root or by the effective user, and writable by nobody else; the same holds for
// the folder that holds it. The file that was checked is the file that is loaded (through its open
// descriptor), so it cannot be swapped in between. A library that fails the rule is not loaded.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// The handle of the loaded library (it stays loaded for the life of the process), or nullptr with
// `*error` set: 2 missing, 5 not trusted, 126 the loader refused it (ERROR_MOD_NOT_FOUND).
void* LoadTrustedLibrary(const std::filesystem::path& host_path, uint32_t* error = nullptr);
// GetProcAddress: the address of `name` in `library`, or nullptr.
void* LibrarySymbol(void* library, const char* name);

}  // namespace platform
