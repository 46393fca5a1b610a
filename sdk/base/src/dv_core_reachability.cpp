/*
 * Turns the flags of a system reachability reference into a network status and posts a
 * notification when they change. The factories reject a null reference, then give the watcher a
 * key. That key is more than a label: it selects the link-local rules in `networkStatusForFlags`
 * and is all that `isEqual` compares. Status queries read the flags afresh on each call, so they
 * work without `startNotifier`. One mutex guards the key, another the loop on which the watcher is
 * scheduled.
 */
#include "sdk/dv_core_reachability.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "platform/notification_center.h"
#include "platform/run_loop.h"

namespace {
constexpr const char* kInternetConnectionKey = "InternetConnection";
// Also compared in `networkStatusForFlags`: a watcher with this key is judged by the link-local
// rules.
constexpr const char* kLocalWiFiKey = "LocalWiFiConnection";
}  // namespace

DVCoreReachability::DVCoreReachability(std::shared_ptr<platform::Reachability> ref)
    : reachabilityRef_(std::move(ref)) {}

std::shared_ptr<DVCoreReachability> DVCoreReachability::initWithReachabilityRef(
    std::shared_ptr<platform::Reachability> ref) {
  // `startNotifier` uses the reference without a null check and relies on this rejection.
  if (!ref) return nullptr;
  return std::shared_ptr<DVCoreReachability>(new DVCoreReachability(std::move(ref)));
}

std::shared_ptr<DVCoreReachability> DVCoreReachability::reachabilityWithHostName(const std::string& hostName) {
  auto r = initWithReachabilityRef(platform::Reachability::createWithName(hostName));
  if (r) r->setKey(hostName);
  return r;
}

std::shared_ptr<DVCoreReachability> DVCoreReachability::withAddress(const sockaddr_in& address, std::string key) {
  auto r = initWithReachabilityRef(platform::Reachability::createWithAddress(address));
  if (r) r->setKey(std::move(key));
  return r;
}

std::shared_ptr<DVCoreReachability> DVCoreReachability::reachabilityWithAddress(const sockaddr_in& hostAddress) {
  return withAddress(hostAddress, makeAddressKey(hostAddress));
}

std::shared_ptr<DVCoreReachability> DVCoreReachability::reachabilityForInternetConnection() {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  return withAddress(zero, kInternetConnectionKey);
}

std::shared_ptr<DVCoreReachability> DVCoreReachability::reachabilityForLocalWiFi() {
  sockaddr_in linkLocal{};
  linkLocal.sin_family = AF_INET;
  // `htonl` stores the bytes as A9 FE 00 00 in memory on any host: 169, 254, 0, 0.
  linkLocal.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
  return withAddress(linkLocal, kLocalWiFiKey);
}

