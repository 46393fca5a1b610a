/*
 * Delivers call events to the handlers of the live centres, one after another on a queue of its
 * own. Each centre keeps its handler in a shared block that the registry holds weakly; announcing
 * takes a snapshot of the registry and queues one delivery per centre, which looks the handler up
 * only when it runs. Replacing the handler or destroying the centre therefore also affects events
 * still waiting in the queue.
 */
#include "platform/call_center.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "platform/operation_queue.h"

namespace platform {

struct CallCenter::Shared {
  std::mutex mutex;
  Handler handler;
  bool alive = true;
};

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::weak_ptr<CallCenter::Shared>>& registry() {
  static std::vector<std::weak_ptr<CallCenter::Shared>> centres;
  return centres;
}

// The call-event queue. It lives as long as the process: a handler may let the last reference to
// its owner go, whose destruction then runs on this queue and must not wait for it.
OperationQueue& callQueue() {
  static OperationQueue* q = [] {
    auto* queue = new OperationQueue(1);
    queue->setName("call-events");
    return queue;
  }();
  return *q;
}

}  // namespace

CallCenter::CallCenter() : shared_(std::make_shared<Shared>()) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(), [](const auto& w) { return w.expired(); }), r.end());
  r.push_back(shared_);
}

CallCenter::~CallCenter() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->alive = false;
    shared_->handler = nullptr;
  }
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& r = registry();
  r.erase(std::remove_if(r.begin(), r.end(),
                         [this](const auto& w) { return w.expired() || w.lock() == shared_; }),
          r.end());
}

void CallCenter::setCallEventHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

size_t CallCenter::announce(const Call& call) {
  std::vector<std::shared_ptr<Shared>> centres;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    for (const auto& w : registry())
      if (auto s = w.lock()) centres.push_back(std::move(s));
  }
  for (const auto& s : centres) {
    std::weak_ptr<Shared> weak = s;
    callQueue().addOperation([weak, call] {
      auto s = weak.lock();
      if (!s) return;
      Handler h;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (!s->alive) return;
        // Copied so that it runs without the lock: a handler may set a new handler or destroy its
        // centre, and both take this mutex.
        h = s->handler;
      }
      if (h) h(call);
    });
  }
  // Counts the live centres, with or without a handler.
  return centres.size();
}

// Queues a marker behind the events announced so far and blocks until it runs. Calling this from a
// handler would deadlock, since the marker waits for that handler to return.
void CallCenter::waitUntilHandled() {
  std::promise<void> done;
  auto future = done.get_future();
  callQueue().addOperation([&done] { done.set_value(); });
  future.wait();
}

}  // namespace platform
