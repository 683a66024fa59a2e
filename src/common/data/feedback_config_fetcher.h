// The support chat group the installer windows offer for feedback: its number and the link that
// joins it, asked of the recall service. The built-in values stand when the service cannot help.
//
//   MivoGroupCfg cfg = FetchMivoGroupCfg("");   // blocks for the request
#pragma once

#include <string>

#include <nlohmann/json.hpp>

struct MivoGroupCfg {
  std::string mivo_number = "716302859";
  std::string mivo_group_link =
      "https://group.mivo.example/invite/join?_wv=1027&k=tPXzGQ4An6OjZGWhYmzVj8kYDndREaLP"
      "&authKey=fRwd%2BSLXNmhB3lthphWJKU6j7nGMdJdZnAKwfPIJgzONvpy5YLzCK9144M6CoMT89s2o"
      "&noverify=0&group_code=716302859";
};

// The condition map of the support-group request: error_code ["0"], scene [scene, or "unkown"
// when it is empty].
nlohmann::json MivoGroupConditions(const std::string& scene);

// Reads the recall payload (its "content" text holds a JSON list whose first entry carries
// "mivo_number" and "mivo_group_link") into `cfg`, number first; throws std::exception at the first
// field it cannot read, the fields read before it stay replaced.
void ReadMivoGroupPayload(nlohmann::json payload, MivoGroupCfg& cfg);

// Asks the recall service (bid "zvkpcclient", command "RecallBbsFeedbackCfg") for the group.
// Never fails: the defaults, or the defaults with the fields the answer replaced.
MivoGroupCfg FetchMivoGroupCfg(const std::string& scene);
