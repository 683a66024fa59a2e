// The names of a transfer's side files beside its target: "<name>.part" and "<name>.part.idx"
// (and the index's "<...>.tmp" while it is saved). A name too long to carry those endings within
// the folder's name limit gets side files named after its first bytes (cut at a character
// boundary) and a hash of the whole name, so every name the file system takes stays
// downloadable, and the same target always finds the same side files again (resume).
//
// Plain functions, any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace teemo {

struct SideFiles {
  std::filesystem::path part;
  std::filesystem::path index;
};

// The longest ending a side file name carries: ".part.idx.tmp".
constexpr std::size_t kLongestSideSuffix = sizeof(".part.idx.tmp") - 1;

// The side files of `target` in a folder whose names hold at most `name_max` bytes; nullopt when
// the target's own name is longer than that (or the folder cannot hold even a shortened name).
std::optional<SideFiles> SideFilesFor(const std::filesystem::path& target, std::size_t name_max);

}  // namespace teemo
