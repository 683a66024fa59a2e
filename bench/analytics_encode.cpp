// Analytics packet building on one core: events per second through BuildRequestBody (tag
// encoding, gzip, AES, the framed socket packet) for a typical event of about 40 parameters.
// Five timed rounds after a warm-up; prints the median and range, then one BENCH-ROW line for
// scripts/bench. Runs in a fresh temporary platform root. Usage: bench_analytics_encode [events]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "program.h"
#include "report/upload_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

EventParams TypicalEvent() {
  EventParams params;
  for (int i = 0; i < 40; ++i) {
    params["param_" + std::to_string(i)] = "value of parameter " + std::to_string(i * 7919);
  }
  params["event_time"] = "1765580000000";
  return params;
}

double EventsPerSecond(int events, const EventParams& params) {
  std::string body;
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    if (!BuildRequestBody("installer_stage", params, body)) {
      std::fprintf(stderr, "BuildRequestBody failed\n");
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return events / seconds;
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_analytics_encode [events]\n"
    "  Events per second through the analytics packet building on one core: five timed rounds of\n"
    "  `events` events (default 20000) after a warm-up, in a fresh temporary platform root.\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  bench::HelpOrGoOn(argc, argv, kUsage);
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  bench::Supervise();  // the work folder, which is also the platform root

  const EventParams params = TypicalEvent();
  EventsPerSecond(events / 10, params);  // warm-up: session key, code paths, caches
  std::vector<double> rounds;
  for (int r = 0; r < 5; ++r) rounds.push_back(EventsPerSecond(events, params));
  std::sort(rounds.begin(), rounds.end());
  const double median = rounds[rounds.size() / 2];
  std::printf("analytics packets: median %.0f events/s (range %.0f-%.0f), %d events a round\n",
              median, rounds.front(), rounds.back(), events);
  std::printf("BENCH-ROW\tanalytics packet building, one core\t%.0f events/s\t-\t-\t%.0f-%.0f events/s\t"
              ">= 50000 events/s\t%s\n",
              median, rounds.front(), rounds.back(), median >= 50000 ? "yes" : "no");
  return 0;
}
