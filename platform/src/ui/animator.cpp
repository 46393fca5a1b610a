/*
 * Runs a block of property changes at once and stands for the animation itself with one main-loop
 * timer, whose firing marks the record finished and calls the completion with true. While the
 * block runs, noteChange adds property names to the innermost open record, so nested blocks keep
 * separate lists. A keyed animation replaces the running one with the same owner and key, and the
 * old completion gets false before the new changes run. Everything shares one process-wide state
 * used on the main thread.
 */
#include "platform/ui/animator.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "platform/ui/object.h"

namespace platform::ui {
namespace {

struct Running {
  TimerId timer = 0;
  std::shared_ptr<AnimationRecord> record;
  Animator::Completion completion;
};

// The newest records kept: a program that runs for hours animates without end (every overlay shown
// and hidden, every push and pop), and only the last few are ever read.
constexpr size_t kRecordsKept = 256;

// Main thread only.
struct AnimatorState {
  std::deque<std::shared_ptr<AnimationRecord>> records;
  std::vector<std::shared_ptr<AnimationRecord>> recording;  // nested blocks
  std::map<uint64_t, Running> running;
  // Holds the id in running of the latest animation for each owner and key.
  std::map<std::pair<const void*, std::string>, uint64_t> keyed;
  uint64_t next = 1;
};

AnimatorState& state() {
  static AnimatorState* s = new AnimatorState;  // never destroyed: completions may run during exit
  return *s;
}

uint64_t start(const std::string& name, double duration, const std::function<void()>& changes,
               Animator::Completion completion) {
  AnimatorState& s = state();
  auto rec = std::make_shared<AnimationRecord>();
  rec->name = name;
  // NaN, infinite and negative durations become 0, so even then the completion comes from the
  // timer and not from this call.
  rec->duration = std::isfinite(duration) && duration > 0 ? duration : 0;
  rec->start = main_now();
  s.records.push_back(rec);
  if (s.records.size() > kRecordsKept) s.records.pop_front();
  s.recording.push_back(rec);
  if (changes) changes();
  s.recording.pop_back();
  const uint64_t id = s.next++;
  TimerOptions o;
  o.settles = true;
  o.label = "animation completion";
  const TimerId t = main_post_after(
      rec->duration,
      [id] {
        AnimatorState& st = state();
        auto it = st.running.find(id);
        if (it == st.running.end()) return;
        // The entry leaves both maps before the completion runs, so a completion that starts the
        // same key again finds no trace of this one.
        Running r = std::move(it->second);
        st.running.erase(it);
        for (auto k = st.keyed.begin(); k != st.keyed.end(); ++k) {
          if (k->second == id) {
            st.keyed.erase(k);
            break;
          }
        }
        r.record->finished = true;
        if (r.completion) r.completion(true);
      },
      o);
  s.running[id] = Running{t, rec, std::move(completion)};
  return id;
}

}  // namespace

void Animator::animate(const std::string& name, double duration, const std::function<void()>& changes,
                       Completion completion) {
  PLATFORM_UI_ASSERT_MAIN();
  start(name, duration, changes, std::move(completion));
}

void Animator::animateKeyed(const void* owner, const std::string& key, double duration,
                            const std::function<void()>& changes, Completion completion) {
  PLATFORM_UI_ASSERT_MAIN();
  AnimatorState& s = state();
  auto k = s.keyed.find({owner, key});
  if (k != s.keyed.end()) {
    auto it = s.running.find(k->second);
    s.keyed.erase(k);
    if (it != s.running.end()) {
      Running old = std::move(it->second);
      s.running.erase(it);
      main_cancel_timer(old.timer);
      old.record->cancelled = true;
      if (old.completion) old.completion(false);
    }
  }
  const uint64_t id = start(key, duration, changes, std::move(completion));
  s.keyed[{owner, key}] = id;
}

bool Animator::isAnimating(const void* owner, const std::string& key) {
  return state().keyed.count({owner, key}) != 0;
}

void Animator::noteChange(const char* property) {
  AnimatorState& s = state();
  // A change made outside a block belongs to no record.
  if (s.recording.empty()) return;
  auto& props = s.recording.back()->properties;
  if (std::find(props.begin(), props.end(), property) == props.end()) props.push_back(property);
}

std::vector<AnimationRecord> Animator::records() {
  std::vector<AnimationRecord> out;
  for (const auto& r : state().records) out.push_back(*r);
  return out;
}

// Running entries hold their own pointers to their records, so their timers still work after the
// list is cleared or trimmed.
void Animator::clearRecords() { state().records.clear(); }

size_t Animator::runningCount() { return state().running.size(); }

}  // namespace platform::ui
