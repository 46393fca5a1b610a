#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/bonjour.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace platform {

namespace {

std::string without_trailing_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The next name Avahi's rules give after a collision ("TV" -> "TV #2" -> "TV #3").
std::string alternative_name(const std::string& name) {
  char* next = avahi_alternative_service_name(name.c_str());
  if (!next) return name + " #2";
  std::string out = next;
  avahi_free(next);
  return out;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing past
// U+10FFFF. (The daemon refuses such a name only after the group was made.)
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// One announcement: a thread of its own runs an Avahi client and entry group; what they report
// is handed to the main loop. `active` (main thread only) goes false at `withdraw`, after which
// nothing reaches the callbacks.
struct BonjourPublisher::Session : std::enable_shared_from_this<BonjourPublisher::Session> {
  // --- fixed at creation ---
  BonjourPublication what;
  std::function<void(const std::string&)> onEstablished;  // main thread
  std::function<void(const std::string&)> onFailed;       // main thread

  // --- shared ---
  std::atomic<bool> quit{false};
  std::mutex pollMutex;
  AvahiSimplePoll* poll = nullptr;  // under pollMutex for the wake-up
  std::thread thread;

  // --- main thread ---
  bool active = true;

  // --- publish thread ---
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* reconnect = nullptr;
  std::string name;  // the name asked for now (after collisions, an alternative)
  bool reportedNoDaemon = false;
  bool daemonLost = false;  // the group, if any, belongs to a daemon that went away

  void toMain(std::function<void(Session&)> fn) {
    std::weak_ptr<Session> weak = weak_from_this();
    main_post(
        [weak, fn = std::move(fn)] {
          auto self = weak.lock();
          if (self && self->active) fn(*self);
        },
        "bonjour publisher");
  }
  void fail(const std::string& reason) {
    toMain([reason](Session& s) {
      if (s.onFailed) s.onFailed(reason);
    });
  }

  const AvahiPoll* api() const { return avahi_simple_poll_get(poll); }

  void body();
  void connect();
  void dropDaemonObjects();
  void addService(AvahiClient* c);

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata);
  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);
  static void reconnectTimer(AvahiTimeout* t, void* userdata);
};

void BonjourPublisher::Session::body() {
  set_current_thread_name("bonjour-publish");
  AvahiSimplePoll* p = avahi_simple_poll_new();
  {
    std::lock_guard<std::mutex> lock(pollMutex);
    poll = p;
  }
  if (!p) {
    fail("no poll object");
    return;
  }
  if (!quit.load()) connect();
  while (!quit.load()) {
    if (avahi_simple_poll_iterate(p, -1) != 0) break;
  }
  // Freeing the group removes the service from the daemon (a call on the bus that returns when
  // the daemon has taken it).
  dropDaemonObjects();
  if (reconnect) api()->timeout_free(reconnect);
  reconnect = nullptr;
  std::lock_guard<std::mutex> lock(pollMutex);
  poll = nullptr;
  avahi_simple_poll_free(p);
}

void BonjourPublisher::Session::connect() {
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one, so the service is announced as soon as a
  // daemon starts (or restarts).
  client = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Session::clientCallback, this, &error);
  if (!client) fail(avahi_strerror(error));
}

void BonjourPublisher::Session::dropDaemonObjects() {
  if (group) avahi_entry_group_free(group);
  group = nullptr;
  if (client) avahi_client_free(client);
  client = nullptr;
}

void BonjourPublisher::Session::addService(AvahiClient* c) {
  if (!group) {
    group = avahi_entry_group_new(c, &Session::groupCallback, this);
    if (!group) {
      fail(avahi_strerror(avahi_client_errno(c)));
      return;
    }
  }
  const int empty = avahi_entry_group_is_empty(group);
  if (empty == 0) return;  // announced already (or being announced)
  if (empty < 0) {
    // A group of a daemon that has gone: the daemon now serving knows nothing of it.
    avahi_entry_group_free(group);
    group = avahi_entry_group_new(c, &Session::groupCallback, this);
    if (!group) {
      fail(avahi_strerror(avahi_client_errno(c)));
      return;
    }
  }
  AvahiStringList* txt = nullptr;
  for (const auto& entry : what.txt)
    txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
  txt = avahi_string_list_reverse(txt);
  const char* domain = what.domain.empty() ? nullptr : what.domain.c_str();
  const char* host = what.host.empty() ? nullptr : what.host.c_str();
  const AvahiIfIndex iface = what.interfaceIndex > 0 ? what.interfaceIndex : AVAHI_IF_UNSPEC;
  int ret = 0;
  // A name this daemon already holds is refused at once: take the next alternative, as for a
  // collision on the link. The bound only stops a daemon that refuses every name.
  for (int tries = 0; tries < 1000; ++tries) {
    ret = avahi_entry_group_add_service_strlst(group, iface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                               name.c_str(), what.type.c_str(), domain, host,
                                               static_cast<uint16_t>(what.port), txt);
    if (ret != AVAHI_ERR_COLLISION) break;
    name = alternative_name(name);
    avahi_entry_group_reset(group);
  }
  avahi_string_list_free(txt);
  if (ret == AVAHI_OK) ret = avahi_entry_group_commit(group);
  if (ret != AVAHI_OK) {
    avahi_entry_group_reset(group);
    fail(avahi_strerror(ret));
  }
}

