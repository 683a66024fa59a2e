// The kit's trace file for end-to-end tests: JSON lines appended to the file that the
// QUORVAS_UI_TRACE environment variable (else the "/ui/trace_file" setting) names. Nothing is
// written when neither is set. Any thread.
#pragma once

#include <nlohmann/json.hpp>

namespace ui::detail {

void Trace(const nlohmann::json& line);

}  // namespace ui::detail