std::string DVCoreReachability::makeAddressKey(const sockaddr_in& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

DVCoreReachability::~DVCoreReachability() {
  // Must come before the reset, because unscheduling needs the reference.
  stopNotifier();
  reachabilityRef_.reset();
  std::lock_guard<std::mutex> lock(keyMutex_);
  key_.clear();
}

bool DVCoreReachability::startNotifier() {
  platform::ReachabilityLoop loop;
  if (platform::is_main_thread()) {
    loop = platform::ReachabilityLoop::main();
  } else if (platform::RunLoop* current = platform::RunLoop::current()) {
    loop = platform::ReachabilityLoop::of(current);
  } else {
    return false;  // this thread runs no loop that could deliver
  }
  // Held until the loop is recorded, so two threads cannot both find the watcher unscheduled and
  // start it.
  std::lock_guard<std::mutex> lock(notifierMutex_);
  if (scheduledOn_) return false;
  // The reference does not own the watcher: the destructor unschedules before it goes, and no
  // callback runs once that returned.
  reachabilityRef_->setCallback([this](uint32_t) {
    platform::NotificationCenter::defaultCenter().post(kDVCoreReachabilityChangedNotification, this);
  });
  if (!reachabilityRef_->schedule(loop)) {
    // Leaves no callback holding `this`; `scheduledOn_` is still empty, so a later start can try
    // again.
    reachabilityRef_->setCallback(nullptr);
    return false;
  }
  scheduledOn_ = loop;
  return true;
}

void DVCoreReachability::stopNotifier() {
  std::optional<platform::ReachabilityLoop> loop;
  {
    std::lock_guard<std::mutex> lock(notifierMutex_);
    // Emptying the field under the lock lets just one of several concurrent stops unschedule, and
    // makes a repeated stop harmless.
    loop = std::exchange(scheduledOn_, std::nullopt);
  }
  // The loop it was scheduled on, not the caller's: from any other loop the unschedule would do
  // nothing and the watcher would go on posting for an object that may be gone.
  if (loop && reachabilityRef_) reachabilityRef_->unschedule(*loop);
}

DVCoreNetworkStatus DVCoreReachability::networkStatusForFlags(uint32_t f) const {
  using namespace platform;
  if (!(f & kReachabilityReachable)) return DVCoreNetworkStatusNotReachable;
  if (key() == kLocalWiFiKey)
    return (f & kReachabilityIsDirect) ? DVCoreNetworkStatusReachableViaWiFi : DVCoreNetworkStatusNotReachable;
  // Tested before the connection bits, so a WWAN route that still requires a connection is
  // reported as WWAN.
  if (f & kReachabilityIsWWAN) return DVCoreNetworkStatusReachableViaWWAN;
  // The local-address and direct bits don't affect the verdict. Reachable plus direct leaves 0,
  // hence WiFi; transient plus connection required, with nothing else, is not reachable. Add an
  // on-demand bit to that pair and the exact match fails, so the next line gives WiFi.
  const uint32_t r = f & ~(kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
  if (r == (kReachabilityTransientConnection | kReachabilityConnectionRequired)) return DVCoreNetworkStatusNotReachable;
  if (f & kReachabilityTransientConnection) return DVCoreNetworkStatusReachableViaWiFi;
  if (r == 0) return DVCoreNetworkStatusReachableViaWiFi;
  return (f & kReachabilityConnectionRequired) ? DVCoreNetworkStatusReachableViaWiFi : DVCoreNetworkStatusNotReachable;
}

DVCoreNetworkStatus DVCoreReachability::currentReachabilityStatus() const {
  const auto f = reachabilityRef_ ? reachabilityRef_->flags() : std::nullopt;
  // Unreadable flags count as not reachable.
  return f ? networkStatusForFlags(*f) : DVCoreNetworkStatusNotReachable;
}

bool DVCoreReachability::isReachable() const {
  const auto f = reachabilityRef_ ? reachabilityRef_->flags() : std::nullopt;
  return f && networkStatusForFlags(*f) != DVCoreNetworkStatusNotReachable;
}

bool DVCoreReachability::isReachableViaWWAN() const {
  return currentReachabilityStatus() == DVCoreNetworkStatusReachableViaWWAN;
}

bool DVCoreReachability::isReachableViaWiFi() const {
  return currentReachabilityStatus() == DVCoreNetworkStatusReachableViaWiFi;
}

bool DVCoreReachability::isConnectionRequired() const {
  return reachabilityFlags() & platform::kReachabilityConnectionRequired;
}

bool DVCoreReachability::isConnectionOnDemand() const {
  const uint32_t f = reachabilityFlags();
  // On-demand or on-traffic alone is not enough; the connection must also be required.
  return (f & platform::kReachabilityConnectionRequired) &&
         (f & (platform::kReachabilityConnectionOnTraffic | platform::kReachabilityConnectionOnDemand));
}

bool DVCoreReachability::isInterventionRequired() const {
  const uint32_t f = reachabilityFlags();
  return (f & platform::kReachabilityConnectionRequired) && (f & platform::kReachabilityInterventionRequired);
}

uint32_t DVCoreReachability::reachabilityFlags() const {
  return reachabilityRef_ ? reachabilityRef_->flags().value_or(0) : 0;
}

std::string DVCoreReachability::key() const {
  std::lock_guard<std::mutex> lock(keyMutex_);
  return key_;
}

void DVCoreReachability::setKey(std::string key) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  key_ = std::move(key);
}

bool DVCoreReachability::isEqual(const DVCoreReachability* other) const {
  if (!other) return false;
  if (other == this) return true;
  // Each key is copied under its own lock, never both held at once, so opposite comparisons on two
  // threads cannot deadlock. Two watchers whose keys were never set are equal.
  return key() == other->key();
}
