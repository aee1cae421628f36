/*
 * Opens the control channel, or keeps trying in the background until it opens. ListenRetrying
 * makes the first attempt on the caller's thread and returns that server directly if it succeeds.
 * Otherwise it returns a RetryingServer, whose thread sleeps, tries again and ends once it holds a
 * working server. Destroying the returned object ends either form.
 */
#include "internal/control/retry.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/cancel.h"

namespace horolin::control {

namespace {

void sayServed(logging::Logger& log, const std::string& path) {
  log.Infof("control channel listening on %s", path.c_str());
}

void sayFailed(logging::Logger& log, const std::string& path, const base::Error& e) {
  log.Warnf("control channel %s: %s; horolinctl cannot reach this daemon", path.c_str(), e.c_str());
}

class RetryingServer final : public Server {
 public:
  RetryingServer(std::string path, Handler handler, std::shared_ptr<logging::Logger> log,
                 RetryOptions opts, base::Instant warned)
      : path_(std::move(path)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        opts_(std::move(opts)),
        warned_(warned) {}
  ~RetryingServer() override {
    // Cancelling comes before joining, so that the thread's sleep can be cut short. The join must
    // finish before the members go, since the thread uses them and may still be storing served_.
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // False when the thread could not be started: nothing is tried again.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  void run() {
    base::Clock& clock = *opts_.clock;
    // Sleeps before trying, because ListenRetrying has just failed once. A false result from the
    // cancellable sleep ends the loop.
    while (clock.Sleep(opts_.every, &stop_)) {
      auto s = Listen(path_, handler_, log_, opts_.server);
      if (s) {
        served_ = std::move(*s);
        sayServed(*log_, path_);
        return;
      }
      const base::Instant now = clock.Now();
      // Counted from the last warning, the first of which ListenRetrying gave. With the defaults
      // of ten seconds and an hour, some 360 failed tries can pass between warnings.
      if (now - warned_ >= opts_.warnEvery) {
        warned_ = now;
        sayFailed(*log_, path_, s.error());
      }
    }
  }

  const std::string path_;
  const Handler handler_;
  const std::shared_ptr<logging::Logger> log_;
  const RetryOptions opts_;
  const base::Cancellation stop_;
  base::Instant warned_;  // the thread's own once it runs
  std::unique_ptr<Server> served_;  // the thread's own; stopped after it ends
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Server> ListenRetrying(const std::string& path, Handler handler,
                                       std::shared_ptr<logging::Logger> log, RetryOptions opts) {
  if (!opts.clock) opts.clock = base::SystemClock();
  // The handler is copied, not moved, because a failed try must leave it for the later ones.
  auto s = Listen(path, handler, log, opts.server);
  if (s) {
    sayServed(*log, path);
    return std::move(*s);
  }
  sayFailed(*log, path, s.error());
  const base::Instant warned = opts.clock->Now();
  auto retrying =
      std::make_unique<RetryingServer>(path, std::move(handler), log, std::move(opts), warned);
  // Without a thread the caller still gets a server object, never null, but one that serves
  // nothing.
  if (!retrying->start()) log->Warnf("control channel %s: not tried again", path.c_str());
  return retrying;
}

}  // namespace horolin::control
