// Declarations of our own for the archive interface of the 7-Zip codec library (7z.so, the
// library the installer loads for its 7z archives). They follow the library's binary interface
// on 64-bit Linux: COM-style interfaces whose first three slots are QueryInterface, AddRef and
// Release (no virtual destructor), 32-bit HRESULTs, 4-byte wchar_t strings and 16-byte
// PROPVARIANTs. The strings of p7zip hold the archive's UTF-16 units, one per wchar_t
// (archive.cpp joins surrogate pairs). Only what the extraction in archive.cpp needs is declared.
// Used only there.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::sevenzip {

using HRESULT = int32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;

constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  bool operator==(const Guid& other) const { return std::memcmp(this, &other, sizeof(Guid)) == 0; }
};

// The library's interface ids: {23170F69-40C1-278A-0000-00gg00ii0000}.
constexpr Guid InterfaceId(uint8_t group, uint8_t id) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kIidProgress = InterfaceId(0x00, 0x05);
constexpr Guid kIidSequentialInStream = InterfaceId(0x03, 0x01);
constexpr Guid kIidSequentialOutStream = InterfaceId(0x03, 0x02);
constexpr Guid kIidInStream = InterfaceId(0x03, 0x03);
constexpr Guid kIidArchiveOpenCallback = InterfaceId(0x06, 0x10);
constexpr Guid kIidArchiveExtractCallback = InterfaceId(0x06, 0x20);
constexpr Guid kIidInArchive = InterfaceId(0x06, 0x60);
// The handler class of the 7z format: {23170F69-40C1-278A-1000-000110070000}.
constexpr Guid kClsid7z{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

enum VarType : VARTYPE {
  kVtEmpty = 0,
  kVtBstr = 8,
  kVtBool = 11,
  kVtUi4 = 19,
  kVtUi8 = 21,
  kVtFiletime = 64,
};

struct PropVariant {
  VARTYPE vt = kVtEmpty;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint16_t reserved3 = 0;
  union {
    int16_t bool_value;  // VARIANT_BOOL: -1 true, 0 false
    uint32_t ui4;
    uint64_t ui8;
    BSTR bstr;
    struct {
      uint32_t low;
      uint32_t high;
    } filetime;
  };
  PropVariant() : ui8(0) {}
};
static_assert(sizeof(PropVariant) == 16, "PROPVARIANT is 16 bytes");

// Item properties (kpid*).
enum PropId : PROPID {
  kPidPath = 3,
  kPidIsDir = 6,
  kPidSize = 7,
  kPidAttrib = 9,
  kPidMTime = 12,
  kPidEncrypted = 15,
  kPidIsAnti = 21,
  kPidPosixAttrib = 53,
  kPidSymLink = 54,
  kPidIsAltStream = 63,
  kPidNtReparse = 89,
  kPidHardLink = 90,
};

// NExtract::NAskMode and NExtract::NOperationResult.
constexpr int32_t kAskExtract = 0;
constexpr int32_t kOpOk = 0;
constexpr int32_t kOpUnsupportedMethod = 1;
constexpr int32_t kOpWrongPassword = 9;

// Windows attribute bits and the flag that says the upper 16 bits hold a Unix mode.
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kAttributeUnixExtension = 0x8000;

struct IUnknown {
  virtual HRESULT QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) = 0;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IProgress : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* complete) = 0;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};

struct IArchiveExtractCallback : IProgress {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t ask_mode) = 0;
  virtual HRESULT PrepareOperation(int32_t ask_mode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};

struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* max_check_start, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID prop, PropVariant* value) = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID prop, PropVariant* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* prop, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* prop, VARTYPE* type) = 0;
};

// Exports of the library.
using CreateObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);
using VariantClearFn = HRESULT (*)(PropVariant* value);

}  // namespace platform::sevenzip
