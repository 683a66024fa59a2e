/*
 * Lookups are answered from a table of blobs built into the program, not from a module's resource
 * section. SelfModule hands out the address of one static Module, and only that handle is
 * accepted. The id form scans the table for a matching type, compared ignoring case, and id. The
 * name form turns "#<digits>" into an id and uses the id form.
 */
#include "platform/desktop/resources.h"

#include <cwctype>

#include "platform/base/win32_error.h"

namespace platform {

// The blob table, generated at build time (resources_blob.cpp.in).
namespace resource_blobs {
struct Blob {
  uint32_t id;
  const wchar_t* type;
  const unsigned char* begin;
  const unsigned char* end;
};
const Blob* Table(size_t* count);
}  // namespace resource_blobs

struct Module {
  int tag;
};

namespace {

const Module kSelf{0};

bool SameType(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ModuleHandle SelfModule() { return &kSelf; }

std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, uint32_t id,
                                                     std::wstring_view type, uint32_t* error) {
  // A null `error` is pointed at a local, so every path below can write it without a check.
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  if (module != &kSelf) {
    *error = kErrorInvalidHandle;
    return std::nullopt;
  }
  size_t count = 0;
  const resource_blobs::Blob* table = resource_blobs::Table(&count);
  // Tells the two misses apart: a type no entry has gives 1813, and a known type without this id
  // gives 1814 (id 999 of "zipres" gives 1814).
  bool type_seen = false;
  for (size_t i = 0; i < count; ++i) {
    if (!SameType(table[i].type, type)) continue;
    type_seen = true;
    if (table[i].id != id) continue;
    *error = 0;
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table[i].begin),
                                    static_cast<size_t>(table[i].end - table[i].begin));
  }
  *error = type_seen ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound;
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> FindResource(ModuleHandle module, std::wstring_view name,
                                                     std::wstring_view type, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  uint32_t id = 0;
  // Only "#" followed by one to five digits counts, so the id stays at most 99999 and cannot
  // overflow; "#103" builds up as 1, 10, 103.
  bool numeric = name.size() >= 2 && name[0] == L'#' && name.size() <= 6;
  for (size_t i = 1; numeric && i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') {
      numeric = false;
    } else {
      id = id * 10 + static_cast<uint32_t>(name[i] - L'0');
    }
  }
  if (!numeric) {
    // No named resources: answer as FindResource does for an unknown name of a known type.
    if (!FindResource(module, kResourceIcon, type, error) && *error != kErrorResourceNameNotFound) {
      return std::nullopt;
    }
    *error = kErrorResourceNameNotFound;
    return std::nullopt;
  }
  return FindResource(module, id, type, error);
}

}  // namespace platform
