/*
 * Keeps the app's settings and parental limits in the platform settings store and decides from
 * them whether video may play. Reads go through small helpers that treat bad values as missing,
 * and the setters write straight to the store, so the object itself holds little beyond the server
 * table and a cached first_time date. The playback checks run in a fixed order (closed hours,
 * timed lock, watch and rest cycle) and change stored flags as they go. Deadlines and times of day
 * are taken from the server clock, which is the device clock minus a stored offset.
 */
#include "app/services/rwzb_config.h"

#include <cmath>

#include "app/services/device_addition.h"
#include "app/services/json_limits.h"
#include "app/services/services_config.h"
#include "app/utils/addition.h"
#include "app/utils/format_time.h"
#include "platform/device.h"
#include "platform/settings_store.h"

namespace {

using platform::SettingsStore;
using Date = platform::Date;

std::shared_ptr<SettingsStore> store() { return SettingsStore::standard(); }

std::optional<std::string> text(const char* key) { return store()->string_value(key); }
// An empty string counts as missing here, so a caller's value_or covers both cases.
std::optional<std::string> nonEmptyText(const char* key) {
  auto t = text(key);
  if (t && t->empty()) return std::nullopt;
  return t;
}
// The settings file is outside input (anything may have edited it): a number or a date that is not
// finite or lies outside what its setting can mean reads as missing, so that no conversion or
// arithmetic below ever sees it (1e300 minutes would make the integer and float conversions
// undefined).
constexpr double kMinutesBound = 366.0 * 24 * 60;  // a year of minutes
constexpr double kSecondsBound = 1e12;              // some 30,000 years of seconds
constexpr double kAnyNumberBound = 1e15;            // whole numbers stay exact below 2^53
// Year 0 to year 9999, what the date texts can show.
constexpr double kEarliestDate = -62167219200.0;
constexpr double kLatestDate = 253402300799.0;
// The server clock's offset from the device clock.
constexpr double kOffsetBound = 1e11;

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// The bounds are inclusive, and a bad value is dropped rather than clamped: with bounds 0 and 1, a
// stored 1 is kept while 1.5 reads as missing.
std::optional<double> number(const char* key, double lo, double hi) {
  auto v = store()->double_value(key);
  if (!v || !within(*v, lo, hi)) return std::nullopt;
  return v;
}
std::optional<Date> date(const char* key) {
  auto d = store()->date_value(key);
  if (!d || !within(d->seconds_since_1970, kEarliestDate, kLatestDate)) return std::nullopt;
  return d;
}
// Device time minus server time, so a positive value means the device clock runs ahead.
std::optional<double> serverOffset() {
  return number("ServerTimeInitial", -kOffsetBound, kOffsetBound);
}
bool flag(const char* key, bool fallback) { return store()->bool_value(key).value_or(fallback); }

// With save false the value is set but synchronize is not called. The isDayEndTime and
// isEnterClosedTime setters use this.
void put(const char* key, platform::SettingValue v, bool save = true) {
  auto s = store();
  s->set(key, std::move(v));
  if (save) s->synchronize();
}
void drop(const char* key) {
  auto s = store();
  s->remove(key);
  s->synchronize();
}

// A value of another type, such as a number, reads as missing. The contains test has to come
// before the const operator[], which must not be given an absent key.
std::optional<std::string> textAt(const apputils::Json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

// The inner call repeats the object test, so a key that holds a plain string instead of a table
// gives nullopt.
std::optional<std::string> textAt(const apputils::Json& j, const char* key, const char* sub) {
  if (j.is_object() && j.contains(key)) return textAt(j[key], sub);
  return std::nullopt;
}

// Gives 0 to 1439, for example 22*60 + 30 = 1350 for 22:30. The calendar day is ignored, which
// lets a stored start or end time from any day be compared with today's clock.
int minuteOfDay(Date d) {
  return std::atoi(FormatTime::stringFromDate(d, "HH").c_str()) * 60 +
         std::atoi(FormatTime::stringFromDate(d, "mm").c_str());
}

}  // namespace

RWZBConfig& RWZBConfig::sharedInstance() {
  // The static initializer runs once even with concurrent first callers, and loadConfig finishes
  // before anyone gets the reference. The object is never deleted, so it stays usable during
  // program exit.
  static RWZBConfig* instance = [] {
    auto* c = new RWZBConfig;
    c->loadConfig();
    return c;
  }();
  return *instance;
}

apputils::Json RWZBConfig::configSysInfo() const {
  apputils::Json j = appservices::services_config()->services;
  // Falling back to an empty object lets loadConfig look up keys without testing the type again.
  return j.is_object() ? j : apputils::Json::object();
}

void RWZBConfig::loadConfig() {
  const apputils::Json info = configSysInfo();
  const char* which = isDebug_ ? "debug" : "release";
  // Without a matching table each text field becomes nullopt. All of them are reassigned on every
  // load, so no debug value survives a switch to release.
  const apputils::Json table = info.contains(which) ? info[which] : apputils::Json::object();
  pid_ = textAt(table, "pid", "ipad");
  secret_ = textAt(table, "secret", "ipad");
  server_ = textAt(table, "server");
  staticServer_ = textAt(table, "statis");
  msgServer_ = textAt(table, "msg");
  userServer_ = textAt(table, "user");
  playServer_ = textAt(table, "play");
  commonServer_ = textAt(table, "common");
  serverTimeOutSecends_ = 3600;
}

void RWZBConfig::setIsDebug(bool on) {
  isDebug_ = on;
  // The server fields are copies taken from the table for the current mode, so they must be
  // reloaded whenever the mode changes.
  loadConfig();
}

// --- identifiers -------------------------------------------------------------------------------

std::string RWZBConfig::guid() const { return Addition::GUID(); }

std::string RWZBConfig::ouid() const { return platform::device_facts().open_device_id; }

std::string RWZBConfig::did() const {
  // The set is the system's own, with its doubled K; the percent sign is in it.
  static const std::string kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLKMNOPQRSTUVWXYZ0123456789%";
  std::string out;
  // Characters outside the set are dropped, not replaced: "ab-12" becomes "ab12".
  for (char c : ouid())
    if (kAllowed.find(c) != std::string::npos) out.push_back(c);
  return out;
}

// Lowercasing before hashing gives the same digest whichever case the address is reported in.
// Without an address there is no digest, and commonParams then sends an empty string.
std::optional<std::string> RWZBConfig::gdid() const {
  auto mac = Addition::macAddress();
  if (!mac) return std::nullopt;
  std::string lower = *mac;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Addition::md5Digest(lower);
}

// ordered_json keeps the keys in insertion order, so moving a line here changes the order of the
// serialized output. pid, idfa, deviceid and mac are left out when there is no value, while gdid
// is always present. The app and system versions each go out under two keys.
nlohmann::ordered_json RWZBConfig::commonParams() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  const platform::DeviceFacts f = platform::device_facts();
  if (pid_) p["pid"] = *pid_;
  p["guid"] = guid();
  p["gdid"] = gdid().value_or("");
  p["ouid"] = ouid();
  const std::string idfa = Addition::getIDFA();
  if (Addition::isNotBlankString(std::optional<std::string>(idfa))) p["idfa"] = idfa;
  p["appname"] = "Marsk";
  p["appver"] = Addition::appVersion();
  p["ver"] = Addition::appVersion();
  p["brand"] = "apple";
  p["btype"] = Addition::machine();
  p["os"] = "ios";
  p["osver"] = f.system_version;
  p["os_ver"] = f.system_version;
  p["useragent"] = Addition::defaultUserAgent();
  p["wt"] = Addition::screenWidth();
  p["ht"] = Addition::screenHeight();
  if (auto id = Addition::customIdentifier()) p["deviceid"] = *id;
  if (auto mac = Addition::macAddress()) p["mac"] = *mac;
  return p;
}

