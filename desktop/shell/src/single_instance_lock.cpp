/*
 * The exclusive file lock alone decides which process is primary; the Unix socket beside it only
 * carries messages. become_primary takes the lock, replaces the socket file and starts a thread
 * running serve, which reads one JSON message per connection and passes it to the callback.
 * hand_over is the other end: it connects, writes, marks the end of its data and waits for a
 * two-byte reply. The destructor wakes and joins the thread before it closes what serve uses, and
 * gives up the lock last.
 */
#include "single_instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tq::shell {

namespace {

constexpr size_t kMaxMessage = 1 << 20;  // argv + cwd; anything larger is not ours

// Reads errno when called, so it must come before any other call that could change it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // fail.
  if (path.size() >= sizeof addr.sun_path)
    return make_error(ErrorCode::kInvalidArgument,
                      "single instance: socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

Result<std::string> runtime_dir(const std::string& name) {
  // An empty variable counts as unset, and one naming a missing folder or another user's folder
  // falls through to /tmp instead of failing.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    struct stat st {};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
      return std::string(x);
  }
  std::string dir = "/tmp/" + name + "-" + std::to_string(::getuid());
  // EEXIST is normal, since an earlier run may have made the folder; the checks below decide
  // whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(ErrorCode::kIo, sys_error("mkdir " + dir));
  // lstat does not follow a symlink, so a link under this name fails S_ISDIR. The 077 mask refuses
  // any group or other bit: 0700 passes, 0750 does not.
  struct stat st {};
  // Another user could have made the folder first in the shared /tmp: use it
  // only when it is ours and closed to others.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return make_error(ErrorCode::kPermissionDenied,
                      "single instance: unsafe runtime folder " + dir);
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::become_primary(
    const std::string& dir, const std::string& name,
    std::function<void(nlohmann::json)> on_message) {
  // Each early return below destroys this object, and the destructor releases only what was
  // opened, because unset descriptors are -1. A process that loses the lock has no listen_fd_ yet,
  // so it does not unlink the primary's socket.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->on_message_ = std::move(on_message);
  std::string lock_path = dir + "/" + name + ".lock";
  self->socket_path_ = dir + "/" + name + ".sock";
  // O_CLOEXEC matters: a restart re-executes the program, which must not
  // inherit (and so keep) its own lock.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return make_error(ErrorCode::kIo, sys_error("open " + lock_path));
  // LOCK_NB makes a held lock fail at once instead of waiting, and EWOULDBLOCK gets its own error
  // code so a caller can tell it from a real failure.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return make_error(ErrorCode::kAlreadyExists, "another instance is running");
    return make_error(ErrorCode::kIo, sys_error("lock " + lock_path));
  }
  auto addr = socket_address(self->socket_path_);
  if (!addr.ok()) return addr.error();
  // We hold the lock, so a socket file left here belongs to a dead instance.
  ::unlink(self->socket_path_.c_str());
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return make_error(ErrorCode::kIo, sys_error("socket"));
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
    return make_error(ErrorCode::kIo, sys_error("bind " + self->socket_path_));
  ::chmod(self->socket_path_.c_str(), 0600);
  if (::listen(self->listen_fd_, 8) != 0) return make_error(ErrorCode::kIo, sys_error("listen"));
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return make_error(ErrorCode::kIo, sys_error("pipe"));
  // Started last, because serve uses the listening socket, the pipe and the callback without
  // locking. The raw pointer stays valid when the unique_ptr is moved, and the destructor joins
  // the thread.
  self->thread_ = std::thread([p = self.get()] { p->serve(); });
  return self;
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read; its arrival alone ends the loop, ahead of any waiting
    // connection.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's processes may hand over arguments, whatever the
    // folder's permissions say.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // The limit applies to each read, so a silent client cannot hold up this one-at-a-time loop
    // for good.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    // Reads until end of file, an error or the timeout. Exactly 1048576 bytes are still accepted;
    // one more ends the loop and the message is dropped below.
    while (data.size() <= kMaxMessage) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // Acknowledge, so the sender exits only after we have the message.
    ::write(fd, "ok", 2);
    ::close(fd);
    if (data.size() > kMaxMessage) continue;
    // With exceptions turned off, bad JSON gives a discarded value, so it cannot end the thread.
    auto msg = nlohmann::json::parse(data, nullptr, false);
    if (msg.is_discarded()) continue;
    if (on_message_) on_message_(std::move(msg));
  }
}

// The lock is closed after the unlink, so a new primary cannot bind its socket in time for this
// one to delete it. Must not run on the listener thread, which would then join itself.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    ::write(wake_[1], "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> SingleInstance::hand_over(const std::string& dir, const std::string& name,
                                       const nlohmann::json& message,
                                       std::chrono::milliseconds wait) {
  auto addr = socket_address(dir + "/" + name + ".sock");
  if (!addr.ok()) return addr.error();
  // Invalid UTF-8, possible in arguments and paths, is replaced; the default handler would throw.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Checked only after an attempt, so a zero wait still tries once.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string last = "no running instance answered";
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error(ErrorCode::kIo, sys_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      size_t off = 0;
      bool ok = true;
      while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // The shutdown above gives serve its end of file; without it serve would keep reading until
      // its timeout before replying. The reply means the bytes were read, not that the callback
      // has run.
      char ack[2];
      ssize_t n = ok ? ::read(fd, ack, 2) : -1;
      ::close(fd);
      if (ok && n == 2) return {};
      last = "the running instance did not acknowledge";
    } else {
      // Saved before close, which may change errno.
      last = sys_error("connect");
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return make_error(ErrorCode::kUnavailable, "single instance: " + last);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tq::shell
