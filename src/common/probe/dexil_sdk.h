// The binding of the identifier library "dexil.dll" and the Dexil identifier it issues.
//
// The library is loaded only from a fixed folder (the installer's own folder, or one the caller
// names), initialised once per process with the installer's application key and a JSON parameter
// text, and asked once for its identifier:
//
//   std::string id = dexil::GetDexil36();   // empty while the library is missing or refuses
//
// Exports used: "a1" (initialise) and "b" (fill a 70-byte buffer whose first zero-terminated
// text is the identifier); both give 0 on success.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dexil_sdk {

inline constexpr size_t kResultSize = 70;

// Result codes of LoadDexilDll / InitWithAppKey.
inline constexpr int kLoaded = 0;
inline constexpr int kNoModulePath = 1;
inline constexpr int kNoSeparator = 2;
inline constexpr int kFileMissing = 3;
inline constexpr int kLoadFailed = 4;
inline constexpr int kNoInitExport = 5;
inline constexpr int kInitRefused = 6;
inline constexpr int kNoFolder = 7;

using ParamMap = std::map<std::string, std::string>;  // keys in ascending byte order

// The installer's application key (setting "/report/app_key", 16 upper-case letters and digits).
std::string ApplicationKey();

// One binding of the library: load state, initialisation and the result block.
class DexilLibrary {
 public:
  DexilLibrary();
  ~DexilLibrary() = default;  // the library stays loaded until the process ends
  DexilLibrary(const DexilLibrary&) = delete;
  DexilLibrary& operator=(const DexilLibrary&) = delete;

  // `folder`: a Windows path text; empty = the executable's folder; null = none given.
  int LoadDexilDll(const wchar_t* folder);
  int InitWithAppKey(ParamMap params, uint8_t flag, const wchar_t* folder);
  // The result block (70 bytes); its first zero-terminated text is the identifier.
  const uint8_t* GetId();

  bool initialised() const;

 private:
  int LoadLocked(const wchar_t* folder);

  bool initialised_ = false;
  mutable std::mutex init_lock_;
  std::mutex query_lock_;
  void* module_ = nullptr;
  uint8_t result_[kResultSize] = {};
  std::string app_key_;
};

// The process's binding.
DexilLibrary& Binding();

int LoadDexilDll(const wchar_t* folder);
std::string JsonEscape(std::string_view text);
std::string ParamsToJson(const ParamMap& params);
int InitWithAppKey(ParamMap params, uint8_t flag, const wchar_t* folder);
const uint8_t* GetId();

}  // namespace dexil_sdk

namespace dexil {

// True once the library accepted the initialisation (first with the device id and flag 1 from
// the installer's folder, else without parameters and flag 0 from the executable's folder).
bool InitDexilSdk();
// The Dexil identifier, or the empty text; a non-empty answer is kept for the process.
std::string GetDexil36();

}  // namespace dexil
