// Base of every engine thread: one class, one loop (`handleRun`). Subclasses stop and join their
// own thread; the base destructor leaves it alone.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class UThread {
 public:
  explicit UThread(const char* name);
  UThread(const UThread&) = delete;
  UThread& operator=(const UThread&) = delete;
  virtual ~UThread();

  virtual void stop() = 0;
  virtual int handleRun() = 0;

  // 0 when the thread runs, -1 when the system refused to create it.
  int start();
  // Joins a started thread; a thread that was never started is left alone.
  void join();
  bool isStarted() const { return mStarted.load(); }
  const std::string& name() const { return mName; }

 private:
  std::string mName;
  std::thread mThread;
  std::atomic<bool> mStarted{false};
};