// --- server clock ------------------------------------------------------------------------------

void RWZBConfig::setServerTime(double serverSeconds) {
  const double now = std::trunc(platform::date_now().seconds_since_1970);
  // With the device at 1000 and the server at 940 the offset is 60, and serverTime later gives
  // 1000 - 60 = 940. A NaN or infinite argument makes the offset non-finite, so the range test
  // below rejects it and the old offset stays.
  const double offset = std::trunc(now - serverSeconds);
  // A server time that no clock could show is not an offset to keep.
  if (!within(offset, -kOffsetBound, kOffsetBound)) return;
  put("ServerTimeInitial", static_cast<int64_t>(offset));
}

// Whole seconds, unlike serverDate, which keeps the fraction. With no usable offset both fall back
// to the device clock.
double RWZBConfig::serverTime() const {
  const double now = std::trunc(platform::date_now().seconds_since_1970);
  return now - serverOffset().value_or(0);
}

RWZBConfig::Date RWZBConfig::serverDate() const {
  return Date{platform::date_now().seconds_since_1970 - serverOffset().value_or(0)};
}

// --- play gating -------------------------------------------------------------------------------

int RWZBConfig::PlayableStatus() {
  // The first failing check decides the result: 3 for closed hours, 2 for the lock, 1 for the
  // watch limit, 0 for playable. Later checks do not run then, so their changes to the stored
  // flags wait for a call that gets that far.
  if (!checkCloseStaus()) return 3;
  if (!checkForbiddenStaus()) return 2;
  if (!checkEyeshieldStaus()) return 1;
  return 0;
}

