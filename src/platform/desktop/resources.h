// Resources of the installer's executable, embedded at build time and looked up like
// FindResource / SizeofResource / LoadResource: by integer id (or "#<id>" text) and type name
// (compared ignoring case).
//   101 "ICON"    the program icon, as PNG bytes (48 x 48)
//   102 "ZIPRES"  the skin archive (ZIP)
//   103 "CUSTOM"  the 7-Zip library stand-in: a small marker blob written out as "7za.dll"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

constexpr uint32_t kResourceIcon = 101;
constexpr uint32_t kResourceSkinZip = 102;
constexpr uint32_t kResourceUnzipLibrary = 103;
inline constexpr std::wstring_view kResourceTypeIcon = L"ICON";
inline constexpr std::wstring_view kResourceTypeZip = L"ZIPRES";
inline constexpr std::wstring_view kResourceTypeCustom = L"CUSTOM";

constexpr uint32_t kErrorResourceTypeNotFound = 1813;  // ERROR_RESOURCE_TYPE_NOT_FOUND
constexpr uint32_t kErrorResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND

// A module handle (HMODULE). Only the running executable holds resources.
struct Module;
using ModuleHandle = const Module*;
// GetModuleHandle(nullptr): the executable that holds the installer's code.
ModuleHandle SelfModule();

// The bytes of resource `id` of `type` in `module`, or nullopt with `*error` set (1813 unknown
// type, 1814 unknown id, 6 null module). The bytes live as long as the program.
std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, uint32_t id,
                                                     std::wstring_view type,
                                                     uint32_t* error = nullptr);
// The same by resource name: "#103" names id 103; other names name no resource here.
std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::wstring_view name,
                                                     std::wstring_view type,
                                                     uint32_t* error = nullptr);

}  // namespace platform
