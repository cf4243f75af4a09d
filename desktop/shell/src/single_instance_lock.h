// One running instance per user: an exclusive lock on a file plus a Unix
// socket beside it. The primary holds the lock and listens; a later process
// that cannot take the lock connects and hands over one JSON message.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tq/shell/result.h"

namespace tq::shell {

// $XDG_RUNTIME_DIR when set and usable, else /tmp/<name>-<uid> (made 0700 and
// checked to be ours).
Result<std::string> runtime_dir(const std::string& name);

class SingleInstance {
 public:
  // Takes the lock in `dir` and listens. Fails with kAlreadyExists when
  // another process holds it. `on_message` runs on the listener thread.
  static Result<std::unique_ptr<SingleInstance>> become_primary(
      const std::string& dir, const std::string& name,
      std::function<void(nlohmann::json)> on_message);
  // Sends one message to the primary, retrying until `wait` passes (the
  // primary may hold the lock but not listen yet).
  static Result<void> hand_over(const std::string& dir, const std::string& name,
                                const nlohmann::json& message, std::chrono::milliseconds wait);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  void serve();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  std::function<void(nlohmann::json)> on_message_;
  std::thread thread_;
};

}  // namespace tq::shell
