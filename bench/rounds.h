// Timed rounds for the benchmark programs: the median of a sample, and two contenders timed in
// interleaved rounds. Used on the benchmark's main thread only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Rounds {
  std::vector<double> ours, peer;  // seconds, one per round
  bool ok = false;                 // false when the warm-up or a timed run failed
};

// One warm-up run of each, then `rounds` rounds with both, the order alternating so that neither
// side always runs on a warmer cache. A run returns its time in seconds, or a value <= 0 when it
// failed. Each round is shown on stderr with the contenders' names.
inline Rounds RunInterleaved(int rounds, const char* ours_name, const std::function<double()>& ours,
                             const char* peer_name, const std::function<double()>& peer) {
  Rounds r;
  if (ours() < 0 || peer() < 0) {
    std::fprintf(stderr, "a warm-up run failed\n");
    return r;
  }
  for (int i = 0; i < rounds; ++i) {
    double o = 0, p = 0;
    if (i % 2 == 0) {
      o = ours();
      p = peer();
    } else {
      p = peer();
      o = ours();
    }
    if (o <= 0 || p <= 0) {
      std::fprintf(stderr, "a timed run failed\n");
      return r;
    }
    r.ours.push_back(o);
    r.peer.push_back(p);
    std::fprintf(stderr, "round %d: %s %.3f s, %s %.3f s\n", i + 1, ours_name, o, peer_name, p);
  }
  r.ok = true;
  return r;
}

}  // namespace bench
