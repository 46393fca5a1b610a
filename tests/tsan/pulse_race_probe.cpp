// Races of ours around libpulse's threaded main loop, made on purpose. ThreadSanitizer must report
// each under every suppressions file of tests/tsan/. No sound server is needed.
//  "timer": a timer event's callback (time_new, as the sink's wait for an answer uses), run by the
//    loop's thread, writes an int that the main thread then reads with nothing ordering the two:
//    our callbacks on libpulse's thread stay visible.
//  "handover": one thread makes a loop and hands it to another with nothing ordering the two, and
//    the other takes the loop's lock: our own unordered hand-over of a loop stays visible, though
//    the report passes through libpulse's lock.
// The relaxed flags only make one side come first in time; they order nothing for the tool.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int g_fired_at = 0;
std::atomic<bool> g_fired{false};

void on_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void*) {
  g_fired_at = 42;
  g_fired.store(true, std::memory_order_relaxed);
}

// The loop's lock, taken and given back. A call into a library built without the tool leaves no
// frame of its caller on the reported stack, only of the caller's caller: this call keeps a frame of
// this file there, by which the case knows the report as its own.
[[gnu::noinline]] void lockOnce(pa_threaded_mainloop* loop) {
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_unlock(loop);
}

int hand_over() {
  std::atomic<pa_threaded_mainloop*> handed{nullptr};
  std::thread maker([&] { handed.store(pa_threaded_mainloop_new(), std::memory_order_relaxed); });
  std::thread user([&] {
    pa_threaded_mainloop* loop = nullptr;
    while (!(loop = handed.load(std::memory_order_relaxed))) std::this_thread::yield();
    lockOnce(loop);
  });
  maker.join();
  user.join();
  pa_threaded_mainloop_free(handed.load());
  std::puts("pulse_race_probe: done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "handover") == 0) return hand_over();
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
