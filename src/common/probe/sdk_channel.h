// The identifier channel: the distribution channel on whose behalf the product identifies the
// machine. Each channel has a kind; the installer runs on the maker's channel "Halcyte" (kind 1).
//
//   auto channel = sdk_channel::GetCurrentChannel();   // never null
//   int32_t kind = channel->GetInfo().kind;
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sdk_channel {

struct ChannelInfo {
  int32_t kind = 0;
  std::string app_key;  // empty for both channels
};

class OrdelChannelInterface {
 public:
  virtual ~OrdelChannelInterface() = default;
  virtual ChannelInfo GetInfo() = 0;
  virtual std::string GetId() = 0;

  // A new channel of that id (letter case ignored), or null for an unknown id.
  static std::shared_ptr<OrdelChannelInterface> createInterfaceFromId(const std::string& id);
};

// The channel types: their id and kind.
struct Three60OrdelChannel {
  static constexpr const char* kId = "360";
  static constexpr int32_t kKind = 0;
};
struct HalcyteOrdelChannel {
  static constexpr const char* kId = "Halcyte";
  static constexpr int32_t kKind = 1;
};

template <typename Channel>
class OrdelChannelInterfaceImpl : public OrdelChannelInterface {
 public:
  ChannelInfo GetInfo() override { return ChannelInfo{Channel::kKind, std::string()}; }
  std::string GetId() override { return Channel::kId; }
};

// The process's channel, chosen once: the maker's channel.
std::shared_ptr<OrdelChannelInterface> GetCurrentChannel();

}  // namespace sdk_channel
