// Which of five security products are installed, as one number in which each product owns one
// decimal digit (report parameter "security_software_type"). The names come from the security
// center's list of antivirus products; the store process works the number out on a detached
// thread and keeps it as HKLM "SecuritySoftwareType" of the product key, from where every product
// process reads it.
//
// The names come from the WMI query "SELECT * FROM AntiVirusProduct" in "ROOT\SecurityCenter2"
// (platform/stores/wmi.h): the non-empty "displayName" texts of the products.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Display-name fragment -> flag, tried in this order.
extern const std::vector<std::pair<std::wstring, int32_t>> kAntivirusFlags;

class SecurityDetector {
 public:
  // The cached number; else, in the store process, starts the computation once per process;
  // then the registry value (cached when present) or 0 (nothing cached).
  static int32_t GetSecuritySoftwareType();
  // Queries the names and writes the sum of their distinct flags (also 0, also after a failure).
  static void ComputeSecuritySoftwareType();
  // The display names the security center lists (empty on any failure).
  static void QueryAntivirus(std::vector<std::wstring>& names);
  // The sum of the distinct flags of the names: per name the first fragment in table order.
  static int32_t SumFlags(const std::vector<std::wstring>& names);
};
