// The analytics client is configured once per process: the test program's environment does it.
#pragma once

#include <string>

namespace vantor_test {
inline constexpr const char* kAppKey = "VCTESTKEY0000001";
}  // namespace vantor_test
