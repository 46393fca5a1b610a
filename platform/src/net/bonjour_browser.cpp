#include "platform/bonjour.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace platform {

std::string BonjourService::firstIPv4() const {
  for (const auto& a : addresses)
    if (a.family == AF_INET) return a.text;
  return {};
}

namespace {

// One instance of a service as the daemon reports it: the interface and protocol it was seen on.
struct InstanceId {
  int interfaceIndex = 0;
  int protocol = 0;
  auto operator<=>(const InstanceId&) const = default;
};

struct Resolution {
  std::string host;
  BonjourAddress address;
  int port = 0;
  std::map<std::string, std::string> txt;
};

std::string without_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

uint64_t msec_from(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return static_cast<uint64_t>(std::min(seconds, 86400.0) * 1000.0);
}

}  // namespace

// One browse: a thread of its own runs an Avahi client, browser and resolvers; what they report is
// handed to the main loop, where the instances are merged. `active` (main thread only) goes false at
// `stop`, after which nothing reaches the callbacks.
struct BonjourBrowser::Session : std::enable_shared_from_this<BonjourBrowser::Session> {
  // --- fixed at creation ---
  Callbacks callbacks;
  BonjourBrowserOptions options;
  std::string type;
  std::string domain;

  // --- shared ---
  std::atomic<bool> quit{false};
  std::atomic<bool> exited{false};
  std::mutex pollMutex;
  AvahiSimplePoll* poll = nullptr;  // under pollMutex for the wake-up
  std::thread thread;
  // The browser's list of stopped browses: the thread's end has it joined on the main loop.
  std::weak_ptr<std::vector<std::shared_ptr<Session>>> finishedList;

  // --- main thread ---
  struct InstanceState {
    bool resolved = false;
    bool failed = false;
    uint64_t order = 0;
    Resolution resolution;
  };
  bool active = true;
  bool announcedSearch = false;
  uint64_t nextOrder = 1;
  std::map<BonjourServiceKey, std::map<InstanceId, InstanceState>> services;

  // --- browse thread ---
  struct Pending {
    Session* session = nullptr;
    InstanceId id;
    BonjourServiceKey key;
    AvahiServiceResolver* resolver = nullptr;
    AvahiTimeout* timer = nullptr;
    double started = 0;  // seconds, steady clock
    bool done = false;
  };
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  AvahiTimeout* reconnect = nullptr;
  std::map<std::pair<BonjourServiceKey, InstanceId>, std::unique_ptr<Pending>> pending;
  bool reportedNoDaemon = false;

  // Runs on the main loop if the browse is still the current one.
  void toMain(std::function<void(Session&)> fn) {
    std::weak_ptr<Session> weak = weak_from_this();
    main_post(
        [weak, fn = std::move(fn)] {
          auto self = weak.lock();
          if (self && self->active) fn(*self);
        },
        "bonjour browser");
  }

  // --- browse thread side ---

  void body();
  void connect();
  void dropDaemonObjects(bool tellLost);
  void startBrowse(AvahiClient* c);
  void startAttempt(Pending& p);
  void endAttempt(Pending& p);
  const AvahiPoll* api() const { return avahi_simple_poll_get(poll); }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata);
  static void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                             AvahiBrowserEvent event, const char* name, const char* type,
                             const char* domain, AvahiLookupResultFlags flags, void* userdata);
  static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                              AvahiResolverEvent event, const char* name, const char* type,
                              const char* domain, const char* host, const AvahiAddress* a, uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata);
  static void attemptTimer(AvahiTimeout* t, void* userdata);
  static void reconnectTimer(AvahiTimeout* t, void* userdata);

  // --- main thread side ---

  void onWillSearch();
  void onDidNotSearch(const std::string& reason);
  void onNew(const BonjourServiceKey& key, InstanceId id);
  void onResolved(const BonjourServiceKey& key, InstanceId id, Resolution r);
  void onFailed(const BonjourServiceKey& key, InstanceId id);
  void onRemove(const BonjourServiceKey& key, InstanceId id);
  void tellResolved(const BonjourServiceKey& key, const std::map<InstanceId, InstanceState>& instances);
  void onLost();

  // Joins the threads of stopped browses that have ended (main thread).
  static void reapFinished(std::vector<std::shared_ptr<Session>>& list) {
    std::erase_if(list, [](const std::shared_ptr<Session>& s) {
      if (!s->exited.load()) return false;
      if (s->thread.joinable()) s->thread.join();
      return true;
    });
  }
};

