// A leak in a callback of ours that libdbus runs, made on purpose: a message filter on a private
// connection to a bus daemon the probe starts itself copies each message's member name and drops
// the copy. LeakSanitizer must report it under tests/lsan.supp: what libdbus dispatches to us is our
// own code, and nothing there may be taken for the library's state.
// The conversation runs on a thread of its own that has ended before the leak check, so no stale
// copy of the pointer on a stack can keep the lost memory reachable.
#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace {

char* volatile g_last_member = nullptr;  // written and cleared, so the copy is made and then lost
int g_filtered = 0;

// Ours: keeps a copy of the member name of every message libdbus hands us, and loses it.
DBusHandlerResult keepMemberNameAndLoseIt(DBusConnection*, DBusMessage* message, void*) {
  const char* member = dbus_message_get_member(message);
  g_last_member = strdup(member ? member : "");
  g_last_member = nullptr;
  ++g_filtered;
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Talks to the bus at `address` until our filter has seen a message (the bus greets every client
// with the name it gave it); false when it cannot.
bool converse(const std::string& address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (!connection) {
    std::fprintf(stderr, "dbus_leak_probe: no connection: %s\n", error.message);
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  bool ok = dbus_connection_add_filter(connection, keepMemberNameAndLoseIt, nullptr, nullptr);
  if (ok && !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "dbus_leak_probe: not registered: %s\n", error.message);
    dbus_error_free(&error);
    ok = false;
  }
  for (int turn = 0; ok && g_filtered == 0 && turn < 300; ++turn)
    ok = dbus_connection_read_write_dispatch(connection, 100);
  ok = ok && g_filtered > 0;
  dbus_connection_remove_filter(connection, keepMemberNameAndLoseIt, nullptr);
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return ok;
}

}  // namespace

int main() {
  // A session bus of our own, which prints its address on a pipe and runs until we end it.
  int out[2];
  if (pipe(out) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                  const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address=1"), nullptr};
  pid_t daemon = 0;
  const int spawned = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "dbus_leak_probe: no dbus-daemon: %s\n", std::strerror(spawned));
    return 2;
  }
  std::string address;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
  close(out[0]);

  bool ok = false;
  if (!address.empty()) std::thread([&] { ok = converse(address); }).join();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  // libdbus's own process-wide state goes too: what is left is ours.
  dbus_shutdown();
  if (!ok) {
    std::fprintf(stderr, "dbus_leak_probe: the bus at '%s' sent our filter nothing\n", address.c_str());
    return 2;
  }
  std::printf("dbus_leak_probe: %d message(s) filtered\n", g_filtered);
  return 0;
}
