// A lock-order inversion between two of our own mutexes, made on purpose, one side of it taken in a
// callback that libdbus runs (as the AirPlay search's Avahi callbacks run under libdbus's dispatch):
// a worker thread takes `list` then `state`; the callback, run by libdbus on the main thread as it
// frees a message that carries our data, takes `state` then `list`. ThreadSanitizer must report it
// under every suppressions file of tests/tsan/: what libdbus calls of ours stays visible, whatever
// is silenced of libdbus itself. The worker ends before the callback runs, so nothing deadlocks.
#include <dbus/dbus.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace {

std::mutex g_list;
std::mutex g_state;
int g_value = 0;

void onMessageFreed(void*) {
  std::lock_guard<std::mutex> state(g_state);
  std::lock_guard<std::mutex> list(g_list);
  ++g_value;
}

}  // namespace

int main() {
  std::thread worker([] {
    std::lock_guard<std::mutex> list(g_list);
    std::lock_guard<std::mutex> state(g_state);
    ++g_value;
  });
  worker.join();
  dbus_int32_t slot = -1;
  if (!dbus_message_allocate_data_slot(&slot)) return 2;
  DBusMessage* message = dbus_message_new_signal("/probe", "zz.Probe", "Tick");
  if (!message) return 2;
  static int carried = 1;
  if (!dbus_message_set_data(message, slot, &carried, &onMessageFreed)) return 2;
  dbus_message_unref(message);  // libdbus runs onMessageFreed here
  dbus_message_free_data_slot(&slot);
  std::printf("dbus_lock_probe: done (%d)\n", g_value);
  return g_value == 2 ? 0 : 2;
}
