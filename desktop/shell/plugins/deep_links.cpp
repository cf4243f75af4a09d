/*
 * Recognises URLs of the registered schemes, among the program's arguments or in a single text,
 * and passes announced ones to listeners. The plugin's constructor normalises the schemes, and its
 * setup puts the shared state into the shell under its type. The free functions at the end find it
 * there, so they work only once setup has run inside Shell::build.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "deep_link_state.h"
#include "tq/shell/plugins.h"

namespace tq::shell::detail {

std::optional<std::string> DeepLinkState::match(const std::string& text) const {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  // The registered schemes are held in lower case too, so matching ignores case.
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or above would be negative
  // and refused as a control character.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  // Without this flag curl refuses schemes it has no protocol for, which custom link schemes are.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = std::string(s);
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

void DeepLinkState::announce(Shell& shell, const json& urls) {
  shell.dispatch([this, urls] {
    std::vector<std::function<void(const json&)>> copy;
    {
      // The lock covers only the copy. A listener may therefore call on_open_url without
      // deadlocking on mu; what it adds hears later announcements only.
      std::lock_guard lock(mu);
      copy = listeners;
    }
    for (auto& l : copy) l(urls);
  });
}

}  // namespace tq::shell::detail

namespace tq::shell::plugins {

namespace {
class DeepLinks final : public Plugin {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) {
    state_ = std::make_shared<detail::DeepLinkState>();
    for (auto s : schemes) {
      std::transform(s.begin(), s.end(), s.begin(), ::tolower);
      // Accepts a scheme with or without its colon: "Abc:" is stored as "abc".
      if (!s.empty() && s.back() == ':') s.pop_back();
      state_->schemes.push_back(s);
    }
  }
  std::string_view name() const override { return "deep-link"; }
  Result<void> setup(Shell& shell) override {
    if (!shell.manage<detail::DeepLinkState>(state_))
      return make_error(ErrorCode::kAlreadyExists, "deep-link plugin registered twice");
    return {};
  }

 private:
  std::shared_ptr<detail::DeepLinkState> state_;
};
}  // namespace

std::unique_ptr<Plugin> deep_links(std::vector<std::string> schemes) {
  return std::make_unique<DeepLinks>(std::move(schemes));
}

Result<std::vector<std::string>> deep_link_start_urls(Shell& shell) {
  auto st = shell.state<detail::DeepLinkState>();
  if (!st) return make_error(ErrorCode::kFailedPrecondition, "deep-link plugin not registered");
  std::vector<std::string> out;
  const auto& argv = shell.argv();
  for (size_t i = 1; i < argv.size(); ++i)
    if (auto u = st->match(argv[i])) out.push_back(*u);
  return out;
}

void on_open_url(Shell& shell, std::function<void(const json& urls)> listener) {
  auto st = shell.state<detail::DeepLinkState>();
  if (!st || !listener) return;
  std::lock_guard lock(st->mu);
  st->listeners.push_back(std::move(listener));
}

}  // namespace tq::shell::plugins