// Not a plain query: it runs the checks above, which can start or end a lock or a rest period.
bool RWZBConfig::checkPlayable() { return PlayableStatus() == 0; }

// True means this check does not block playback. The window counts only while isOpenedTime is set.
bool RWZBConfig::checkCloseStaus() {
  if (!isOpenedTime()) return true;
  const int now = minuteOfDay(serverDate());
  const int start = minuteOfDay(forbiddenStartTime());
  const int end = minuteOfDay(forbiddenEndTime());
  bool inside = false;
  // The start minute is inside and the end minute is not. For 22:00 to 06:00 (1320 to 360) the
  // window wraps past midnight: 1380 and 359 are inside, 360 is outside. Equal start and end times
  // give no window at all.
  if (start < end) inside = start <= now && now < end;
  else if (start > end) inside = (start <= now && now <= 1439) || (0 <= now && now < end);
  if (inside) {
    // isEnterClosedTime remembers that the entry was handled, so the clearing and the
    // open-to-close flag happen once per window and not on every call.
    if (!isEnterClosedTime()) {
      setIsEnterClosedTime(true);
      clearForbiddenSetting();
      clearEyeshieldSetting();
      setIsOpenToClose(true);
    }
    return false;
  }
  // The first check after the window ends still answers false while it records the change to open;
  // the next one passes.
  if (isEnterClosedTime()) {
    setIsEnterClosedTime(false);
    setIsCloseToOpen(true);
    return false;
  }
  return true;
}

bool RWZBConfig::checkForbiddenStaus() {
  // Whole minutes: a stored 0.5 becomes 0 and starts no lock.
  const auto m = static_cast<int64_t>(forbiddenTime());
  if (m > 0) {
    // The deadline is fixed on the first check that sees the lock time. With 30 minutes at server
    // time 1000 it is 1000 + 1800 = 2800, and later checks compare against that instead of pushing
    // it forward.
    if (!forbiddenDate()) {
      setForbiddenDate(Date{serverDate().seconds_since_1970 + static_cast<double>(m) * 60});
      clearEyeshieldSetting();
      setIsOpenToClose(false);
      setIsLock(true);
    }
    auto until = forbiddenDate();
    if (until && until->seconds_since_1970 > serverDate().seconds_since_1970) return false;
    // The order matters: clearForbiddenSetting resets the unlock flag, so it has to be raised
    // afterwards.
    clearForbiddenSetting();
    setIsUnlock(true);
    return true;
  }
  // With no deadline stored, the mark is used up here: the unlock flag is raised and the time goes
  // back to 0, so the next check takes the plain path below.
  if (m == -99) {
    if (forbiddenDate()) return true;
    setIsLock(false);
    setIsUnlock(true);
    setForbiddenTime(0);
    clearEyeshieldSetting();
    return true;
  }
  return true;
}

bool RWZBConfig::checkEyeshieldStaus() {
  if (!isEyeshield()) return true;
  // Play time is stored in seconds and the watch limit in minutes, hence the division.
  const float played = static_cast<float>(playTime()) / 60.0f;
  const float w = static_cast<float>(watchTime());
  // A watch time of 0 (or less) means no limit rather than a division by zero.
  if (w <= 0) return true;
  if (played < w) {
    // The bar falls from 24 to 1 as the limit is used up. With a limit of 45, 0 minutes played
    // gives 24, and 22.5 minutes gives 24 - ceil(11.5) = 12.
    setPowerBarTime(24.0 - std::ceil(played / w * 23.0f));
    return true;
  }
  // isDayEndTime guards the start of the rest, so the start time is stored once. Storing it on
  // each check would keep the elapsed rest near zero and the rest would not end.
  if (!isDayEndTime()) {
    setIsDayEndTime(true);
    setSleepStartTime(serverDate());
    clearPlayableEffects();
    setIsWatchToSleep(true);
  }
  const float rest =
      static_cast<float>((serverDate().seconds_since_1970 - sleepStartTime().seconds_since_1970) / 60.0);
  const float r = static_cast<float>(sleepTime());
  if (r <= 0) {
    // No rest asked for: the rest is over at once (and not divided by zero).
    setPowerBarTime(24);
  } else {
    // The bar fills again during the rest: with 15 minutes asked for, 0 gives 1, 7.5 gives
    // floor(11.5) + 1 = 12, and 15 gives 24. A negative rest, possible when the server offset
    // changes, shows as 0.
    setPowerBarTime(rest >= 0 ? std::floor(rest / r * 23.0f) + 1 : 0);
  }
  // Resetting the play time is what opens the next watch period; otherwise the next check would
  // find the limit still reached and start another rest.
  if (rest > r) {
    setPlayTime(0);
    setIsDayEndTime(false);
    setIsSleepToWatch(true);
    return true;
  }
  return false;
}

