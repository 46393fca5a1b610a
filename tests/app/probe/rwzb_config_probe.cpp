// Writes or reads configuration settings in a process of its own: "write" stores a known set,
// "read" prints every setting as one JSON object (types kept) on standard output.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/services/rwzb_config.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  RWZBConfig& c = RWZBConfig::sharedInstance();
  if (std::strcmp(argv[1], "write") == 0) {
    c.setPlayVolume(0.25f);
    c.setNickName(std::string("Mira"));
    c.setWatchTime(30);
    c.setPlayTime(90.5);
    c.setIsEyeshield(true);
    c.setCanSearch(false);
    c.setForbiddenDate(platform::Date{1700000000.5});
    c.setHdType(std::string("m3u8_mp4"));
    c.setIsDayEndTime(true);  // left to the store to save
    return 0;
  }
  nlohmann::ordered_json out;
  out["guid"] = c.guid();
  out["playVolume"] = c.playVolume();
  out["nickName"] = c.nickName();
  out["sex"] = c.sex();
  out["watchTime"] = c.watchTime();
  out["sleepTime"] = c.sleepTime();
  out["playTime"] = c.playTime();
  out["isEyeshield"] = c.isEyeshield();
  out["canSearch"] = c.canSearch();
  out["showFavor"] = c.showFavor();
  out["isDayEndTime"] = c.isDayEndTime();
  auto fd = c.forbiddenDate();
  out["forbiddenDate"] = fd ? nlohmann::ordered_json(fd->seconds_since_1970) : nullptr;
  out["hdType"] = c.hdType() ? nlohmann::ordered_json(*c.hdType()) : nullptr;
  out["pid"] = c.pid() ? nlohmann::ordered_json(*c.pid()) : nullptr;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
