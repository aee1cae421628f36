// The control channel as a Unix stream socket, served by one thread with
// poll(). The socket file is open to every local user (mode 0666): who may
// do what is decided per request from the peer's credentials (root and the
// daemon's own user every command, others the read-only ones).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/control/server.h"

namespace horolin::control {

namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kReadChunk = 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

base::Error sysError(const char* what, int err) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(err)), base::ErrorKind::Other, err);
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return base::Errorf("control socket path %s: empty or longer than %zu bytes", path.c_str(),
                        sizeof a.sun_path - 1);
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// A socket file left by a daemon that is gone is removed; one that a
// daemon still listens on, or a file of another kind, is left alone.
base::Status clearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Ok();
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("%s exists and is not a socket", path.c_str());
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return sysError("socket", errno);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return base::Errorf("%s: another daemon is listening there", path.c_str());
  }
  if (errno != ECONNREFUSED && errno != ENOENT) return sysError(path.c_str(), errno);
  ::unlink(path.c_str());
  return base::Ok();
}

// Binds fd to addr with the socket file made 0666 as bind creates it, so
// that its mode is never changed by name afterwards (a name that someone
// swaps for a link between the two would hand the mode to the link's
// target). The umask that gives that mode is set in a child process of its
// own: the daemon's other threads keep theirs. The child shares the socket
// with this process, and binding it there binds it here; it runs only
// calls that are safe after a fork.
base::Status bindOpen(int fd, const sockaddr_un& addr, const std::string& path) {
  const pid_t child = ::fork();
  if (child < 0) return sysError("fork", errno);
  if (child == 0) {
    // The file gets the socket's own mode less the umask.
    (void)::fchmod(fd, 0666);
    ::umask(0111);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : (errno & 0xff));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return sysError("waitpid", errno);
  }
  if (!WIFEXITED(status)) return base::Errorf("bind %s: the binding process failed", path.c_str());
  if (const int err = WEXITSTATUS(status); err != 0) return sysError(("bind " + path).c_str(), err);
  return base::Ok();
}

struct Client {
  Fd fd;
  Access access = Access::None;
  base::Instant deadline;
  base::Instant accepted;
  RequestBuffer request;
  std::string reply;  // non-empty: writing it
  std::size_t written = 0;
};

Access accessOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Access::None;
  Caller c;
  c.system = cred.uid == 0;
  c.admin = cred.uid == ::geteuid();
  c.authenticated = true;  // a local process with a user of its own
  return AccessFor(c);
}

class PosixServer final : public Server {
 public:
  PosixServer(std::string path, Fd listener, Fd wakeRead, Fd wakeWrite, Handler handler,
              std::shared_ptr<logging::Logger> log, base::Duration timeout)
      : path_(std::move(path)),
        listener_(std::move(listener)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        handler_(std::move(handler)),
        log_(std::move(log)),
        clock_(base::SystemClock()),
        timeout_(timeout) {
    thread_ = std::thread([this] { run(); });
  }
  ~PosixServer() override {
    const char b = 0;
    (void)!::write(wakeWrite_.get(), &b, 1);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void run();
  void acceptOne(std::vector<Client>& clients);
  // false: the connection is done with.
  bool readFrom(Client& c);
  bool writeTo(Client& c);

  const std::string path_;
  Fd listener_, wakeRead_, wakeWrite_;
  const Handler handler_;
  const std::shared_ptr<logging::Logger> log_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Duration timeout_;
  std::thread thread_;
};

void PosixServer::run() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    const base::Instant now = clock_->Now();
    // Past their deadline: dropped without a word.
    std::erase_if(clients, [&](const Client& c) { return !now.Before(c.deadline); });
    // A newcomer may take the place of a client still sending its request.
    const bool room = static_cast<int>(clients.size()) < kMaxClients ||
                      std::any_of(clients.begin(), clients.end(),
                                  [](const Client& c) { return c.reply.empty(); });
    fds.clear();
    fds.push_back({wakeRead_.get(), POLLIN, 0});
    fds.push_back({room ? listener_.get() : -1, POLLIN, 0});
    base::Duration wait = timeout_;  // the nearest deadline
    for (const Client& c : clients) {
      fds.push_back({c.fd.get(), static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
      wait = std::min(wait, c.deadline - now);
    }
    // Idle, it sleeps until a client comes.
    const int ms = clients.empty()
                       ? -1
                       : static_cast<int>(std::max<base::Duration>(wait, 0) / base::Millisecond) + 1;
    if (::poll(fds.data(), fds.size(), ms) < 0) {
      if (errno == EINTR) continue;
      log_->Errorf("control channel: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;  // stopping
    std::vector<bool> done(clients.size(), false);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const short ev = fds[i + 2].revents;
      if (ev == 0) continue;
      Client& c = clients[i];
      done[i] = c.reply.empty() ? !readFrom(c) : !writeTo(c);
    }
    std::size_t k = 0;
    std::erase_if(clients, [&](const Client&) { return done[k++]; });
    if ((fds[1].revents & POLLIN) != 0) acceptOne(clients);
  }
}

void PosixServer::acceptOne(std::vector<Client>& clients) {
  Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd.get() < 0) return;  // gone already, or out of descriptors: poll says when to retry
  if (static_cast<int>(clients.size()) >= kMaxClients) {
    auto oldest = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->reply.empty() && (oldest == clients.end() || it->accepted.Before(oldest->accepted))) {
        oldest = it;
      }
    }
    if (oldest == clients.end()) return;  // every place is writing a reply
    clients.erase(oldest);
  }
  Client c;
  c.access = accessOf(fd.get());
  c.fd = std::move(fd);
  c.accepted = clock_->Now();
  c.deadline = c.accepted + timeout_;
  clients.push_back(std::move(c));
}

bool PosixServer::readFrom(Client& c) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0 && c.request.Empty()) return false;  // went away without a word
  if (n > 0 && c.request.Feed(std::string_view(buf, static_cast<std::size_t>(n))) ==
                   RequestBuffer::State::NeedMore) {
    return true;
  }
  // A request ended by its line feed, by its length, or by the client
  // shutting its side.
  c.reply = ReplyFor(c.request, c.access, handler_);
  c.reply += kReplyEnd;
  c.deadline = clock_->Now() + timeout_;
  return writeTo(c);
}

bool PosixServer::writeTo(Client& c) {
  while (c.written < c.reply.size()) {
    const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.written, c.reply.size() - c.written,
                             MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.written += static_cast<std::size_t>(n);
  }
  return false;  // all of it sent: closing ends the reply
}

}  // namespace

base::Result<std::unique_ptr<Server>> Listen(const std::string& path, Handler handler,
                                             std::shared_ptr<logging::Logger> log,
                                             const ServerOptions& opts) {
  auto addr = socketAddress(path);
  if (!addr) return addr.error();
  if (auto st = clearStale(path, *addr); !st) return st.error();
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return sysError("socket", errno);
  if (auto st = bindOpen(listener.get(), *addr, path); !st) return st.error();
  if (::listen(listener.get(), kBacklog) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return sysError(("listen " + path).c_str(), err);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return sysError("pipe", err);
  }
  Fd wakeRead(p[0]), wakeWrite(p[1]);
  try {
    return std::unique_ptr<Server>(std::make_unique<PosixServer>(
        path, std::move(listener), std::move(wakeRead), std::move(wakeWrite), std::move(handler),
        std::move(log), opts.requestTimeout));
  } catch (const std::system_error& e) {
    ::unlink(path.c_str());
    return base::Errorf("start control thread: %s", e.what());
  }
}

}  // namespace horolin::control