// Dropping the date matters as much as zeroing the time, because checkForbiddenStaus computes a
// deadline only when none is stored. A leftover date would be taken as the deadline of the next
// lock.
void RWZBConfig::clearForbiddenSetting() {
  setIsUnlock(false);
  setForbiddenDate(std::nullopt);
  setForbiddenTime(0);
}

// Starts a new watch period but leaves the configured watch and rest lengths alone. The old rest
// start may stay too, since clearing isDayEndTime makes the next rest overwrite it.
void RWZBConfig::clearEyeshieldSetting() {
  setIsSleepToWatch(false);
  setPlayTime(0);
  setIsDayEndTime(false);
}

// Lowers only the pending transition flags; lock times, deadlines and play time are untouched.
void RWZBConfig::clearPlayableEffects() {
  setIsOpenToClose(false);
  setIsUnlock(false);
  setIsSleepToWatch(false);
}

int64_t RWZBConfig::NightLeftTime() const {
  if (playTime() < watchTime()) return 0;
  // Minutes of rest remaining: 15 asked for and started 5 minutes ago gives 15 - 5 = 10. Once the
  // rest is overdue the sum is negative and the result is held at 0.
  const double left =
      sleepTime() + (sleepStartTime().seconds_since_1970 - serverDate().seconds_since_1970) / 60.0;
  return std::max<int64_t>(0, appservices::clampedWhole(left));
}

int RWZBConfig::videoFormat() const {
  auto t = hdType();
  if (t == "m3u8_mp4") return 2;
  if (t == "m3u8_flv") return 1;
  // Also the answer when no type is stored.
  return 3;
}

// --- settings ----------------------------------------------------------------------------------

std::string RWZBConfig::appVersion() const { return text("version").value_or("1.0"); }

float RWZBConfig::playVolume() const {
  return static_cast<float>(number("play_volume", 0, 1).value_or(0.5));
}
void RWZBConfig::setPlayVolume(float v) { put("play_volume", static_cast<double>(v)); }

bool RWZBConfig::canOpenPushNotification() {
  const unsigned types = platform::device_facts().notification_types;
  store()->register_defaults({{"canOpenPushNotification", types != 0}});
  // With no notification types enabled on the device, the answer is false whatever choice is
  // stored.
  if (types == 0) return false;
  return flag("canOpenPushNotification", true);
}

void RWZBConfig::setCanOpenPushNotification(bool v) {
  // Compares with the effective value, so an unchanged setting causes no write.
  if (v != canOpenPushNotification()) put("canOpenPushNotification", v);
}

std::string RWZBConfig::avatar() const { return text("avatar").value_or(""); }
// Passing nullopt removes the key, after which the getter returns its default. The nickname and
// sex setters work the same way.
void RWZBConfig::setAvatar(const std::optional<std::string>& v) {
  v ? put("avatar", *v) : drop("avatar");
}
std::string RWZBConfig::nickName() const { return text("nick_name").value_or("Tobbin"); }
void RWZBConfig::setNickName(const std::optional<std::string>& v) {
  v ? put("nick_name", *v) : drop("nick_name");
}
std::string RWZBConfig::sex() const { return text("sex").value_or("male"); }
void RWZBConfig::setSex(const std::optional<std::string>& v) { v ? put("sex", *v) : drop("sex"); }

std::optional<RWZBConfig::Date> RWZBConfig::birthday() const {
  if (auto d = date("birthday")) return d;
  // This is the cached member, filled by firstTime() or setFirstTime(), not a fresh read of the
  // store.
  return firstTime_;
}
void RWZBConfig::setBirthday(const std::optional<Date>& v) {
  v ? put("birthday", *v) : drop("birthday");
}

