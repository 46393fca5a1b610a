// The process-wide configuration of the backend services: the service tables (from the services
// configuration file), the device identifiers requests carry, the server clock offset, and the
// settings of the children's viewing mode with the play-gating checks built on them. Settings live
// in the platform settings store; every getter reads the store, and a stored null reads like a
// missing value.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/utils/object.h"
#include "platform/date.h"

// Holds one shared object that mixes two kinds of state. The build flags, server addresses and
// page addresses are plain members, so the inline getters read them straight from memory and a
// change to them lasts no longer than the process. The viewing-mode settings go through the
// settings store instead, and the play-gating checks are answered from them. The members start out
// false or absent, so the service tables have to be loaded before the addresses are of use, and
// switching the debug flag loads them again.
class RWZBConfig {
 public:
  using Date = platform::Date;

  // Bind the result as a reference. A plain auto would copy the object, and members set on the
  // copy would not reach the shared one.
  static RWZBConfig& sharedInstance();

  // Service tables.
  void loadConfig();
  // Editing the result changes nothing here, and each call pays for a whole copy, so keep the
  // result when several entries are needed.
  apputils::Json configSysInfo() const;  // {"debug": …, "release": …, "share": …}, a fresh copy
  bool isDebug() const { return isDebug_; }
  void setIsDebug(bool on);  // reloads the tables
  bool isNeedLog() const { return isNeedLog_; }
  void setIsNeedLog(bool v) { isNeedLog_ = v; }
  bool isAppStore() const { return isAppStore_; }
  void setIsAppStore(bool v) { isAppStore_ = v; }
  bool isAppPay() const { return isAppPay_; }
  void setIsAppPay(bool v) { isAppPay_ = v; }
  bool isURLSessionDownload() const { return isURLSessionDownload_; }
  void setIsURLSessionDownload(bool v) { isURLSessionDownload_ = v; }
  bool sandBox() const { return sandBox_; }
  void setSandBox(bool v) { sandBox_ = v; }
  // This getter and the ones like it below hand out a reference to the member itself, not a
  // snapshot. A caller that needs the same address across a reload of the tables must copy it
  // first. std::nullopt means no address is set.
  const std::optional<std::string>& server() const { return server_; }
  const std::optional<std::string>& staticServer() const { return staticServer_; }
  const std::optional<std::string>& msgServer() const { return msgServer_; }
  const std::optional<std::string>& userServer() const { return userServer_; }
  const std::optional<std::string>& playServer() const { return playServer_; }
  const std::optional<std::string>& commonServer() const { return commonServer_; }
  const std::optional<std::string>& pid() const { return pid_; }
  const std::optional<std::string>& secret() const { return secret_; }
  const std::optional<std::string>& feedbackUrl() const { return feedbackUrl_; }
  // The four page addresses can be replaced from outside, unlike the server addresses, the pid and
  // the secret, which have getters only. Passing std::nullopt clears the address.
  void setFeedbackUrl(std::optional<std::string> v) { feedbackUrl_ = std::move(v); }
  const std::optional<std::string>& huodongUrl() const { return huodongUrl_; }
  void setHuodongUrl(std::optional<std::string> v) { huodongUrl_ = std::move(v); }
  const std::optional<std::string>& recommendUrl() const { return recommendUrl_; }
  void setRecommendUrl(std::optional<std::string> v) { recommendUrl_ = std::move(v); }
  const std::optional<std::string>& weixinUrl() const { return weixinUrl_; }
  void setWeixinUrl(std::optional<std::string> v) { weixinUrl_ = std::move(v); }
  // Constantly absent, like idfa below, so callers must cope with having no value.
  std::optional<std::string> vdid() const { return std::nullopt; }
  std::optional<std::string> idfa() const { return std::nullopt; }
  // Zero or a negative duration reads as 10, while the member keeps what was set: after
  // setMsgDuration(-5) this gives 10, after setMsgDuration(2.5) it gives 2.5. The member starts at
  // 0, so 10 is also the initial answer.
  double msgDuration() const { return msgDuration_ <= 0 ? 10 : msgDuration_; }
  void setMsgDuration(double seconds) { msgDuration_ = seconds; }
  int64_t serverTimeOutSecends() const { return serverTimeOutSecends_; }
  int scale() const { return 2; }

  // Device identifiers.
  std::string guid() const;
  std::string ouid() const;
  std::string did() const;
  std::optional<std::string> gdid() const;
  // Device and application parameters, in the order they are built.
  nlohmann::ordered_json commonParams() const;

  // Server clock.
  void setServerTime(double serverSeconds);
  double serverTime() const;
  Date serverDate() const;

  // Play gating.
  int PlayableStatus();  // 0 playable, 1 resting, 2 locked, 3 closed period
  bool checkPlayable();
  bool checkCloseStaus();
  bool checkForbiddenStaus();
  bool checkEyeshieldStaus();
  void clearForbiddenSetting();
  void clearEyeshieldSetting();
  void clearPlayableEffects();
  int64_t NightLeftTime() const;
  // Since 3 doubles as the fallback, a result of 3 does not prove that "m3u8_hd" was stored.
  int videoFormat() const;  // 3 "m3u8_hd", 2 "m3u8_mp4", 1 "m3u8_flv", else 3

