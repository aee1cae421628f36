// Interrupt and terminate signals for console mode. They arrive by name
// ("interrupt", "terminated") in a queue of capacity two; once it is full,
// further signals are still caught (they never end the process) but dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace horolin::cmd {

class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity = 2) : capacity_(capacity) {}

  // False when the queue was full and the signal was dropped.
  bool Push(std::string name);
  // Blocks until a signal is queued and takes it.
  std::string Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  const std::size_t capacity_;
};

class SignalCatcher {
 public:
  virtual ~SignalCatcher() = default;
  // The engine has stopped and saved its state. Windows ends a process as
  // soon as its handler returns from a close, logoff or shutdown event, so
  // the handler holds such an event until this is called.
  virtual void EngineStopped() = 0;
};

// Starts catching the signals into q, for the rest of the process. On POSIX
// it must be called before any other thread exists (the signals are blocked
// in every thread and taken by one waiting thread).
std::unique_ptr<SignalCatcher> CatchSignals(std::shared_ptr<SignalQueue> q);

#ifndef _WIN32
// A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG like any
// other failed write, instead of ending the process with SIGXFSZ before it
// could remove its temporary file. Called first thing in main.
void IgnoreFileSizeSignal();
#endif

#ifdef _WIN32
// The console control handler, given a CTRL_*_EVENT code; reachable for
// tests, since a test cannot make Windows send a close event.
int consoleEvent(unsigned long event);
#endif

}  // namespace horolin::cmd