void BonjourPublisher::Session::clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      s->reportedNoDaemon = false;
      if (s->daemonLost && s->group) {
        avahi_entry_group_free(s->group);
        s->group = nullptr;
      }
      s->daemonLost = false;
      s->addService(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's host name is not established: what names it cannot be reached. The service
      // goes until the daemon runs again.
      if (s->group) {
        avahi_entry_group_reset(s->group);
        s->fail("the daemon's host name is being established");
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      s->daemonLost = true;
      if (!s->reportedNoDaemon) {
        s->reportedNoDaemon = true;
        s->fail("no Avahi daemon on the bus");
      }
      break;
    case AVAHI_CLIENT_FAILURE: {
      // The daemon (or the bus) went away and took the service with it. The client cannot be
      // freed inside its own callback: a timer makes a new one.
      s->fail(avahi_strerror(avahi_client_errno(c)));
      s->reportedNoDaemon = true;
      if (!s->reconnect) {
        timeval now{};
        gettimeofday(&now, nullptr);
        s->reconnect = s->api()->timeout_new(s->api(), &now, &Session::reconnectTimer, s);
      }
      break;
    }
  }
}

void BonjourPublisher::Session::reconnectTimer(AvahiTimeout* t, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  s->api()->timeout_free(t);
  s->reconnect = nullptr;
  s->dropDaemonObjects();
  if (!s->quit.load()) s->connect();
}

void BonjourPublisher::Session::groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
  auto* s = static_cast<Session*>(userdata);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      s->toMain([name = s->name](Session& m) {
        if (m.onEstablished) m.onEstablished(name);
      });
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host holds the name: the daemon withdrew ours; announce under the next one.
      s->name = alternative_name(s->name);
      s->fail("name collision, announcing again as another name");
      avahi_entry_group_reset(g);
      s->group = g;
      s->addService(avahi_entry_group_get_client(g));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      s->fail(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    default:
      break;
  }
}

// --- BonjourPublisher ---------------------------------------------------------------------------

BonjourPublisher::BonjourPublisher(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

BonjourPublisher::~BonjourPublisher() { withdraw(); }

bool BonjourPublisher::acceptable(const BonjourPublication& what, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (what.name.empty() || what.name.size() > 63 || !valid_utf8(what.name) ||
      !avahi_is_valid_service_name(what.name.c_str()))
    return refuse("not a service name of 1 to 63 bytes of UTF-8");
  const std::string type = without_trailing_dot(what.type);
  if (type.empty() || !avahi_is_valid_service_type_generic(type.c_str())) return refuse("not a service type");
  if (!what.domain.empty() && !avahi_is_valid_domain_name(what.domain.c_str())) return refuse("not a domain");
  if (!what.host.empty() && !avahi_is_valid_domain_name(what.host.c_str())) return refuse("not a host name");
  if (what.port < 0 || what.port > 65535) return refuse("port outside 0 to 65535");
  if (what.interfaceIndex < 0) return refuse("not an interface index");
  for (const auto& entry : what.txt)
    if (entry.empty() || entry.size() > 255) return refuse("a TXT entry of 0 or over 255 bytes");
  return true;
}

bool BonjourPublisher::publish(const BonjourPublication& what) {
  withdraw();
  std::string why;
  if (!acceptable(what, &why)) {
    log_info("bonjour: not published: %s", why.c_str());
    return false;
  }
  auto s = std::make_shared<Session>();
  s->what = what;
  s->what.type = without_trailing_dot(what.type);
  s->what.domain = without_trailing_dot(what.domain);
  s->name = what.name;
  s->onEstablished = [this](const std::string& name) {
    established_ = name;
    if (callbacks_.established) callbacks_.established(name);
  };
  s->onFailed = [this](const std::string& reason) {
    established_.clear();
    if (callbacks_.failed) callbacks_.failed(reason);
  };
  session_ = s;
  // The thread holds only a raw pointer: the publisher keeps the session until it joined the thread.
  Session* raw = s.get();
  s->thread = std::thread([raw] { raw->body(); });
  return true;
}

void BonjourPublisher::withdraw() {
  established_.clear();
  if (!session_) return;
  session_->active = false;
  session_->quit.store(true);
  {
    std::lock_guard<std::mutex> lock(session_->pollMutex);
    if (session_->poll) avahi_simple_poll_wakeup(session_->poll);
  }
  if (session_->thread.joinable()) session_->thread.join();
  session_.reset();
}

}  // namespace platform