std::optional<std::string> RWZBConfig::Cookie() const { return nonEmptyText("cookie"); }
void RWZBConfig::setCookie(const std::optional<std::string>& v) {
  v ? put("cookie", *v) : drop("cookie");
}

// The setter ignores both nullopt and an empty string, so a stored identifier can be replaced
// through it but not erased.
#define ZZ_TEXT_IGNORING_BLANK(getter, setter, key)                    \
  std::optional<std::string> RWZBConfig::getter() const { return nonEmptyText(key); } \
  void RWZBConfig::setter(const std::optional<std::string>& v) {      \
    if (v && !v->empty()) put(key, *v);                                 \
  }
ZZ_TEXT_IGNORING_BLANK(uid, setUid, "uid")
ZZ_TEXT_IGNORING_BLANK(userId, setUserId, "user_id")
ZZ_TEXT_IGNORING_BLANK(userName, setUserName, "user_name")
#undef ZZ_TEXT_IGNORING_BLANK

#define ZZ_TEXT_IGNORING_NIL(getter, setter, key)                      \
  std::optional<std::string> RWZBConfig::getter() const { return nonEmptyText(key); } \
  void RWZBConfig::setter(const std::optional<std::string>& v) {      \
    if (v) put(key, *v);                                                \
  }
ZZ_TEXT_IGNORING_NIL(qq, setQq, "qq")
ZZ_TEXT_IGNORING_NIL(tel, setTel, "tel")
ZZ_TEXT_IGNORING_NIL(hdType, setHdType, "hd_type")
#undef ZZ_TEXT_IGNORING_NIL

std::string RWZBConfig::startUpType() const { return nonEmptyText("start_up_type").value_or("first"); }
// nullopt leaves the stored value as it was; it does not bring back "first".
void RWZBConfig::setStartUpType(const std::optional<std::string>& v) {
  if (v) put("start_up_type", *v);
}

std::optional<RWZBConfig::Date> RWZBConfig::startUpTime() const { return date("start_up_time"); }
void RWZBConfig::setStartUpTime(const std::optional<Date>& v) {
  if (v) put("start_up_time", *v);
}
// Not const because it refreshes the cached copy that birthday() falls back to. A missing or
// out-of-range stored date clears that copy.
std::optional<RWZBConfig::Date> RWZBConfig::firstTime() {
  firstTime_ = date("first_time");
  return firstTime_;
}
void RWZBConfig::setFirstTime(const std::optional<Date>& v) {
  if (!v) return;
  firstTime_ = v;
  put("first_time", *v);
}

// The range is applied on reading, not on writing: a watch_time of -5 would be stored but read
// back as the fallback 45. Setting nullopt changes nothing.
#define ZZ_NUMBER(getter, setter, key, fallback, lo, hi)                           \
  double RWZBConfig::getter() const { return number(key, lo, hi).value_or(fallback); } \
  void RWZBConfig::setter(std::optional<double> v) {                               \
    if (v) put(key, *v);                                                           \
  }
// The watch and rest lengths are in minutes, as checkEyeshieldStaus compares them with minutes.
ZZ_NUMBER(watchTime, setWatchTime, "watch_time", 45, 0, kMinutesBound)
ZZ_NUMBER(sleepTime, setSleepTime, "sleep_time", 15, 0, kMinutesBound)
ZZ_NUMBER(powerBarTime, setPowerBarTime, "powerbar_time_key", 0, 0, 24)
// -99 is the lock's own mark (see checkForbiddenStaus).
ZZ_NUMBER(forbiddenTime, setForbiddenTime, "forbidden_time", 0, -99, kMinutesBound)
ZZ_NUMBER(eyeshieldTimeStamp, setEyeshieldTimeStamp, "eyeshield_time_stamp_key", 120,
          -kAnyNumberBound, kAnyNumberBound)
ZZ_NUMBER(openedTimeStamp, setOpenedTimeStamp, "opened_time_stamp_key", 120, -kAnyNumberBound,
          kAnyNumberBound)
ZZ_NUMBER(forbiddenTimeStamp, setForbiddenTimeStamp, "forbidden_time_stamp_key", 120,
          -kAnyNumberBound, kAnyNumberBound)
ZZ_NUMBER(privilegeTime, setPrivilegeTime, "privilege_time", 120, -kAnyNumberBound,
          kAnyNumberBound)
#undef ZZ_NUMBER

