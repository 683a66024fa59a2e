// The first file of every diagnosis archive: "diagnosis.log", a short text report on the machine
// and the product for support staff (processor, Windows version, display adapters, component
// versions, device id and channel, the system information table, CPU and memory use of the
// product's main processes, and the machine's CPU load). Lines end in CR LF.
#pragma once

#include <cstdint>
#include <string>

namespace diagnosis {

// Writes folder + "diagnosis.log" (created anew). A file that cannot be created leaves the report
// out without a message. Two reports must not run at the same time.
void WriteReport(const std::wstring& folder);

// The machine's CPU load in percent since the previous report of the process (since boot for
// the first): 100 x (1 - idle delta / total delta) in single precision, truncated; 100 when no
// time passed; -1 when the system times cannot be read. A successful reading is kept for the next.
int32_t SystemCpuUsage();

}  // namespace diagnosis