// --- browse thread ------------------------------------------------------------------------------

void BonjourBrowser::Session::body() {
  set_current_thread_name("bonjour-browse");
  AvahiSimplePoll* p = avahi_simple_poll_new();
  {
    std::lock_guard<std::mutex> lock(pollMutex);
    poll = p;
  }
  if (!p) {
    toMain([](Session& s) { s.onDidNotSearch("no poll object"); });
  } else {
    if (!quit.load()) connect();
    while (!quit.load()) {
      if (avahi_simple_poll_iterate(p, -1) != 0) break;
    }
    dropDaemonObjects(false);
    if (reconnect) api()->timeout_free(reconnect);
    reconnect = nullptr;
    std::lock_guard<std::mutex> lock(pollMutex);
    poll = nullptr;
    avahi_simple_poll_free(p);
  }
  exited.store(true);
  main_post(
      [list = finishedList] {
        if (auto f = list.lock()) reapFinished(*f);
      },
      "bonjour browser reap");
}

void BonjourBrowser::Session::connect() {
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one instead of failing, so a daemon that starts
  // (or restarts) later is picked up without a new browse.
  client = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Session::clientCallback, this, &error);
  if (!client) {
    const std::string reason = avahi_strerror(error);
    toMain([reason](Session& s) { s.onDidNotSearch(reason); });
  }
}

void BonjourBrowser::Session::dropDaemonObjects(bool tellLost) {
  for (auto& [k, p] : pending) {
    if (p->resolver) avahi_service_resolver_free(p->resolver);
    if (p->timer) api()->timeout_free(p->timer);
  }
  pending.clear();
  if (browser) avahi_service_browser_free(browser);
  browser = nullptr;
  if (client) avahi_client_free(client);
  client = nullptr;
  if (tellLost) toMain([](Session& s) { s.onLost(); });
}

void BonjourBrowser::Session::startBrowse(AvahiClient* c) {
  if (browser) return;
  browser = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                      static_cast<AvahiLookupFlags>(0), &Session::browseCallback, this);
  if (!browser) {
    const std::string reason = avahi_strerror(avahi_client_errno(c));
    toMain([reason](Session& s) { s.onDidNotSearch(reason); });
    return;
  }
  reportedNoDaemon = false;
  toMain([](Session& s) { s.onWillSearch(); });
}

void BonjourBrowser::Session::clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      s->startBrowse(c);
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!s->reportedNoDaemon) {
        s->reportedNoDaemon = true;
        s->toMain([](Session& m) { m.onDidNotSearch("no Avahi daemon on the bus"); });
      }
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The daemon went away (or the bus did): what it reported is no longer known. The client
      // cannot be freed inside its own callback, so a new one is made from a timer.
      const std::string reason = avahi_strerror(avahi_client_errno(c));
      s->toMain([reason](Session& m) { m.onDidNotSearch(reason); });
      s->reportedNoDaemon = true;
      if (!s->reconnect) {
        timeval now{};
        gettimeofday(&now, nullptr);
        s->reconnect = s->api()->timeout_new(s->api(), &now, &Session::reconnectTimer, s);
      }
      break;
    }
    default:
      break;
  }
}

void BonjourBrowser::Session::reconnectTimer(AvahiTimeout* t, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  s->api()->timeout_free(t);
  s->reconnect = nullptr;
  s->dropDaemonObjects(true);
  if (!s->quit.load()) s->connect();
}

void BonjourBrowser::Session::browseCallback(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                                             AvahiBrowserEvent event, const char* name, const char* type,
                                             const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE: {
      if (!name || !type || !domain) return;
      BonjourServiceKey key{name, without_dot(type), without_dot(domain)};
      InstanceId id{iface, proto};
      const auto slot = std::make_pair(key, id);
      if (auto it = s->pending.find(slot); it != s->pending.end()) {
        s->endAttempt(*it->second);
        s->pending.erase(it);
      }
      if (event == AVAHI_BROWSER_REMOVE) {
        s->toMain([key, id](Session& m) { m.onRemove(key, id); });
        return;
      }
      auto p = std::make_unique<Pending>();
      p->session = s;
      p->id = id;
      p->key = key;
      p->started = SteadyClock().now();
      Pending& ref = *p;
      s->pending[slot] = std::move(p);
      s->toMain([key, id](Session& m) { m.onNew(key, id); });
      s->startAttempt(ref);
      return;
    }
    case AVAHI_BROWSER_FAILURE: {
      const std::string reason = avahi_strerror(avahi_client_errno(s->client));
      s->toMain([reason](Session& m) { m.onDidNotSearch(reason); });
      return;
    }
    default:
      return;
  }
}

