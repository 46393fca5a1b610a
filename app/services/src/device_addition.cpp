/*
 * Answers questions about the device: identifiers, user agent, carrier, disk space and media
 * support. Most answers are read from platform::device_facts() at the time of the call. The
 * identifiers build on each other: GUID() takes the stored value if there is one, else derives it
 * from the hardware address through customIdentifier(), or from a random UUID(), and stores the
 * result.
 */
#include "app/services/device_addition.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "app/utils/addition.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/settings_store.h"

namespace Addition {
namespace {

// The GUID is stored under this key; with another key, devices that already have one would no
// longer find it.
constexpr const char* kGuidKey = "MarskClient_GUIDNEWKEY";

std::string identity_interface() {
  std::string name = platform::device_facts().identity_interface;
  return name.empty() ? platform::default_identity_interface() : name;
}

}  // namespace

std::optional<std::string> macAddress() {
  const platform::HardwareAddressResult r = platform::hardware_address(identity_interface());
  if (!r.address) {
    switch (r.error) {
      case platform::HardwareAddressError::kNoInterface:
        platform::log_plain("Error: if_nametoindex error");
        break;
      case platform::HardwareAddressError::kListFailed:
        platform::log_plain("Error: sysctl, take 1");
        break;
      case platform::HardwareAddressError::kNoLinkAddress:
        platform::log_plain("Error: sysctl, take 2");
        break;
    }
    return std::nullopt;
  }
  const auto& a = *r.address;
  // Six pairs of digits, five colons and the ending NUL make 18.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return std::string(buf);
}

std::optional<std::string> customIdentifier() {
  auto mac = macAddress();
  if (!mac) return std::nullopt;
  return md5Digest(*mac);
}

std::string UUID() {
  static std::mutex m;
  static std::random_device rd;
  static std::mt19937_64 gen(rd());
  uint64_t hi, lo;
  {
    // The generator is shared by all threads, and drawing from it changes its state.
    std::lock_guard<std::mutex> lock(m);
    hi = gen();
    lo = gen();
  }
  // Clears bits 12 to 15 and sets them to 4, so the third group starts with "4".
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08llX-%04llX-%04llX-%04llX-%012llX",
                static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

std::string GUID() {
  auto store = platform::SettingsStore::standard();
  if (auto stored = store->string_value(kGuidKey); stored && !stored->empty()) return *stored;
  std::string guid;
  if (auto id = customIdentifier()) {
    guid = md5Digest("&&" + *id + "&");
  } else {
    // Every machine without a hardware address would otherwise get the digest of "&&(null)&".
    guid = md5Digest(UUID());
  }
  // Stored at once, because the UUID branch would give a different value on the next call.
  store->set(kGuidKey, guid);
  store->synchronize();
  return guid;
}

std::string machine() { return platform::device_facts().machine; }

std::string appVersion() { return platform::device_facts().app_version; }

std::string defaultUserAgent() {
  // Built on the first call and kept, so later changes to the facts do not show in it.
  static const std::string agent = [] {
    const platform::DeviceFacts f = platform::device_facts();
    // An unknown idiom counts as a phone; only a known "not a phone" gives the HD name.
    const bool hd = f.phone_idiom.has_value() && !*f.phone_idiom;
    return std::string(hd ? "Marsk HD" : "Marsk") + ";" + f.app_version + ";" + f.system_name + ";" +
           f.system_version + ";" + f.machine;
  }();
  return agent;
}

std::optional<std::string> carrier() {
  const platform::DeviceFacts f = platform::device_facts();
  if (!f.carrier_name || f.carrier_name->empty()) return std::nullopt;
  return *f.carrier_name + "_" + f.carrier_country_code.value_or("(null)") +
         f.carrier_network_code.value_or("(null)");
}

// Adds up file sizes recursively, including the size of each subdirectory's own entry but not that
// of `path` itself. A directory that cannot be opened counts as 0.
uint64_t fileDirSize(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  uint64_t total = 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = path + (!path.empty() && path.back() == '/' ? "" : "/") + name;
    struct stat st{};
    // lstat() does not follow links, so a link to a parent directory cannot cause endless
    // recursion. Entries that cannot be examined are skipped.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += fileDirSize(full);
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
  closedir(dir);
  return total;
}

bool isCameraAvailable() { return platform::device_facts().camera_available; }

bool supportCamera() {
  const auto f = platform::device_facts();
  return f.camera_available && f.camera_movies;
}

bool supportPhotoLibrary() { return platform::device_facts().photo_library_movies; }

bool isDeviceSupportedM3U8() {
  const std::string m = machine();
  // The name is looked up inside the list of models without support; an empty name would be found
  // in it, so it is tested first and counts as supported.
  return m.empty() || std::string("iPhone1,1|iPhone1,2|iPod1,1|iPod2,1|iPod2,2").find(m) == std::string::npos;
}

bool isDeviceVersionGE3Dot2() {
  // strtof() stops at the second dot: "3.1.3" reads as 3.1 and gives false. Text without a leading
  // number reads as 0.
  return std::strtof(platform::device_facts().system_version.c_str(), nullptr) >= 3.2f;
}

uint64_t totalDiskSpace() {
  struct statvfs s{};
  if (statvfs(platform::device_facts().home_dir.c_str(), &s) != 0) return 0;
  // f_blocks counts units of f_frsize, not of f_bsize.
  return static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
}

uint64_t freeDiskSpace() {
  struct statvfs s{};
  if (statvfs(platform::device_facts().home_dir.c_str(), &s) != 0) return 0;
  // f_bavail leaves out the blocks reserved for privileged users, so this can be less than all
  // free space.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

std::optional<std::string> netAgent() { return platform::device_facts().proxy_host; }

std::string getIDFA() {
  // Read from the facts at each call (cheap), so that a test can play a device of another system.
  const int major = std::atoi(platform::device_facts().system_version.c_str());
  // atoi() keeps the part before the first dot, so "5.1.1" gives 5 and an empty result, as does a
  // version that cannot be read.
  if (major < 6) return {};
  return platform::device_facts().advertising_id;
}

}  // namespace Addition
