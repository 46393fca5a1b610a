// The receiver search against a real Avahi daemon in the rig's namespaces (started through
// netns_avahi_launcher when run outside them):
//   - announce to listed: from starting avahi-publish to the receiver in the search's list, and
//     from the daemon's acceptance ("Established") to the list (median of several receivers); the
//     same for the platform's own Bonjour service;
//   - the first start of a search: how long `start` takes to return, and how long until the browse
//     runs (with a daemon) or is reported as not running (without a daemon, without a bus);
//   - receiver event to delegate call: from the receiver writing a state event on the reverse
//     connection to the scheme player's delegate hearing of it on the main thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "airplay/dv_core_wireless_player.h"
#include "airplay/dv_core_wireless_search_device.h"
#include "bench_usage.h"
#include "platform/bonjour.h"
#include "platform/env.h"
#include "platform/run_loop.h"
#include "platform/settings_store.h"
#include "support/airplay_receiver.h"
#include "support/netns_avahi.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::NetnsAvahi;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool listed(const DVCoreWirelessSearchDevice& s, const std::string& name) {
  const auto n = s.deviceSimpleNames();
  return std::find(n.begin(), n.end(), name) != n.end();
}

struct StartFigures {
  double returnUs = 0;
  double settledMs = 0;
  bool settled = false;
};

// `start` on a fresh search; settled when the browse runs or has been reported as not running.
StartFigures first_start() {
  StartFigures f;
  const auto t0 = Clock::now();
  auto search = DVCoreWirelessSearchDevice::create();
  search->start();
  f.returnUs = ms_since(t0) * 1000;
  f.settled = platform::run_main_until([&] { return search->isSearching() || search->searchFailures() > 0; }, 30000);
  f.settledMs = ms_since(t0);
  search->stop();
  return f;
}

// Notes when the delegate hears of a pause or a resume of the receiver.
struct EventTimes : DVCoreSchemePlayerDelegate {
  std::vector<Clock::time_point> heard;
  bool started = false;
  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature&, uint64_t,
                                     const DVCoreExtraInfo&) override {}
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double) override {}
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double) override {}
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double) override {}
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature&, uint64_t) override {}
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t, int64_t) override { started = true; }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t, int64_t) override {}
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string&, const std::string&) override {}
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override {}
  bool schemeWirelessPlayerStartPlay(DVCoreSchemePlayerFeature&) override { return true; }
  bool schemeWirelessPlayerPausePlay(DVCoreSchemePlayerFeature&) override { return note(); }
  bool schemeWirelessPlayerContinuePlay(DVCoreSchemePlayerFeature&) override { return note(); }
  bool note() {
    if (started) heard.push_back(Clock::now());
    return true;
  }
};