  // Settings.
  std::string appVersion() const;
  // Kept in a member rather than in the settings store, so it has to be set again in each run.
  // std::nullopt removes it.
  void setAppVersion(std::optional<std::string> v) { appVersion_ = std::move(v); }
  float playVolume() const;
  void setPlayVolume(float v);
  bool canOpenPushNotification();
  void setCanOpenPushNotification(bool v);
  // The plain return type cannot express a missing value, unlike Cookie or uid below, which give
  // std::nullopt. The same holds for nickName and sex.
  std::string avatar() const;
  void setAvatar(const std::optional<std::string>& v);
  std::string nickName() const;
  void setNickName(const std::optional<std::string>& v);
  std::string sex() const;
  void setSex(const std::optional<std::string>& v);
  // Falls back on firstTime_, which is empty until a first_time has been read, so the default
  // depends on that read having come first.
  std::optional<Date> birthday() const;
  void setBirthday(const std::optional<Date>& v);
  std::optional<std::string> Cookie() const;
  void setCookie(const std::optional<std::string>& v);
  std::optional<std::string> uid() const;
  void setUid(const std::optional<std::string>& v);
  std::optional<std::string> userId() const;
  void setUserId(const std::optional<std::string>& v);
  std::optional<std::string> userName() const;
  void setUserName(const std::optional<std::string>& v);
  std::optional<std::string> qq() const;
  void setQq(const std::optional<std::string>& v);
  std::optional<std::string> tel() const;
  void setTel(const std::optional<std::string>& v);
  std::optional<std::string> hdType() const;
  void setHdType(const std::optional<std::string>& v);
  std::string startUpType() const;
  void setStartUpType(const std::optional<std::string>& v);
  std::optional<Date> startUpTime() const;
  void setStartUpTime(const std::optional<Date>& v);
  // Not const, unlike the other date getters, because the value read is also remembered in
  // firstTime_.
  std::optional<Date> firstTime();
  void setFirstTime(const std::optional<Date>& v);
  double watchTime() const;
  // Viewing limits are given in minutes but play time in seconds: half an hour is 30 here and 1800
  // in addPlayTime.
  void setWatchTime(std::optional<double> minutes);
  double sleepTime() const;
  void setSleepTime(std::optional<double> minutes);
  double playTime() const;
  void setPlayTime(double seconds);
  void addPlayTime(double seconds);
  void clearPlayTime();
  double passedSleepTime() const;
  void setPassedSleepTime(double v);
  double powerBarTime() const;
  void setPowerBarTime(std::optional<double> v);
  double forbiddenTime() const;
  void setForbiddenTime(std::optional<double> minutes);
  std::optional<Date> forbiddenDate() const;
  void setForbiddenDate(const std::optional<Date>& v);
  Date forbiddenStartTime() const;
  void setForbiddenStartTime(const std::optional<Date>& v);
  Date forbiddenEndTime() const;
  void setForbiddenEndTime(const std::optional<Date>& v);
  Date sleepStartTime() const;
  void setSleepStartTime(const std::optional<Date>& v);
  double eyeshieldTimeStamp() const;
  void setEyeshieldTimeStamp(std::optional<double> v);
  double openedTimeStamp() const;
  void setOpenedTimeStamp(std::optional<double> v);
  double forbiddenTimeStamp() const;
  void setForbiddenTimeStamp(std::optional<double> v);
  double privilegeTime() const;
  void setPrivilegeTime(std::optional<double> v);

// Declares a getter and setter pair, so each flag still needs both definitions written elsewhere.
// The semicolons are part of the macro, which is why its uses carry none: (isLock, setIsLock)
// becomes "bool isLock() const; void setIsLock(bool v);".
#define ZZ_RWZB_FLAG(getter, setter) \
  bool getter() const;               \
  void setter(bool v);
  ZZ_RWZB_FLAG(isEyeshield, setIsEyeshield)
  ZZ_RWZB_FLAG(isOpenedTime, setIsOpenedTime)
  ZZ_RWZB_FLAG(isWifiOpened, setIsWifiOpened)
  ZZ_RWZB_FLAG(isPlayer2ParentalControl, setIsPlayer2ParentalControl)
  ZZ_RWZB_FLAG(isSleepToWatch, setIsSleepToWatch)
  ZZ_RWZB_FLAG(isWatchToSleep, setIsWatchToSleep)
  ZZ_RWZB_FLAG(isCloseToOpen, setIsCloseToOpen)
  ZZ_RWZB_FLAG(isOpenToClose, setIsOpenToClose)
  ZZ_RWZB_FLAG(isLock, setIsLock)
  ZZ_RWZB_FLAG(isUnlock, setIsUnlock)
  ZZ_RWZB_FLAG(isDayEndTime, setIsDayEndTime)
  ZZ_RWZB_FLAG(isEnterClosedTime, setIsEnterClosedTime)
  ZZ_RWZB_FLAG(canSearch, setCanSearch)
  ZZ_RWZB_FLAG(showActivity, setShowActivity)
  ZZ_RWZB_FLAG(showFavor, setShowFavor)
  ZZ_RWZB_FLAG(showDownload, setShowDownload)
  ZZ_RWZB_FLAG(canParentalControl, setCanParentalControl)
#undef ZZ_RWZB_FLAG

 private:
  // Private, so that outside code cannot construct a second configuration and has to go through
  // sharedInstance.
  RWZBConfig() = default;

  bool isDebug_ = false, isNeedLog_ = false, isAppStore_ = false, isAppPay_ = false,
       isURLSessionDownload_ = false, sandBox_ = false;
  std::optional<std::string> server_, staticServer_, msgServer_, userServer_, playServer_,
      commonServer_, pid_, secret_, feedbackUrl_, huodongUrl_, recommendUrl_, weixinUrl_,
      appVersion_;
  // 0 stands for "not set" and is turned into 10 by msgDuration().
  double msgDuration_ = 0;
  // One hour in seconds; the class offers a getter for it but no setter.
  int64_t serverTimeOutSecends_ = 3600;
  std::optional<Date> firstTime_;  // the last first_time read; birthday's default
};
