/*
 * Checks the settings singleton and the device helpers behind it against a fresh scratch home
 * folder, with device facts the tests can replace. Each test starts by moving the home folder and
 * resetting the facts, then drives the shared RWZBConfig through its setters and reads the result
 * back. Time is steered through setServerTime(), which shifts what serverDate() answers, so that
 * night, lock and rest periods can be stepped through without waiting. Several of the checks
 * change stored state as they answer, so the order of calls inside those tests is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "app/services/device_addition.h"
#include "app/services/rwzb_config.h"
#include "app/utils/addition.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "services_env.h"

using platform::Date;

namespace {

// 2023-11-14 00:00:00 UTC; the tests run in UTC so that "HH:mm" reads the same everywhere.
constexpr double kMidnight = 1699920000;

// The configuration object is one shared instance for the whole process, so isolation between
// tests comes from SetUp() giving each one its own home folder and the system's device facts.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    home_ = servicestest::use_scratch_home("rwzb");
    platform::reset_device_facts();
  }
  // Facts replaced by a test are process-wide; resetting them here keeps them from reaching tests
  // of other fixtures that run later in the same program.
  void TearDown() override { platform::reset_device_facts(); }
  RWZBConfig& c() { return RWZBConfig::sharedInstance(); }
  // Makes serverDate() read `seconds` (plus under a second).
  void serverAt(double seconds) { c().setServerTime(seconds); }
  // Kept because some tests need the path itself: one writes settings.json directly into it,
  // another passes it to a separate process.
  std::string home_;
};

// Starts from the real facts and names an interface that does not exist, so looking up the
// hardware address fails on whatever machine runs the tests.
void without_hardware_address() {
  platform::DeviceFacts f = platform::system_device_facts();
  f.identity_interface = "zz-no-such0";
  platform::set_device_facts(f);
}

}  // namespace

TEST_F(ConfigTest, TablesComeFromTheConfigurationFile) {
  EXPECT_FALSE(c().isDebug());
  EXPECT_EQ(c().pid(), "e8d2f0b4a61c93e5") << "the ipad partner id of the release table";
  EXPECT_EQ(c().secret()->size(), 32u);
  c().setIsDebug(true);
  EXPECT_EQ(c().pid(), "e8d2f0b4a61c93e5");
  EXPECT_EQ(c().configSysInfo()["share"]["weixin"]["appid"], "wx9b3f0e6a2c71d4e8");
  c().setIsDebug(false);
  EXPECT_EQ(c().serverTimeOutSecends(), 3600);
  EXPECT_EQ(c().scale(), 2);
  // A negative duration is not kept as given: it reads as 10, while 3 below comes back unchanged.
  c().setMsgDuration(-1);
  EXPECT_EQ(c().msgDuration(), 10);
  c().setMsgDuration(3);
  EXPECT_EQ(c().msgDuration(), 3);
}

TEST_F(ConfigTest, DidKeepsOnlyTheAllowedCharacters) {
  struct Case { const char* ouid; const char* did; };
  // Letters, digits and the percent sign pass; the hyphen, underscore, space and dot are dropped
  // without a replacement, so "ab-cd_ef" becomes "abcdef". An empty id gives an empty result.
  const Case cases[] = {{"ab-cd_ef", "abcdef"}, {"AZaz09%", "AZaz09%"}, {"a b.c", "abc"}, {"", ""}};
  for (const auto& k : cases) {
    platform::DeviceFacts f = platform::system_device_facts();
    f.open_device_id = k.ouid;
    platform::set_device_facts(f);
    EXPECT_EQ(c().did(), k.did) << k.ouid;
  }
}

TEST_F(ConfigTest, GuidIsStoredOnceAndKeptWhenTheHardwareAddressChanges) {
  const std::string first = c().guid();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(platform::SettingsStore::standard()->string_value("MarskClient_GUIDNEWKEY"), first);
  // The first guid() call has already stored its value, so removing the address now shows that the
  // stored text wins over a new computation.
  without_hardware_address();
  EXPECT_EQ(c().guid(), first);
}

TEST_F(ConfigTest, WithoutAHardwareAddressEachInstallationGetsItsOwnGuid) {
  without_hardware_address();
  std::vector<std::string> lines;
  std::mutex m;
  // The sink holds references to the two locals above, so it has to be taken out again before they
  // go out of scope. The lock allows log lines to arrive from more than one thread.
  platform::set_log_sink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(l);
  });
  // This call comes first after the sink is installed, so its lookup failure is the log line that
  // lines.front() is compared with at the end.
  EXPECT_EQ(Addition::macAddress(), std::nullopt);
  EXPECT_EQ(Addition::customIdentifier(), std::nullopt);
  const std::string a = c().guid();
  EXPECT_EQ(c().guid(), a) << "stored once";
  // A new home folder has no stored guid, so the next call must make one, as a second installation
  // would. Without an address the two must differ.
  servicestest::use_scratch_home("rwzb-second-install");
  const std::string b = c().guid();
  platform::set_log_sink({});
  EXPECT_NE(a, b) << "not the digest of a fixed \"(null)\" text";
  EXPECT_NE(a, Addition::md5Digest("&&(null)&"));
  EXPECT_EQ(lines.front(), "Error: if_nametoindex error");
}

TEST_F(ConfigTest, GuidFollowsTheHardwareAddressWhenThereIsOne) {
  const std::string iface = platform::default_identity_interface();
  if (iface.empty()) GTEST_SKIP() << "no interface with a hardware address here";
  auto mac = Addition::macAddress();
  ASSERT_TRUE(mac);
  // Six pairs of hex digits and five separators: 6 * 2 + 5 = 17 characters.
  EXPECT_EQ(mac->size(), 17u);
  // The guid digests the address twice: first the address as macAddress() returns it, then that
  // digest between "&&" and "&". The gdid below is a single digest of the lower-case address, so a
  // change of letter case in macAddress() would change the guid but not the gdid.
  EXPECT_EQ(c().guid(), Addition::md5Digest("&&" + Addition::md5Digest(*mac) + "&"));
  std::string lower = *mac;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c().gdid(), Addition::md5Digest(lower));
}

TEST_F(ConfigTest, TextSettingsAnswerTheirDefaults) {
  EXPECT_EQ(c().sex(), "male");
  EXPECT_EQ(c().nickName(), "Tobbin");
  EXPECT_EQ(c().avatar(), "");
  EXPECT_EQ(c().appVersion(), "1.0");
  EXPECT_EQ(c().Cookie(), std::nullopt);
  c().setStartUpType(std::string(""));
  EXPECT_EQ(c().startUpType(), "first") << "the empty text reads as the default";
  c().setCookie(std::string(""));
  // There is no default text for the cookie, so an empty one reads as no value, unlike the
  // start-up type above.
  EXPECT_EQ(c().Cookie(), std::nullopt);
  // A stored null reads like a missing value.
  platform::SettingsStore::standard()->set("nick_name", platform::NullValue{});
  EXPECT_EQ(c().nickName(), "Tobbin");
  c().setNickName(std::string("Mira"));
  EXPECT_EQ(c().nickName(), "Mira");
  c().setNickName(std::nullopt);
  EXPECT_EQ(c().nickName(), "Tobbin") << "nil removes the key";
  EXPECT_FALSE(platform::SettingsStore::standard()->has_stored("nick_name"));
}

TEST_F(ConfigTest, SettersIgnoreWhatTheirRowSays) {
  // For the uid both the empty text and null are ignored, and "u1" stays. That differs from the
  // nickname, where null removes the stored value.
  c().setUid(std::string("u1"));
  c().setUid(std::string(""));
  c().setUid(std::nullopt);
  EXPECT_EQ(c().uid(), "u1");
  c().setHdType(std::string("m3u8_flv"));
  c().setQq(std::string("12345"));
  EXPECT_EQ(c().qq(), "12345");
  EXPECT_EQ(c().hdType(), "m3u8_flv") << "setQq does not touch hd_type";
  // The format number is derived from the stored hd type on reading: "m3u8_flv" gives 1,
  // "m3u8_mp4" gives 2 and the unknown text "other" gives 3.
  EXPECT_EQ(c().videoFormat(), 1);
  c().setHdType(std::string("m3u8_mp4"));
  EXPECT_EQ(c().videoFormat(), 2);
  c().setHdType(std::string("other"));
  EXPECT_EQ(c().videoFormat(), 3);
  c().setPassedSleepTime(17);
  EXPECT_EQ(c().passedSleepTime(), 17);
  c().setWatchTime(std::nullopt);
  EXPECT_EQ(c().watchTime(), 45);
  c().setPlayTime(10);
  c().addPlayTime(5.5);
  EXPECT_EQ(c().playTime(), 15.5);
  c().clearPlayTime();
  EXPECT_EQ(c().playTime(), 0);
  EXPECT_EQ(c().eyeshieldTimeStamp(), 120);
  EXPECT_TRUE(c().canSearch());
  EXPECT_FALSE(c().isLock());
  EXPECT_EQ(c().playVolume(), 0.5f);
  EXPECT_FALSE(c().canOpenPushNotification()) << "no notification kinds allowed here";
  // Has to come before setFirstTime(): once a first time is stored, birthday() answers with it
  // instead of being empty.
  EXPECT_FALSE(c().birthday().has_value());
  c().setFirstTime(Date{1000});
  EXPECT_EQ(c().firstTime(), Date{1000});
  EXPECT_EQ(c().birthday(), Date{1000}) << "birthday falls back to the first time read";
}

TEST_F(ConfigTest, ServerClockOffsetMovesServerDate) {
  const double now = platform::date_now().seconds_since_1970;
  // The server clock is set 100 seconds behind the device clock. Only the difference is compared,
  // with a tolerance, because the device clock keeps running between the calls.
  serverAt(std::trunc(now) - 100);
  const double skew = platform::date_now().seconds_since_1970 - c().serverDate().seconds_since_1970;
  EXPECT_NEAR(skew, 100, 1.0);
  EXPECT_NEAR(platform::date_now().seconds_since_1970 - c().serverTime(), 100, 1.5);
}

TEST_F(ConfigTest, ClosedPeriodOverMidnight) {
  EXPECT_TRUE(c().checkCloseStaus()) << "opened-time off: always playable";
  c().setIsOpenedTime(true);
  serverAt(kMidnight + 23 * 3600 + 30 * 60);  // 23:30
  EXPECT_FALSE(c().checkCloseStaus());
  EXPECT_TRUE(c().isOpenToClose());
  // The status number tells which rule stops playback: 3 stands for the closed period here, 2 for
  // the lock and 1 for the eyeshield rest in the tests below.
  EXPECT_EQ(c().PlayableStatus(), 3);
  serverAt(kMidnight + 6 * 3600);  // 06:00, the end of the period
  // The check remembers the previous answer. The first call at the end of the period still returns
  // false and flags the change from closed to open; only the second returns true. An extra call in
  // between would use up that change.
  EXPECT_FALSE(c().checkCloseStaus()) << "the first check after the period";
  EXPECT_TRUE(c().isCloseToOpen());
  EXPECT_TRUE(c().checkCloseStaus());
  c().setIsOpenedTime(false);
  serverAt(kMidnight + 23 * 3600 + 30 * 60);
  EXPECT_TRUE(c().checkCloseStaus());
}

TEST_F(ConfigTest, LockEndsThirtyMinutesAfterTheFirstCheck) {
  serverAt(kMidnight + 12 * 3600);
  c().setForbiddenTime(30);
  // The first check starts the lock: it stores the end date as the server time plus 30 minutes,
  // 12:00:00 + 1800 s, and answers false.
  EXPECT_FALSE(c().checkForbiddenStaus());
  EXPECT_TRUE(c().isLock());
  ASSERT_TRUE(c().forbiddenDate());
  EXPECT_NEAR(c().forbiddenDate()->seconds_since_1970, kMidnight + 12 * 3600 + 1800, 1.5);
  serverAt(kMidnight + 12 * 3600 + 1700);
  EXPECT_FALSE(c().checkForbiddenStaus());
  EXPECT_EQ(c().PlayableStatus(), 2);
  // 1700 s was still inside the 1800 s lock; 1802 s is past it, with two seconds to spare for the
  // fraction serverDate() may add. This check lifts the lock and sets the forbidden time back to
  // 0.
  serverAt(kMidnight + 12 * 3600 + 1802);
  EXPECT_TRUE(c().checkForbiddenStaus());
  EXPECT_TRUE(c().isUnlock());
  EXPECT_EQ(c().forbiddenTime(), 0);
  // The value -99 is a mark, not a number of minutes: the next check answers true and clears it to
  // 0.
  c().setForbiddenTime(-99);
  EXPECT_TRUE(c().checkForbiddenStaus());
  EXPECT_EQ(c().forbiddenTime(), 0);
}

TEST_F(ConfigTest, EyeshieldPowerBarAndRest) {
  c().setIsEyeshield(true);
  c().setWatchTime(45);
  c().setPlayTime(1350);  // 22.5 minutes
  EXPECT_TRUE(c().checkEyeshieldStaus());
  // Watch time is in minutes and play time in seconds: 1350 s of 45 * 60 = 2700 s is half the
  // allowance, for which the bar reads 12.
  EXPECT_EQ(c().powerBarTime(), 12);
  serverAt(kMidnight + 10 * 3600);
  // Exactly 2700 s, so reaching the limit is enough to start the rest; it need not be exceeded.
  c().setPlayTime(45 * 60);
  EXPECT_FALSE(c().checkEyeshieldStaus()) << "watch time used up: rest begins";
  EXPECT_TRUE(c().isWatchToSleep());
  EXPECT_EQ(c().PlayableStatus(), 1);
  // The rest lasts the default 15 minutes and has just begun, so at least 14 must be left
  // whichever way a part of a minute is rounded.
  EXPECT_GE(c().NightLeftTime(), 14);
  // Sixteen minutes later the 15 minutes are over. The check then ends the rest and clears the
  // play time, so a new watch period starts from 0.
  serverAt(kMidnight + 10 * 3600 + 16 * 60);
  EXPECT_TRUE(c().checkEyeshieldStaus()) << "after 15 minutes of rest";
  EXPECT_TRUE(c().isSleepToWatch());
  EXPECT_EQ(c().playTime(), 0);
  EXPECT_EQ(c().NightLeftTime(), 0);
}

TEST_F(ConfigTest, ZeroLimitsMeanNoLimitInsteadOfDividingByZero) {
  c().setIsEyeshield(true);
  c().setWatchTime(0);
  c().setPlayTime(99999);
  EXPECT_TRUE(c().checkEyeshieldStaus());
  // The play time is still 99999 s, far beyond 10 minutes, so the true answer below can come only
  // from the sleep time of 0.
  c().setWatchTime(10);
  c().setSleepTime(0);
  EXPECT_TRUE(c().checkEyeshieldStaus()) << "no rest asked for";
  EXPECT_TRUE(std::isfinite(c().powerBarTime()));
  EXPECT_TRUE(c().checkPlayable());
}

TEST_F(ConfigTest, CommonParamsInTheirOrder) {
  platform::DeviceFacts f = platform::system_device_facts();
  f.system_version = "5.1";
  // The facts describe a landscape screen, 667 wide and 375 high, yet "wt" must be 375 and "ht"
  // 667: the shorter side is reported as the width.
  f.screen_width = 667;
  f.screen_height = 375;
  platform::set_device_facts(f);
  auto p = c().commonParams();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The list is compared in order, not as a set, and it is not alphabetical, so the parameters
  // must keep the order in which they were added.
  std::vector<std::string> want = {"pid", "guid", "gdid", "ouid", "appname", "appver", "ver",
                                   "brand", "btype", "os", "osver", "os_ver", "useragent", "wt", "ht"};
  // These two entries depend on the machine: they are sent only when a hardware address can be
  // read.
  if (Addition::macAddress()) {
    want.push_back("deviceid");
    want.push_back("mac");
  }
  EXPECT_EQ(keys, want) << "no idfa on a system before 6";
  EXPECT_EQ(p["wt"], 375);
  EXPECT_EQ(p["ht"], 667);
  EXPECT_EQ(p["appname"], "Marsk");
}

TEST_F(ConfigTest, SettingsKeepDefaultsAndTypesThroughARestart) {
  const std::string env = "ZIZEZER_HOME=" + home_ + " ";
  int status = 0;
  // Writing and reading run in separate processes that share only the home folder, so the values
  // read must have come through the settings file and not from memory.
  testsupport::run_command(env + ZZ_RWZB_PROBE " write", &status);
  ASSERT_EQ(status, 0);
  const std::string first = testsupport::run_command(env + ZZ_RWZB_PROBE " read", &status);
  ASSERT_EQ(status, 0);
  const std::string second = testsupport::run_command(env + ZZ_RWZB_PROBE " read", &status);
  // Two reads in a row must give the same text, the guid included, so reading may not change what
  // a later start sees.
  EXPECT_EQ(first, second);
  auto j = apputils::Json::parse(first);
  EXPECT_EQ(j["playVolume"], 0.25);
  EXPECT_EQ(j["nickName"], "Mira");
  EXPECT_EQ(j["sex"], "male");
  EXPECT_EQ(j["watchTime"], 30);
  EXPECT_EQ(j["sleepTime"], 15);
  EXPECT_EQ(j["playTime"], 90.5);
  EXPECT_EQ(j["isEyeshield"], true);
  EXPECT_EQ(j["canSearch"], false);
  EXPECT_EQ(j["showFavor"], true);
  EXPECT_EQ(j["isDayEndTime"], true);
  EXPECT_EQ(j["forbiddenDate"], 1700000000.5);
  EXPECT_EQ(j["hdType"], "m3u8_mp4");
  EXPECT_EQ(j["pid"], "e8d2f0b4a61c93e5");
  EXPECT_EQ(j["guid"].get<std::string>().size(), 32u);
}

// A settings file is outside input: numbers and dates that no setting can mean (1e300, -1e300, a
// negative count) read as missing, and nothing that works on them converts out of range. Run under
// the asan preset, whose UBSan checks float-to-integer conversions of this library.
TEST_F(ConfigTest, NumbersOutOfRangeInTheSettingsFileReadAsTheirDefaults) {
  servicestest::write_file(home_ + "/settings.json", R"({
    "play_volume": 1e300, "watch_time": 1e300, "sleep_time": -1e300, "powerbar_time_key": 1e300,
    "forbidden_time": 1e300, "play_time": 1e300, "passed_sleep_time": -1e300,
    "eyeshield_time_stamp_key": 1e300, "opened_time_stamp_key": -1e300,
    "forbidden_time_stamp_key": 1e300, "privilege_time": -1e300, "ServerTimeInitial": 1e300,
    "forbidden_date": {"$date": 1e300}, "night_start_time": {"$date": -1e300},
    "forbidden_start_time": {"$date": 1e300}, "forbidden_end_time": {"$date": -1e300},
    "start_up_time": {"$date": 1e300}, "first_time": {"$date": -1e300},
    "birthday": {"$date": 1e300}, "eyeshield": true, "opened_time": true})");
  const double now = platform::date_now().seconds_since_1970;
  EXPECT_EQ(c().playVolume(), 0.5f);
  EXPECT_EQ(c().watchTime(), 45);
  EXPECT_EQ(c().sleepTime(), 15);
  EXPECT_EQ(c().powerBarTime(), 0);
  EXPECT_EQ(c().forbiddenTime(), 0);
  EXPECT_EQ(c().playTime(), 0);
  EXPECT_EQ(c().passedSleepTime(), 0);
  EXPECT_EQ(c().eyeshieldTimeStamp(), 120);
  EXPECT_EQ(c().openedTimeStamp(), 120);
  EXPECT_EQ(c().forbiddenTimeStamp(), 120);
  EXPECT_EQ(c().privilegeTime(), 120);
  EXPECT_NEAR(c().serverDate().seconds_since_1970, now, 5) << "no offset";
  EXPECT_NEAR(c().serverTime(), now, 5);
  EXPECT_FALSE(c().forbiddenDate());
  EXPECT_FALSE(c().startUpTime());
  EXPECT_FALSE(c().firstTime());
  EXPECT_FALSE(c().birthday());
  EXPECT_NEAR(c().sleepStartTime().seconds_since_1970, now, 5) << "read as serverDate";
  EXPECT_EQ(platform::SettingsStore::standard()->integer_value("ServerTimeInitial"), std::nullopt);
  // The play gating runs over them without converting any of them.
  EXPECT_TRUE(std::isfinite(static_cast<double>(c().NightLeftTime())));
  // The eyeshield and the opened time are both on in the file, so their rules really run. The
  // answer depends on the hour at which the test runs, hence a range from 0 to 3 and not one
  // value.
  const int status = c().PlayableStatus();
  EXPECT_GE(status, 0);
  EXPECT_LE(status, 3);
  EXPECT_TRUE(std::isfinite(c().powerBarTime()));
}

TEST_F(ConfigTest, NumbersNoClockOrCountCanMeanAreNeverConverted) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const double now = platform::date_now().seconds_since_1970;
  // Neither the huge value nor the NaN may leave an offset behind, so serverDate() keeps following
  // the device clock.
  c().setServerTime(1e300);
  c().setServerTime(nan);
  EXPECT_NEAR(c().serverDate().seconds_since_1970, now, 5) << "no offset kept";
  c().setPlayVolume(static_cast<float>(inf));
  EXPECT_EQ(c().playVolume(), 0.5f);
  c().setIsEyeshield(true);
  c().setWatchTime(nan);
  c().setSleepTime(-inf);
  c().setPlayTime(inf);
  c().setForbiddenTime(nan);
  c().setSleepStartTime(Date{nan});
  EXPECT_EQ(c().watchTime(), 45);
  EXPECT_EQ(c().sleepTime(), 15);
  EXPECT_EQ(c().playTime(), 0);
  EXPECT_TRUE(c().checkForbiddenStaus());
  EXPECT_TRUE(c().checkEyeshieldStaus());
  c().setForbiddenTime(-5);  // negative, and not the lock's -99 mark
  EXPECT_EQ(c().forbiddenTime(), -5);
  EXPECT_TRUE(c().checkForbiddenStaus());
  // The value -5 above is kept but locks nothing; -100 lies beyond the -99 mark and reads as 0,
  // like a missing value.
  c().setForbiddenTime(-100);
  EXPECT_EQ(c().forbiddenTime(), 0);
  c().setWatchTime(-10);
  EXPECT_EQ(c().watchTime(), 45) << "a negative watch time is no watch time";
}

// --- device helpers ----------------------------------------------------------------------------

TEST_F(ConfigTest, DeviceHelpersAnswerFromTheFacts) {
  platform::DeviceFacts f = platform::system_device_facts();
  struct Case { const char* machine; bool m3u8; };
  for (const Case k : {Case{"iPod2,1", false}, Case{"iPhone1,2", false}, Case{"iPhone9,1", true},
                       Case{"x86_64", true}}) {
    f.machine = k.machine;
    platform::set_device_facts(f);
    EXPECT_EQ(Addition::isDeviceSupportedM3U8(), k.m3u8) << k.machine;
  }
  f.system_version = "5.1";
  platform::set_device_facts(f);
  EXPECT_EQ(Addition::getIDFA(), "");
  EXPECT_TRUE(Addition::isDeviceVersionGE3Dot2());
  f.system_version = "17.0";
  f.advertising_id = "0000-IDFA";
  platform::set_device_facts(f);
  EXPECT_EQ(Addition::getIDFA(), "0000-IDFA");
  f.system_version = "3.1";
  platform::set_device_facts(f);
  EXPECT_FALSE(Addition::isDeviceVersionGE3Dot2());
  // Without carrier facts there is no value at all. Once they are set, the text is the name, an
  // underscore, then country and network code joined: "Net", "460" and "01" give "Net_46001".
  EXPECT_EQ(Addition::carrier(), std::nullopt);
  f.carrier_name = "Net";
  f.carrier_country_code = "460";
  f.carrier_network_code = "01";
  platform::set_device_facts(f);
  EXPECT_EQ(Addition::carrier(), "Net_46001");
  EXPECT_GT(Addition::totalDiskSpace(), 0u);
  EXPECT_LE(Addition::freeDiskSpace(), Addition::totalDiskSpace());
  const std::string uuid = Addition::UUID();
  // A UUID in text form has 32 hex digits and 4 hyphens. The second call below must give another
  // one, so the value is not cached.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(uuid, Addition::UUID());
  const std::string agent = Addition::defaultUserAgent();
  EXPECT_EQ(agent.rfind("Marsk", 0), 0u);
  EXPECT_EQ(std::count(agent.begin(), agent.end(), ';'), 4);
}

TEST_F(ConfigTest, FileDirSizeCountsFilesAndDirectories) {
  const std::string dir = testsupport::make_scratch_dir("dirsize");
  EXPECT_EQ(Addition::fileDirSize(dir), 0u);
  servicestest::write_file(dir + "/ten", "0123456789");
  EXPECT_EQ(Addition::fileDirSize(dir), 10u);
  EXPECT_EQ(Addition::fileDirSize(dir + "/"), 10u);
  std::filesystem::create_directory(dir + "/sub");
  servicestest::write_file(dir + "/sub/five", "01234");
  std::filesystem::create_symlink(dir + "/ten", dir + "/link");
  // The sizes a file system gives to a directory and a link vary, so they are measured here and
  // not written as numbers. lstat() measures the link itself, where stat() would follow it to the
  // ten-byte file.
  struct stat st{};
  stat((dir + "/sub").c_str(), &st);
  struct stat lst{};
  lstat((dir + "/link").c_str(), &lst);
  // The 15 bytes are the two files, 10 + 5, counted through the subfolder. The subfolder and the
  // link add their own sizes, but the starting folder does not: it gave 0 while empty. Following
  // the link would count the ten bytes twice.
  EXPECT_EQ(Addition::fileDirSize(dir), 15u + static_cast<uint64_t>(st.st_size) +
                                            static_cast<uint64_t>(lst.st_size));
  EXPECT_EQ(Addition::fileDirSize(dir + "/missing"), 0u);
}
