// Shared libraries loaded into the installer. A library is loaded only from a trusted place: the
// file (never a link) and every folder above it are owned by root or by us and writable by nobody else (a sticky
// folder such as /tmp counts as not writable: its entries can only be replaced by their owner), so no
// other local user can swap code into a process that may run as root. The file is opened once,
// checked through that descriptor and loaded through it, so what was checked is what is loaded.
// Any thread may call; a loaded library stays loaded for the life of the process.
//
//   std::string why;
//   void* lib = platform::OpenTrustedLibrary("/usr/lib/p7zip/7z.so", &why);
//   if (!lib) log(why);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The dlopen handle, or nullptr with `*why` set (a missing file, an untrusted owner or
// permission, or the loader's own error).
void* OpenTrustedLibrary(const std::filesystem::path& path, std::string* why);

// The same with a Win32 error number for callers that report one (LoadLibrary): 0, 2 when the
// file is missing, 5 when it is not trusted or cannot be loaded.
void* LoadTrustedLibrary(const std::filesystem::path& path, uint32_t* error = nullptr);

// A symbol of a library opened above, or nullptr.
void* LibrarySymbol(void* library, const char* name);

}  // namespace platform
