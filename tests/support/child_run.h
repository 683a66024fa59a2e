// Runs a piece of a test in a forked child, for limits that must not touch the test program
// itself: a file-size limit (RLIMIT_FSIZE with SIGXFSZ ignored, so an over-long write is an
// ordinary error), a small private tmpfs or files bound over system files in the child's own
// mount namespace, a network of its own (root, or an unprivileged user namespace). The child sends
// back one text; the test checks it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvas_test {

struct ChildLimits {
  std::optional<uint64_t> file_size;              // RLIMIT_FSIZE in bytes
  std::optional<std::filesystem::path> tmpfs_at;  // an existing folder to cover with a tmpfs (0755)
  uint64_t tmpfs_bytes = 1 << 20;
  // Files bound over existing files (source, target), such as /etc/resolv.conf.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bind_files;
  // A network namespace of the child's own: only the loopback interface, up.
  bool own_network = false;
};

// The body's text, or nullopt when the limits cannot be set up here (the test then skips).
// A child that crashes gives "child died"; one that has not ended within 2 minutes is killed
// and gives "child hung".
std::optional<std::string> RunInChild(const ChildLimits& limits, const std::function<std::string()>& body);

}  // namespace quorvas_test
