#include "deep_link.h"

#include "text.h"

namespace tq::host {

void PendingDeepLink::replace(std::string link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);  // a link not yet taken is dropped
}

std::optional<std::string> PendingDeepLink::take() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out = std::move(link_);
  link_.reset();
  return out;
}

std::optional<std::string> first_deep_link_arg(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    // Case-sensitive on purpose: "TQ:" reaches the client only through the
    // deep-link plugin's own announcement.
    if (a.size() >= 3 && a.compare(0, 3, "tq:") == 0) return a;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line
  // breaks removed anywhere, and the scheme lower-cased, as URL parsers do;
  // the rest of a URL of a non-special scheme stays as written.
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string s;
  for (char c : url.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok =
        alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  return ascii_lower(s.substr(0, colon)) + s.substr(colon);
}

std::optional<std::string> main_window(shell::Shell& shell) {
  if (shell.has_window(shell::kMainLabel)) return std::string(shell::kMainLabel);
  return std::nullopt;
}

namespace {

void bring_forward(shell::Shell& shell) {
  auto label = main_window(shell);
  if (!label) return;
  // Each step may fail on its own; the next one still runs.
  shell.unminimize_window(*label).ignore_error();
  shell.show_window(*label).ignore_error();
  shell.focus_window(*label).ignore_error();
}

}  // namespace

void deliver_deep_link(shell::Shell& shell, const std::string& link) {
  bring_forward(shell);
  if (auto pending = shell.state<PendingDeepLink>()) pending->replace(link);
  shell.emit(kDeepLinkEvent, nlohmann::json(link));
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  if (auto link = first_deep_link_arg(argv)) {
    deliver_deep_link(shell, *link);
  } else {
    bring_forward(shell);
  }
}

void on_open_url(shell::Shell& shell, const nlohmann::json& urls) {
  if (!urls.is_array()) return;
  std::vector<std::string> links;
  for (const auto& u : urls) {
    if (!u.is_string()) return;  // one bad element drops the whole event
    auto n = normalize_url(u.get<std::string>());
    if (!n) return;
    links.push_back(std::move(*n));
  }
  for (const auto& l : links) deliver_deep_link(shell, l);
}

}  // namespace tq::host
