// Queue operations on arrays of shared objects: append at the back, take from the front.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace DVCoreQueue {

// A null object is not queued (an array cannot hold one).
template <class T>
void enqueue(std::vector<std::shared_ptr<T>>& array, std::shared_ptr<T> object) {
  if (object) array.push_back(std::move(object));
}

// The first object, removed from the array and owned by the caller from then on; nullptr for an
// empty array.
template <class T>
std::shared_ptr<T> dequeue(std::vector<std::shared_ptr<T>>& array) {
  if (array.empty()) return nullptr;
  std::shared_ptr<T> head = std::move(array.front());
  array.erase(array.begin());
  return head;
}

}  // namespace DVCoreQueue
