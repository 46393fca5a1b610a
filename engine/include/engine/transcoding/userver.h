// The loopback HTTP server of the local HLS streams.
//
// It binds 127.0.0.1 only, on the port it is given, and answers GET and HEAD for exactly the names it
// generated: "/pelto_mobile_<job>.m3u8" (the job's local playlist, read from the document root) and
// "/<job>/<k>.ts" (queue "<k>.ts" of the circle-buffer folder "<job>", for k below the job's segment
// count). Every other path, "..", an absolute path or an escape gets 404; no other file under the
// document root is ever opened.
//
// A segment that is not buffered and not the next one the writer makes is asked for as a seek
// (segment k, under the folder's seek mutex), and the answer waits (bounded) until its queue is
// complete. While a segment is being sent the server holds its queue, so a seek that clears the
// folder meanwhile does not take the bytes away. Segments far behind the one asked for are let go,
// so that the writer has room to run ahead.
//
// One accept thread ("userver") and one thread per connection; stop() (and the destructor) closes
// the socket and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/uthread.h"

class UServer : public UThread {
 public:
  // Seconds an answer waits for a segment to be written before it gives up with 503.
  static constexpr int64_t kDefaultSegmentWaitMs = 60000;

  UServer(const char* name, const char* documentRoot);
  ~UServer() override;

  // Binds 127.0.0.1:port (0: a free port). 0, or -1 when the port is taken or the socket failed.
  int bind(int port);
  int port() const { return mPort; }
  // Makes a job's names known: its local playlist file name and its number of segments.
  void addJob(int id, int segmentCount);
  void removeJob(int id);
  void setSegmentWaitMs(int64_t ms) { mSegmentWaitMs = ms; }
  const std::string& documentRoot() const { return mDocumentRoot; }

  // Requests answered so far, by status (tests and logs).
  int answered(int status) const;
  int liveConnections() const { return mLiveConnections.load(); }
  // Connection threads not yet joined (closed ones are joined when the next connection comes).
  size_t connectionThreads() const;

  void stop() override;
  int handleRun() override;

 private:
  struct Job {
    int segments = 0;
  };
  void serveConnection(int fd);
  // Answers one request on fd; false when the connection must close.
  bool answer(int fd, const std::string& method, const std::string& target, bool keepAlive);
  bool sendSegment(int fd, int job, int k, bool head, bool keepAlive);
  bool sendStatus(int fd, int status, bool keepAlive);
  void count(int status);

  std::string mDocumentRoot;
  int mListenFd = -1;
  int mPort = 0;
  std::atomic<bool> mStop{false};
  std::atomic<int64_t> mSegmentWaitMs{kDefaultSegmentWaitMs};
  mutable std::mutex mMutex;  // jobs, counters, connection threads
  std::map<int, Job> mJobs;
  std::map<int, int> mAnswered;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> mConnections;  // finished ones are joined at the next accept
  std::atomic<int> mLiveConnections{0};
};