// Receiver events (paused and playing in turn, each a change) on a play by address; the
// receiver's write time is on the same monotonic clock.
void event_to_delegate() {
  testsupport::AirplayReceiver receiver("127.0.0.1");
  if (!receiver.start()) {
    std::fprintf(stderr, "receiver did not start\n");
    return;
  }
  auto player = DVCoreWirelessPlayer::create();
  auto delegate = std::make_shared<EventTimes>();
  player->setDelegate(delegate);
  player->playWithUrl(std::string("http://127.0.0.1:9/v.m3u8"), std::string("127.0.0.1"), receiver.port(), 0, 100);
  if (!platform::run_main_until([&] { return delegate->started; }, 30000) || !receiver.waitReverse(1, -1, 0)) {
    std::fprintf(stderr, "play did not begin\n");
    return;
  }
  std::vector<double> us;
  for (int i = 0; i < 40; ++i) {
    const size_t before = delegate->heard.size();
    const auto reply = receiver.command({{"cmd", "event"}, {"state", i % 2 == 0 ? "paused" : "playing"}});
    if (!platform::run_main_until([&] { return delegate->heard.size() > before; }, 30000)) break;
    const auto sent = Clock::time_point(std::chrono::nanoseconds(reply.value("sent_ns", int64_t{0})));
    us.push_back(std::chrono::duration<double, std::micro>(delegate->heard.back() - sent).count());
  }
  player->stop();
  DVCoreWirelessPlayerInternal::sharedInstance().waitUntilIdle();
  platform::drain_main_queue();
  if (us.empty()) return;
  std::printf("receiver event to delegate call: %.0f us median, %.0f us max (%zu events)\n", median(us),
              *std::max_element(us.begin(), us.end()), us.size());
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_airplay_handover\n"
    "The receiver search against a real Avahi daemon in the search rig's network namespaces (it starts\n"
    "itself through netns_avahi_launcher): announce to listed, with avahi-publish and with the\n"
    "platform's Bonjour service; the first start of a search with a daemon, without one and without a\n"
    "bus; a receiver's state event to the scheme player's delegate call.\n"
    "Without the rights or tools for the namespaces it says why and exits 0.\n";

int main(int argc, char** argv) {
  bench::answerHelp(argc, argv, kUsage);
  const std::string why = NetnsAvahi::unavailableReason();
  if (!std::getenv("ZZ_NETNS_AVAHI") && !std::getenv("ZZ_NETNS_UNAVAILABLE")) {
    std::vector<char*> args{const_cast<char*>(ZZ_NETNS_LAUNCHER)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("netns_avahi_launcher");
    return 1;
  }
  if (!why.empty()) {
    std::printf("network namespace unavailable: %s\n", why.c_str());
    return 0;
  }
  platform::set_env_override("ZIZEZER_HOME", std::string("/run/avahi-daemon/zz-bench-home"));
  std::system("mkdir -p /run/avahi-daemon/zz-bench-home");

  NetnsAvahi rig;
  std::string error;
  if (!rig.start(&error)) {
    std::fprintf(stderr, "rig: %s\n", error.c_str());
    return 1;
  }

  // First start with a daemon (a fresh search each time; the first is the process's first).
  std::vector<double> withReturn, withSettle;
  for (int i = 0; i < 5; ++i) {
    const auto f = first_start();
    if (!f.settled) std::fprintf(stderr, "search did not settle with a daemon\n");
    withReturn.push_back(f.returnUs);
    withSettle.push_back(f.settledMs);
  }
  std::printf("start with a daemon: returns after %.0f us (first %.0f us), browse runs after %.1f ms median\n",
              median(withReturn), withReturn[0], median(withSettle));

  // Announce to listed.
  auto search = DVCoreWirelessSearchDevice::create();
  search->start();
  platform::run_main_until([&] { return search->isSearching(); }, 30000);
  std::vector<double> fromSpawn, fromEstablished;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "Bench receiver " + std::to_string(i);
    const auto t0 = Clock::now();
    auto a = rig.publishService(name, "_airplay._tcp", 7000 + i, {}, "", &error);
    const auto established = Clock::now();
    if (!a.active()) {
      std::fprintf(stderr, "publish: %s\n", error.c_str());
      return 1;
    }
    if (!platform::run_main_until([&] { return listed(*search, name); }, 30000)) {
      std::fprintf(stderr, "%s was not listed\n", name.c_str());
      return 1;
    }
    fromSpawn.push_back(ms_since(t0));
    fromEstablished.push_back(std::chrono::duration<double, std::milli>(Clock::now() - established).count());
    rig.withdraw(a);
    platform::run_main_until([&] { return !listed(*search, name); }, 30000);
  }
  std::printf("announce to listed: %.1f ms median from starting avahi-publish, %.1f ms median from the "
              "daemon's acceptance (%zu receivers)\n",
              median(fromSpawn), median(fromEstablished), fromSpawn.size());

  // The same through the platform's own Bonjour service: the call to the daemon's acceptance, and
  // from there to the list.
  std::vector<double> toEstablished, establishedToListed;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "Bench service " + std::to_string(i);
    platform::BonjourPublisher publisher({});
    platform::BonjourPublication what;
    what.name = name;
    what.type = "_airplay._tcp";
    what.port = 7100 + i;
    const auto t0 = Clock::now();
    if (!publisher.publish(what) ||
        !platform::run_main_until([&] { return publisher.establishedName() == name; }, 30000)) {
      std::fprintf(stderr, "%s was not established\n", name.c_str());
      return 1;
    }
    toEstablished.push_back(ms_since(t0));
    const auto established = Clock::now();
    if (!platform::run_main_until([&] { return listed(*search, name); }, 30000)) {
      std::fprintf(stderr, "%s was not listed\n", name.c_str());
      return 1;
    }
    establishedToListed.push_back(ms_since(established));
    publisher.withdraw();
    platform::run_main_until([&] { return !listed(*search, name); }, 30000);
  }
  std::printf("own service: established %.1f ms median after the call, listed %.1f ms median after that "
              "(%zu receivers)\n",
              median(toEstablished), median(establishedToListed), toEstablished.size());
  search->stop();
  search.reset();

  event_to_delegate();

  // Without a daemon, then without a bus.
  rig.stopDaemon();
  std::vector<double> noDaemonReturn, noDaemonSettle;
  for (int i = 0; i < 5; ++i) {
    const auto f = first_start();
    noDaemonReturn.push_back(f.returnUs);
    noDaemonSettle.push_back(f.settledMs);
  }
  std::printf("start without a daemon: returns after %.0f us, \"did not search\" after %.1f ms median\n",
              median(noDaemonReturn), median(noDaemonSettle));
  rig.stopBus();
  std::vector<double> noBusReturn, noBusSettle;
  for (int i = 0; i < 5; ++i) {
    const auto f = first_start();
    noBusReturn.push_back(f.returnUs);
    noBusSettle.push_back(f.settledMs);
  }
  std::printf("start without a bus: returns after %.0f us, \"did not search\" after %.1f ms median\n",
              median(noBusReturn), median(noBusSettle));
  platform::drain_main_queue();
  return 0;
}
