// The probes' names for the machine's file facts below the setting "/sys_root"
// (platform/sys_root.h holds the rule).
#pragma once

#include "platform/sys_root.h"

namespace sys_info {
using platform::ReadSysFile;
using platform::ReadSysLine;
using platform::SysRootPath;
}  // namespace sys_info

namespace probe {
using platform::SysRoot;
}  // namespace probe
