/*
 * Answers the WLAN client calls from the host's network interfaces; the only state is a static
 * token whose address is the one valid handle. WirelessInterfaces scans /sys/class/net below the
 * sys root. OpenHandle uses the scan to refuse a handle when no wireless interface exists, and
 * EnumInterfaces uses it to map each interface's operstate to a state. QueryCurrentConnection
 * reads the SSID from a fixture file, or asks the kernel over generic netlink through Nl80211Ssid.
 * Nl80211Ssid first resolves the nl80211 family id and then queries the interface, each through
 * one Request on one socket. Objects handed out by pointer come from new and go back through
 * FreeMemory.
 */
#include "platform/stores/wlan.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/files/sys_root.h"
#include "platform/base/text.h"
#include "platform/base/win32_error.h"

namespace platform::wlan {
namespace {
namespace fs = std::filesystem;

// 1062 answers when there is no wireless interface, and 5023 when an interface has no SSID to
// report.
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorInvalidState = 5023;

// The handle is a token: the calls keep no state of their own.
int g_handle_token = 0;

// The wireless interfaces, by name; none when /sys/class/net cannot be read.
std::optional<std::vector<std::string>> WirelessInterfaces(uint32_t* error) {
  const fs::path net = SysRootPath("/sys/class/net");
  std::error_code ec;
  // The error_code overload keeps an unreadable directory from throwing. Its errno becomes the
  // Win32 code that EnumInterfaces returns.
  fs::directory_iterator it(net, ec);
  if (ec) {
    *error = Win32FromErrno(ec.value());
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing stops the scan and keeps the interfaces found so far.
    if (ec) break;
    const fs::path dir = it->path();
    // An interface counts as wireless when either entry exists in its directory.
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
      names.push_back(dir.filename().string());
    }
  }
  // Sorting gives both callers the same order, whatever order the directory yields.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- nl80211 -----------------------------------------------------------------------------------

struct NetlinkSocket {
  NetlinkSocket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (fd >= 0) {
      // With a two-second receive time-out, recv fails instead of blocking when the kernel does
      // not answer, and Request then returns none.
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
  }
  ~NetlinkSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

void PutAttribute(std::vector<uint8_t>& message, uint16_t type, const void* data, size_t size) {
  nlattr attribute{};
  // The length counts the 4-byte header and the payload but not the padding: an 8-byte payload
  // gives nla_len 12 and a 4-byte index gives 8. The resize pads the attribute to a multiple of
  // four with zeros.
  attribute.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
  attribute.nla_type = type;
  const size_t at = message.size();
  message.resize(at + NLA_ALIGN(attribute.nla_len), 0);
  std::memcpy(message.data() + at, &attribute, sizeof(attribute));
  std::memcpy(message.data() + at + NLA_HDRLEN, data, size);
}

// Sends one generic-netlink request and returns the attributes of the first answer; none on an
// error answer or no answer.
std::optional<std::vector<std::pair<uint16_t, std::string>>> Request(
    int fd, uint16_t family, uint8_t command, const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> message(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  message.insert(message.end(), attributes.begin(), attributes.end());
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_len = static_cast<uint32_t>(message.size());
  header->nlmsg_type = family;
  // No acknowledgement is requested, so the first message read is either the answer itself or an
  // error message.
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = 1;
  auto* generic = reinterpret_cast<genlmsghdr*>(message.data() + NLMSG_HDRLEN);
  generic->cmd = command;
  generic->version = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> answer(16384);
  // Only one datagram is read. An answer longer than the buffer arrives cut, its nlmsg_len then
  // exceeds got, and NLMSG_OK refuses it.
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  if (got < static_cast<ssize_t>(NLMSG_HDRLEN)) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
  // NLMSG_OK ensures nlmsg_len is no more than the bytes received, so the attribute walk below,
  // bounded by nlmsg_len, stays inside the buffer.
  if (!NLMSG_OK(reply, static_cast<uint32_t>(got)) || reply->nlmsg_type == NLMSG_ERROR ||
      reply->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) {
    return std::nullopt;
  }
  std::vector<std::pair<uint16_t, std::string>> result;
  size_t offset = NLMSG_HDRLEN + GENL_HDRLEN;
  while (offset + NLA_HDRLEN <= reply->nlmsg_len) {
    nlattr attribute{};
    std::memcpy(&attribute, answer.data() + offset, sizeof(attribute));
    // A length shorter than the header, or one running past the message, ends the walk and keeps
    // the attributes already read.
    if (attribute.nla_len < NLA_HDRLEN || offset + attribute.nla_len > reply->nlmsg_len) break;
    // The mask drops the nested and byte-order flag bits, so callers compare plain attribute
    // types.
    result.emplace_back(static_cast<uint16_t>(attribute.nla_type & NLA_TYPE_MASK),
                        std::string(reinterpret_cast<const char*>(answer.data() + offset + NLA_HDRLEN),
                                    attribute.nla_len - NLA_HDRLEN));
    offset += NLA_ALIGN(attribute.nla_len);
  }
  return result;
}

// The SSID the kernel reports for a connected station interface.
std::optional<std::string> Nl80211Ssid(const std::string& interface_name) {
  // An unknown interface name gives index 0, and no request is sent.
  const unsigned index = ::if_nametoindex(interface_name.c_str());
  if (index == 0) return std::nullopt;
  NetlinkSocket socket;
  if (socket.fd < 0) return std::nullopt;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return std::nullopt;
  std::vector<uint8_t> name_attribute;
  // The nl80211 family id is not fixed, so it is asked of the generic netlink controller by name.
  // The size includes the terminating NUL.
  PutAttribute(name_attribute, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME, sizeof(NL80211_GENL_NAME));
  auto family = Request(socket.fd, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, name_attribute);
  if (!family) return std::nullopt;
  uint16_t family_id = 0;
  for (const auto& [type, data] : *family) {
    // The id is a 16-bit value in host order at the start of the payload; if several come, the
    // last one wins.
    if (type == CTRL_ATTR_FAMILY_ID && data.size() >= 2) std::memcpy(&family_id, data.data(), 2);
  }
  if (family_id == 0) return std::nullopt;
  std::vector<uint8_t> index_attribute;
  const uint32_t index32 = index;
  PutAttribute(index_attribute, NL80211_ATTR_IFINDEX, &index32, sizeof(index32));
  auto answer = Request(socket.fd, family_id, NL80211_CMD_GET_INTERFACE, index_attribute);
  if (!answer) return std::nullopt;
  for (const auto& [type, data] : *answer) {
    // The SSID is returned as raw bytes. An interface with no SSID attribute in the answer gives
    // none.
    if (type == NL80211_ATTR_SSID) return data;
  }
  return std::nullopt;
}

}  // namespace

uint32_t OpenHandle(uint32_t client_version, uint32_t* negotiated, Handle* handle) {
  // Only versions 1 and 2 are accepted, and the negotiated version echoes the one asked for.
  if (!handle || (client_version != 1 && client_version != 2)) return kErrorInvalidParameter;
  uint32_t error = 0;
  auto names = WirelessInterfaces(&error);
  if (!names || names->empty()) return kErrorServiceNotActive;
  if (negotiated) *negotiated = client_version;
  *handle = &g_handle_token;
  return 0;
}

uint32_t CloseHandle(Handle handle) { return handle == &g_handle_token ? 0 : 6; }

uint32_t EnumInterfaces(Handle handle, InterfaceList** list) {
  if (handle != &g_handle_token || !list) return kErrorInvalidParameter;
  uint32_t error = 0;
  auto names = WirelessInterfaces(&error);
  // Unlike OpenHandle, an empty interface list succeeds here with an empty list; only a failed
  // scan answers an error.
  if (!names) return error ? error : kErrorServiceNotActive;
  auto* result = new InterfaceList();
  for (const std::string& name : *names) {
    InterfaceInfo info;
    info.name = FromUtf8(name);
    const std::string operstate =
        ReadSysLine("/sys/class/net/" + name + "/operstate").value_or("");
    if (operstate == "up") info.state = kStateConnected;
    else if (operstate == "dormant") info.state = kStateAuthenticating;
    result->items.push_back(std::move(info));
  }
  *list = result;
  return 0;
}

uint32_t QueryCurrentConnection(Handle handle, const std::wstring& interface_name,
                                ConnectionAttributes** attributes) {
  if (handle != &g_handle_token || !attributes) return kErrorInvalidParameter;
  const std::string name = ToUtf8(interface_name);
  // These checks keep the name a single path element below /sys/class/net, so the fixture path
  // names a file in that interface's own directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return kErrorInvalidParameter;
  }
  std::optional<std::string> ssid;
  if (SysRootIsFixture()) {
    ssid = ReadSysFile("/sys/class/net/" + name + "/wireless/ssid");
  } else {
    ssid = Nl80211Ssid(name);
  }
  if (!ssid) return kErrorInvalidState;
  auto* result = new ConnectionAttributes();
  // SSIDs longer than the 32-byte field are cut: a 40-byte value gives ssid_length 32.
  result->ssid_length = static_cast<uint32_t>(std::min<size_t>(ssid->size(), sizeof(result->ssid)));
  std::memcpy(result->ssid, ssid->data(), result->ssid_length);
  *attributes = result;
  return 0;
}

// Each frees an object that the matching call created with new; delete of null does nothing.
void FreeMemory(InterfaceList* list) { delete list; }
void FreeMemory(ConnectionAttributes* attributes) { delete attributes; }

}  // namespace platform::wlan
