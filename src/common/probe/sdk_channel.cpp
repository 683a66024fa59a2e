/*
 * Keeps a table of channel factories keyed by id, with ASCII letter case ignored, built once on
 * first use. createInterfaceFromId looks up an id and calls its factory, giving a fresh object on
 * every call. GetCurrentChannel instead creates one channel on its first call and returns that
 * same shared object afterwards.
 */
#include "common/probe/sdk_channel.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace sdk_channel {
namespace {

// Only ASCII capitals fold. Every other byte is compared as it is.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

struct FoldedHash {
  // Hashing the folded copy makes keys that FoldedEqual treats as equal hash alike, which the
  // unordered_map lookup relies on.
  size_t operator()(const std::string& text) const {
    std::string folded(text);
    for (char& c : folded) c = FoldCase(c);
    return std::hash<std::string>()(folded);
  }
};

struct FoldedEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
  }
};

using Factory = std::function<std::shared_ptr<OrdelChannelInterface>()>;
using FactoryTable = std::unordered_map<std::string, Factory, FoldedHash, FoldedEqual>;

template <typename Channel>
void Register(FactoryTable& table) {
  // emplace keeps the first factory if an id is registered twice.
  table.emplace(Channel::kId, [] { return std::make_shared<OrdelChannelInterfaceImpl<Channel>>(); });
}

const FactoryTable& Factories() {
  // A static local is initialised only once, even when several threads make the first call
  // together.
  static const FactoryTable table = [] {
    FactoryTable made;
    Register<Three60OrdelChannel>(made);
    Register<HalcyteOrdelChannel>(made);
    return made;
  }();
  return table;
}

}  // namespace

std::shared_ptr<OrdelChannelInterface> OrdelChannelInterface::createInterfaceFromId(
    const std::string& id) {
  const FactoryTable& table = Factories();
  const auto it = table.find(id);
  return it == table.end() ? nullptr : it->second();
}

std::shared_ptr<OrdelChannelInterface> GetCurrentChannel() {
  static std::once_flag once;
  static std::shared_ptr<OrdelChannelInterface> current;
  std::call_once(once, [] {
    // If the lookup ever yields null, the next line builds the channel directly, so the result is
    // never null.
    current = OrdelChannelInterface::createInterfaceFromId(HalcyteOrdelChannel::kId);
    if (!current) current = std::make_shared<OrdelChannelInterfaceImpl<HalcyteOrdelChannel>>();
  });
  return current;
}

}  // namespace sdk_channel
