/*
 * Gathers facts about the host (system, screen, identifiers, proxy) and reads network hardware
 * addresses. Facts come from an override when one is set, else from values worked out once and
 * kept; setting facts replaces the override and resetting drops it. One mutex guards both. The
 * address lookups ignore the override and walk the interface list afresh on each call.
 */
#include "platform/device.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/env.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::optional<DeviceFacts> g_override;

std::string read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// 128-bit FNV-1a, enough to turn the machine id into an application-specific identifier without
// handing the machine id itself to a server.
std::string hash128_hex(const std::string& text) {
  unsigned __int128 h = (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) |
                        0x62b821756295c58dULL;
  const unsigned __int128 prime = (static_cast<unsigned __int128>(0x0000000001000000ULL) << 64) |
                                  0x000000000000013BULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= prime;
  }
  // Two halves of 16 zero-padded digits plus the terminator; the plain cast of h keeps its low 64
  // bits.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h >> 64),
                static_cast<unsigned long long>(h));
  return buf;
}

// Expects 32 digits and groups them 8-4-4-4-12 in upper case: 0123456789abcdef0123456789abcdef
// becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
std::string as_uuid(const std::string& hex32) {
  std::string u = hex32;
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) +
         "-" + u.substr(20, 12);
}

bool all_zero(const HardwareAddress& a) {
  for (auto b : a)
    if (b) return false;
  return true;
}

}  // namespace

DeviceFacts system_device_facts() {
  DeviceFacts f;
  utsname u{};
  if (uname(&u) == 0) {
    f.system_name = u.sysname;
    f.system_version = u.release;
    f.machine = u.machine;
  } else {
    f.system_name = "Linux";
  }
  f.phone_idiom = std::nullopt;  // a Linux host has no interface idiom
  f.screen_width = 1280;         // the headless surface the demo draws into
  f.screen_height = 720;
  f.app_version = "1.0";
  std::string machine_id = read_first_line("/etc/machine-id");
  if (machine_id.empty()) machine_id = read_first_line("/var/lib/dbus/machine-id");
  if (machine_id.empty()) machine_id = std::string(u.nodename);
  // The differing prefixes give two unlike identifiers from one machine id. Both stay the same
  // between runs while that id does; editing a prefix changes the identifier.
  f.open_device_id = hash128_hex("zizezer-open-device-id:" + machine_id);
  f.advertising_id = as_uuid(hash128_hex("zizezer-advertising-id:" + machine_id));
  f.home_dir = get_env("HOME").value_or("/");
  if (auto proxy = get_env("http_proxy"); proxy && !proxy->empty()) {
    // Keeps only the host. The scheme goes first, as its colon would otherwise end the host, then
    // the login up to the last @, then port and path: user:pw@cache:3128 leaves cache.
    std::string p = *proxy;
    if (auto s = p.find("://"); s != std::string::npos) p = p.substr(s + 3);
    if (auto at = p.rfind('@'); at != std::string::npos) p = p.substr(at + 1);
    p = p.substr(0, p.find_first_of(":/"));
    if (!p.empty()) f.proxy_host = p;
  }
  return f;
}

DeviceFacts device_facts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_override) return *g_override;
  // Worked out on the first call that finds no override; later changes to the environment do not
  // show.
  static const DeviceFacts system = system_device_facts();
  return system;
}

void set_device_facts(DeviceFacts facts) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = std::move(facts);
}

void set_phone_screen(double width, double height, double scale) {
  // Starts from the current facts, so the other fields of an earlier override survive. The calls
  // that read and store them each take the mutex, so it must not be held here.
  DeviceFacts f = device_facts();
  f.screen_width = width;
  f.screen_height = height;
  f.screen_scale = scale;
  f.phone_idiom = true;
  f.orientation = 1;
  set_device_facts(std::move(f));
}

void reset_device_facts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override.reset();
}

HardwareAddressResult hardware_address(const std::string& name) {
  HardwareAddressResult r;
  // Checked first, so that an unknown name is told apart from an interface without a usable
  // address.
  if (name.empty() || if_nametoindex(name.c_str()) == 0) {
    r.error = HardwareAddressError::kNoInterface;
    return r;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    r.error = HardwareAddressError::kListFailed;
    return r;
  }
  r.error = HardwareAddressError::kNoLinkAddress;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
    if (name != it->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    HardwareAddress a{};
    std::memcpy(a.data(), ll->sll_addr, 6);
    if (all_zero(a)) continue;
    r.address = a;
    break;
  }
  freeifaddrs(list);
  return r;
}

std::string default_identity_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string chosen;
  // Stops at the first interface that qualifies, so list order decides; the name stays empty when
  // none does.
  for (ifaddrs* it = list; it && chosen.empty(); it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    HardwareAddress a{};
    std::memcpy(a.data(), ll->sll_addr, 6);
    if (!all_zero(a)) chosen = it->ifa_name;
  }
  freeifaddrs(list);
  return chosen;
}

}  // namespace platform