void BonjourBrowser::Session::endAttempt(Pending& p) {
  if (p.resolver) avahi_service_resolver_free(p.resolver);
  p.resolver = nullptr;
  if (p.timer) api()->timeout_free(p.timer);
  p.timer = nullptr;
}

void BonjourBrowser::Session::startAttempt(Pending& p) {
  const double elapsed = SteadyClock().now() - p.started;
  const double left = options.resolveTimeout - elapsed;
  const double slice = std::max(0.0, std::min(options.resolveAttemptTimeout, left));
  const AvahiProtocol family = options.addressFamily == AF_INET    ? AVAHI_PROTO_INET
                               : options.addressFamily == AF_INET6 ? AVAHI_PROTO_INET6
                                                                   : AVAHI_PROTO_UNSPEC;
  p.resolver = avahi_service_resolver_new(client, p.id.interfaceIndex, p.id.protocol, p.key.name.c_str(),
                                          type.c_str(), domain.c_str(), family,
                                          static_cast<AvahiLookupFlags>(0), &Session::resolveCallback, &p);
  // The timer ends this attempt and decides on the next, also when the resolver could not be made
  // or failed early, so a daemon that refuses at once is not asked in a tight loop.
  timeval when{};
  avahi_elapse_time(&when, static_cast<unsigned>(msec_from(slice)), 0);
  p.timer = api()->timeout_new(api(), &when, &Session::attemptTimer, &p);
}

void BonjourBrowser::Session::attemptTimer(AvahiTimeout*, void* userdata) {
  auto* p = static_cast<Pending*>(userdata);
  Session* s = p->session;
  s->endAttempt(*p);
  if (p->done) return;
  if (SteadyClock().now() - p->started < s->options.resolveTimeout) {
    s->startAttempt(*p);
    return;
  }
  p->done = true;
  s->toMain([key = p->key, id = p->id](Session& m) { m.onFailed(key, id); });
}

void BonjourBrowser::Session::resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol,
                                              AvahiResolverEvent event, const char*, const char*, const char*,
                                              const char* host, const AvahiAddress* a, uint16_t port,
                                              AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* p = static_cast<Pending*>(userdata);
  Session* s = p->session;
  if (r != p->resolver) return;
  if (event != AVAHI_RESOLVER_FOUND || !a) {
    // Leave the rest to the attempt's timer.
    avahi_service_resolver_free(p->resolver);
    p->resolver = nullptr;
    return;
  }
  Resolution res;
  res.host = host ? host : "";
  res.port = port;
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, a);
  res.address.text = text;
  res.address.family = a->proto == AVAHI_PROTO_INET ? AF_INET : a->proto == AVAHI_PROTO_INET6 ? AF_INET6 : 0;
  res.address.interfaceIndex = p->id.interfaceIndex;
  for (AvahiStringList* e = txt; e; e = avahi_string_list_get_next(e)) {
    const auto* data = reinterpret_cast<const char*>(avahi_string_list_get_text(e));
    const std::string entry(data, avahi_string_list_get_size(e));
    const auto eq = entry.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos)
      res.txt.emplace(entry, "");
    else
      res.txt.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  p->done = true;
  s->endAttempt(*p);
  s->toMain([key = p->key, id = p->id, res = std::move(res)](Session& m) mutable {
    m.onResolved(key, id, std::move(res));
  });
}

// --- main thread --------------------------------------------------------------------------------

void BonjourBrowser::Session::onWillSearch() {
  announcedSearch = true;
  if (callbacks.willSearch) callbacks.willSearch();
}

void BonjourBrowser::Session::onDidNotSearch(const std::string& reason) {
  announcedSearch = false;
  if (callbacks.didNotSearch) callbacks.didNotSearch(reason);
}

void BonjourBrowser::Session::onNew(const BonjourServiceKey& key, InstanceId id) {
  auto [it, first] = services.try_emplace(key);
  it->second[id] = InstanceState{};
  if (first && callbacks.found) callbacks.found(key);
}

