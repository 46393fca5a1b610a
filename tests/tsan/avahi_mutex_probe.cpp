// A misuse of a mutex of ours in a callback that the Avahi client library runs, made on purpose (as
// the AirPlay search's callbacks run under the client): the client's state callback unlocks a mutex
// that nothing locked. ThreadSanitizer must report it under every suppressions file of tests/tsan/:
// what silences the Avahi client itself must leave our callbacks, which it calls, visible.
// The client needs a system bus, not a daemon: the probe starts a private bus of its own, and the
// client (AVAHI_CLIENT_NO_FAIL) calls back at once to say it waits for a daemon.
#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A private bus, a child of the probe's own ("unix:…" address as the daemon prints it): the probe
// ends it and reaps it, and it ends with the probe however the probe ends (a report may halt it
// before its end). A daemon that forked itself away would be nobody's child, known by a pid that
// another program's process may hold by the time it is signalled. -1 when there is no daemon.
pid_t startBus(std::string* address) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();  // no thread has started yet
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);  // the probe ended before the line above
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') *address += c;
  close(out[0]);
  if (address->empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

int main() {
  std::string address;
  const pid_t bus = startBus(&address);
  if (bus < 0) {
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
  kill(bus, SIGTERM);
  waitpid(bus, nullptr, 0);
  std::printf("avahi_mutex_probe: %d callbacks\n", g_calls);
  return g_calls > 0 ? 0 : 2;
}
