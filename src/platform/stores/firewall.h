// The firewall policy of the emulated machine: its rules live in the SQLite table "rules" of
// <root>/firewall.db. Rule names compare ignoring ASCII case; several rules may share a name, and
// lookups by name find the oldest. Changing the policy needs the process to be elevated
// (geteuid() == 0 or the "/elevated" setting); without it every change answers 5.
// The store is the machine's (0600, made through the safe walk; never a link or another user's
// file), so no other user can read or lock it. A store an older run left readable to others is
// made anew, private, under the store's lock ("firewall.db.lock" beside it, the user's alone)
// through a part file of the run's own, so two runs that find it both keep every rule.
// Results are Win32 error numbers: 0 success, 2 no such rule, 5 access denied, 31 store failure
// (its cause kept for TakeFailure).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::firewall {

constexpr int32_t kActionBlock = 0;             // NET_FW_ACTION_BLOCK
constexpr int32_t kActionAllow = 1;             // NET_FW_ACTION_ALLOW
constexpr int32_t kProfilesAll = 0x7FFFFFFF;    // NET_FW_PROFILE2_ALL
constexpr int32_t kDirectionIn = 1;             // NET_FW_RULE_DIR_IN (a new rule's default)
constexpr int32_t kDirectionOut = 2;            // NET_FW_RULE_DIR_OUT
constexpr int32_t kProtocolAny = 256;           // NET_FW_IP_PROTOCOL_ANY (a new rule's default)

// One rule. A new rule object starts with these defaults (inbound, any protocol, no program,
// block, disabled, all profiles).
struct Rule {
  std::wstring name;
  std::optional<std::wstring> application_name;
  int32_t action = kActionBlock;
  int32_t profiles = kProfilesAll;
  bool enabled = false;
  int32_t direction = kDirectionIn;
  int32_t protocol = kProtocolAny;
};

// Reads the first rule named `name`: 0 with `*rule` filled, 2 when there is none.
uint32_t GetRule(std::wstring_view name, Rule* rule);
// Adds a rule (another one of the same name may exist).
uint32_t AddRule(const Rule& rule);
// Change the first rule named `name`.
uint32_t SetApplicationName(std::wstring_view name, std::wstring_view application_name);
uint32_t SetEnabled(std::wstring_view name, bool enabled);
// Removes every rule named `name`; 2 when there was none.
uint32_t RemoveRule(std::wstring_view name);
// All rules, oldest first.
std::vector<Rule> ListRules();

// The cause of the last store failure (31): "<store>: <why>" ("database is locked", "a link",
// ...), "" when none happened since the last call. Any thread.
std::string TakeFailure();

// Test hook: while set, changes to existing rules (SetApplicationName, SetEnabled) answer 5; rules
// can still be read, added and removed. Per process.
void RefuseRuleUpdatesForTesting(bool refuse);

// Test hook: called (on the calling thread) when a run that must make the store private finds the
// store's lock held by another run, before it waits for it. An empty function removes it. Per
// process.
void SetStoreLockBusyObserverForTesting(std::function<void()> observer);

}  // namespace platform::firewall
