// A race of ours inside a callback that libpulse's main-loop thread runs, made on purpose: a timer
// event's callback (time_new, as the sink's wait for an answer uses) writes an int that the main
// thread then reads with nothing ordering the two. ThreadSanitizer must report it under every
// suppressions file of tests/tsan/: our callbacks on libpulse's thread stay visible. No sound server
// is needed: the timer runs on the loop alone.
// The relaxed flag only makes the write come first in time; it orders nothing for the tool.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int g_fired_at = 0;
std::atomic<bool> g_fired{false};

void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void*) {
  g_fired_at = 42;
  g_fired.store(true, std::memory_order_relaxed);
}

}  // namespace

int main() {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return 2;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  if (pa_threaded_mainloop_start(loop) < 0) return 2;
  pa_threaded_mainloop_lock(loop);
  timeval tv;
  pa_timeval_add(pa_gettimeofday(&tv), 1000);
  pa_time_event* ev = api->time_new(api, &tv, &on_timer, nullptr);
  pa_threaded_mainloop_unlock(loop);
  while (!g_fired.load(std::memory_order_relaxed)) std::this_thread::yield();
  std::printf("pulse_race_probe: fired %d\n", g_fired_at);
  pa_threaded_mainloop_lock(loop);
  api->time_free(ev);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  std::puts("pulse_race_probe: done");
  return 0;
}