double RWZBConfig::playTime() const { return number("play_time", 0, kSecondsBound).value_or(0); }
void RWZBConfig::setPlayTime(double seconds) { put("play_time", seconds); }
// Builds on the total as read, so a missing or out-of-range total counts as 0 and adding 90
// seconds then stores 90.
void RWZBConfig::addPlayTime(double seconds) { put("play_time", playTime() + seconds); }
void RWZBConfig::clearPlayTime() { put("play_time", 0.0); }

double RWZBConfig::passedSleepTime() const {
  return number("passed_sleep_time", -kAnyNumberBound, kAnyNumberBound).value_or(0);
}
void RWZBConfig::setPassedSleepTime(double v) { put("passed_sleep_time", v); }

// There is no fallback on purpose of meaning: nullopt says that no deadline is running, and
// checkForbiddenStaus depends on telling that apart from a date.
std::optional<RWZBConfig::Date> RWZBConfig::forbiddenDate() const { return date("forbidden_date"); }
void RWZBConfig::setForbiddenDate(const std::optional<Date>& v) {
  v ? put("forbidden_date", *v) : drop("forbidden_date");
}

RWZBConfig::Date RWZBConfig::forbiddenStartTime() const {
  if (auto d = date("forbidden_start_time")) return *d;
  // Only the hour and minute of this default are used, through minuteOfDay, so the day that the
  // parser fills in does not affect the window.
  return formatTime::dateFromString("22:00", "HH:mm").value_or(Date{});
}
void RWZBConfig::setForbiddenStartTime(const std::optional<Date>& v) {
  if (v) put("forbidden_start_time", *v);
}
RWZBConfig::Date RWZBConfig::forbiddenEndTime() const {
  if (auto d = date("forbidden_end_time")) return *d;
  return formatTime::dateFromString("06:00", "HH:mm").value_or(Date{});
}
void RWZBConfig::setForbiddenEndTime(const std::optional<Date>& v) {
  if (v) put("forbidden_end_time", *v);
}

RWZBConfig::Date RWZBConfig::sleepStartTime() const {
  if (auto d = date("night_start_time")) return *d;
  // With no start stored, the rest counts as starting now, so the elapsed time comes out near
  // zero.
  return serverDate();
}
void RWZBConfig::setSleepStartTime(const std::optional<Date>& v) {
  v ? put("night_start_time", *v) : drop("night_start_time");
}

// The last argument is handed to put and decides whether the setter also calls synchronize.
#define ZZ_FLAG(getter, setter, key, fallback, save)                        \
  bool RWZBConfig::getter() const { return flag(key, fallback); }           \
  void RWZBConfig::setter(bool v) { put(key, v, save); }
// Limits and transition flags default to off, while the five entries from canSearch down default
// to on, so an untouched store restricts nothing.
ZZ_FLAG(isEyeshield, setIsEyeshield, "eyeshield", false, true)
ZZ_FLAG(isOpenedTime, setIsOpenedTime, "opened_time", false, true)
ZZ_FLAG(isWifiOpened, setIsWifiOpened, "wifi_opened", false, true)
ZZ_FLAG(isPlayer2ParentalControl, setIsPlayer2ParentalControl, "player_2_parental_control", false, true)
ZZ_FLAG(isSleepToWatch, setIsSleepToWatch, "sleep_to_watch", false, true)
ZZ_FLAG(isWatchToSleep, setIsWatchToSleep, "watch_to_sleep", false, true)
ZZ_FLAG(isCloseToOpen, setIsCloseToOpen, "close_to_open", false, true)
ZZ_FLAG(isOpenToClose, setIsOpenToClose, "open_to_close", false, true)
ZZ_FLAG(isLock, setIsLock, "send_lock", false, true)
ZZ_FLAG(isUnlock, setIsUnlock, "send_unlock", false, true)
ZZ_FLAG(isDayEndTime, setIsDayEndTime, "day_end_time", false, false)
ZZ_FLAG(isEnterClosedTime, setIsEnterClosedTime, "enter_closed_time", false, false)
ZZ_FLAG(canSearch, setCanSearch, "can_search", true, true)
ZZ_FLAG(showActivity, setShowActivity, "show_activity", true, true)
ZZ_FLAG(showFavor, setShowFavor, "show_favor", true, true)
ZZ_FLAG(showDownload, setShowDownload, "show_download", true, true)
ZZ_FLAG(canParentalControl, setCanParentalControl, "can_parental_control", true, true)
#undef ZZ_FLAG
