#include "engine/core/uthread.h"

#include <system_error>

#include "platform/log.h"
#include "platform/thread.h"

UThread::UThread(const char* name) : mName(name ? name : "") {}

UThread::~UThread() {
  // A subclass that forgot to join would make std::thread terminate the process; joining here is
  // the safe end for a thread whose body has already been told to stop.
  if (mThread.joinable()) mThread.join();
}

int UThread::start() {
  if (mThread.joinable()) {
    // Restarting a finished thread: collect the old one first.
    mThread.join();
  }
  try {
    mStarted = true;
    mThread = platform::start_named_thread(mName, [this] {
      platform::log_info("starting thread %s", mName.c_str());
      handleRun();
    });
  } catch (const std::system_error&) {
    mStarted = false;
    platform::log_error("pthread_create %s error", mName.c_str());
    return -1;
  }
  platform::log_error("pthread_create %s  pid = %ld", mName.c_str(),
                      static_cast<long>(mThread.native_handle()));
  return 0;
}

void UThread::join() {
  if (!mStarted) return;
  if (mThread.joinable()) {
    if (mThread.get_id() == std::this_thread::get_id()) {
      platform::log_error("pthread_join %s error code = %d  pid = %ld", mName.c_str(), 35,
                          static_cast<long>(mThread.native_handle()));
      return;
    }
    mThread.join();
  }
  mStarted = false;
}