void BonjourBrowser::Session::onResolved(const BonjourServiceKey& key, InstanceId id, Resolution r) {
  auto sit = services.find(key);
  if (sit == services.end()) return;
  auto iit = sit->second.find(id);
  if (iit == sit->second.end()) return;
  iit->second.resolved = true;
  iit->second.failed = false;
  iit->second.order = nextOrder++;
  iit->second.resolution = std::move(r);

  tellResolved(key, sit->second);
}

void BonjourBrowser::Session::tellResolved(const BonjourServiceKey& key,
                                           const std::map<InstanceId, InstanceState>& instances) {
  // The newest resolution gives host, port and TXT; every resolved instance gives its address,
  // newest first.
  std::vector<const InstanceState*> done;
  for (const auto& [i, st] : instances)
    if (st.resolved) done.push_back(&st);
  if (done.empty()) return;
  std::sort(done.begin(), done.end(), [](auto* a, auto* b) { return a->order > b->order; });
  BonjourService merged;
  merged.key = key;
  merged.host = done.front()->resolution.host;
  merged.port = done.front()->resolution.port;
  merged.txt = done.front()->resolution.txt;
  for (const auto* st : done)
    if (std::find(merged.addresses.begin(), merged.addresses.end(), st->resolution.address) == merged.addresses.end())
      merged.addresses.push_back(st->resolution.address);
  if (callbacks.resolved) callbacks.resolved(merged);
}

void BonjourBrowser::Session::onFailed(const BonjourServiceKey& key, InstanceId id) {
  auto sit = services.find(key);
  if (sit == services.end()) return;
  auto iit = sit->second.find(id);
  if (iit == sit->second.end()) return;
  iit->second.failed = true;
  // Another instance that resolved (or may still) speaks for the service.
  for (const auto& [i, st] : sit->second)
    if (st.resolved || !st.failed) return;
  if (callbacks.didNotResolve) callbacks.didNotResolve(key);
}

void BonjourBrowser::Session::onRemove(const BonjourServiceKey& key, InstanceId id) {
  auto sit = services.find(key);
  if (sit == services.end()) return;
  const auto iit = sit->second.find(id);
  if (iit == sit->second.end()) return;
  const bool wasResolved = iit->second.resolved;
  sit->second.erase(iit);
  if (!sit->second.empty()) {
    // The service stays through its other instances; what it is known by must no longer name the
    // address of the one that went.
    if (wasResolved) tellResolved(key, sit->second);
    return;
  }
  services.erase(sit);
  if (callbacks.removed) callbacks.removed(key);
}

void BonjourBrowser::Session::onLost() {
  auto gone = std::move(services);
  services.clear();
  for (const auto& [key, instances] : gone) {
    if (!active) return;
    if (callbacks.removed) callbacks.removed(key);
  }
}

// --- BonjourBrowser -----------------------------------------------------------------------------

BonjourBrowser::BonjourBrowser(Callbacks callbacks, BonjourBrowserOptions options)
    : callbacks_(std::move(callbacks)), options_(options) {}

BonjourBrowser::~BonjourBrowser() {
  stop();
  for (auto& s : *finished_)
    if (s->thread.joinable()) s->thread.join();
}

void BonjourBrowser::search(const std::string& type, const std::string& domain) {
  stop();
  auto s = std::make_shared<Session>();
  s->callbacks = callbacks_;
  s->options = options_;
  s->type = without_dot(type);
  s->domain = without_dot(domain);
  s->finishedList = finished_;
  session_ = s;
  // The thread holds only a raw pointer: the browser keeps the session until it joined the thread.
  Session* raw = s.get();
  s->thread = std::thread([raw] { raw->body(); });
}

void BonjourBrowser::stop() {
  if (session_) {
    session_->active = false;
    session_->quit.store(true);
    {
      std::lock_guard<std::mutex> lock(session_->pollMutex);
      if (session_->poll) avahi_simple_poll_wakeup(session_->poll);
    }
    finished_->push_back(std::move(session_));
    session_.reset();
  }
  // Threads that have ended already are joined here; the others are joined on the main loop when
  // they end (each posts that), so neither restarts nor a browser that lives for the whole process
  // leave ended threads behind.
  Session::reapFinished(*finished_);
}

bool BonjourBrowser::searching() const { return session_ && session_->announcedSearch; }

void BonjourBrowser::setOptions(BonjourBrowserOptions options) { options_ = options; }

}  // namespace platform
