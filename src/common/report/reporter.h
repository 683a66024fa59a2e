// The installer's one entry point for analytics events.
//
// Every event also goes to an observation sink when one is set: the file named by the
// QUORVAS_REPORT_LOG environment variable or the "/report/log_file" setting of the platform root
// receives one JSON line per event {"name":...,"params":{...}}. Tests read it.
#pragma once

#include <map>
#include <string>

namespace quorvas_report {

using Params = std::map<std::string, std::string>;

class Reporter {
 public:
  static Reporter& Instance();
  void Report(const std::string& name, const Params& params);
  // Stops the worker after the queued tasks have run (shut-down order).
  void StopWorker();

 private:
  Reporter() = default;
};

}  // namespace quorvas_report
