// Ordel mode and the identifier getters built on it. Ordel mode is on only for a channel whose
// kind is not 1; the installer's channel is the maker's own, so it is off. The decision is taken
// once per process and written to the installer log.
#pragma once

#include <string>

namespace dexil_ordel {

class DexilOrdel {
 public:
  static bool isOrdel();
};

// The Dexil identifier (empty while the identifier library is missing), for the environment
// record's "dexil".
std::string GetOrdel40OrDexil36();
// The device id (32 lower-case hexadecimal characters), for the environment record's "guid".
std::string GetOrdel32OrDeviceId();
// The device id without asking for the mode: the report parameter "guid".
std::string GetDeviceId();

}  // namespace dexil_ordel
