// A misuse of a mutex of ours in a callback that the Avahi client library runs, made on purpose (as
// the AirPlay search's callbacks run under the client): the client's state callback unlocks a mutex
// that nothing locked. ThreadSanitizer must report it under every suppressions file of tests/tsan/:
// what silences the Avahi client itself must leave our callbacks, which it calls, visible.
// The client needs a system bus, not a daemon: the probe starts a private bus of its own, and the
// client (AVAHI_CLIENT_NO_FAIL) calls back at once to say it waits for a daemon.
#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_state;
int g_calls = 0;

void onClientState(AvahiClient*, AvahiClientState, void*) {
  ++g_calls;
  g_state.unlock();
}

// A private bus: "unix:…" address and pid, as the daemon prints them.
bool startBus(std::string* address, long* pid) {
  FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  if (!out) return false;
  char line[512] = {};
  if (std::fgets(line, sizeof line, out)) {
    *address = line;
    while (!address->empty() && address->back() == '\n') address->pop_back();
  }
  if (std::fgets(line, sizeof line, out)) *pid = std::atol(line);
  pclose(out);
  return !address->empty() && *pid > 0;
}

}  // namespace

int main() {
  std::string address;
  long bus = 0;
  if (!startBus(&address, &bus)) {
    std::fprintf(stderr, "avahi_mutex_probe: no dbus-daemon\n");
    return 2;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  int error = 0;
  AvahiClient* client =
      avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, onClientState, nullptr, &error);
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  kill(static_cast<pid_t>(bus), SIGTERM);
  std::printf("avahi_mutex_probe: %d callbacks\n", g_calls);
  return g_calls > 0 ? 0 : 2;
}
