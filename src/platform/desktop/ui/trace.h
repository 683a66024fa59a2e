// The kit's trace file for end-to-end tests: JSON lines appended to the file that the
// QUORVAS_UI_TRACE environment variable (else the "/ui/trace_file" setting) names. Nothing is
// written when neither is set. The name may lie in a folder other users can write, so the file is
// opened as the other setting-named files the run appends to are (append_file.h): never through a
// link, never a FIFO (the open never blocks), only a plain file of root or ours; a missing one is
// made 0600. A refused name is said once in the kit's log and nothing is traced to it. The file is
// cut at kMaxTraceBytes: the line that would pass the bound is replaced by one
// {"event":"cut","bound":<bytes>} line and this process traces nothing more to that file; a file
// found at or past the bound gets nothing. Any thread.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace ui::detail {

inline constexpr uint64_t kMaxTraceBytes = 64u << 20;

void Trace(const nlohmann::json& line);

// Tests only: the bound in place of kMaxTraceBytes (0 restores it); also forgets which file was cut.
void SetTraceBound(uint64_t bytes);

}  // namespace ui::detail
