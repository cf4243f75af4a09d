/*
 * Two plugins that hand work to the desktop through xdg-open. One opens links: the page's command
 * and the shell's own outgoing links both pass through checked_external_url, and what it returns
 * is what gets spawned. The other takes an absolute path and opens that folder, or the folder
 * holding the file. Neither keeps state, and a failed check answers the Reply and returns at once,
 * so a command never answers twice.
 */
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "args.h"
#include "process_spawn.h"
#include "tq/shell/plugins.h"

namespace tq::shell::plugins {

namespace {

// The system browser gets web and mail links only: handing xdg-open a file:
// or an unknown scheme from page input could open or run local things.
Result<std::string> checked_external_url(const std::string& cmd, const std::string& url) {
  if (url.empty() || url.size() > 8192)
    return make_error(ErrorCode::kInvalidArgument, cmd + ": bad url");
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and get
  // caught by the 0x20 test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return make_error(ErrorCode::kInvalidArgument, cmd + ": bad url: " + url);
  CURLU* u = curl_url();
  // The flag lets curl parse schemes it does not support, so an unknown one is turned down by the
  // http/https test below.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  std::string s;
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) s = scheme;
  curl_free(scheme);
  curl_url_cleanup(u);
  // The size test keeps begin() + 7 inside the string: "mailto:" alone has 7 characters and falls
  // through to the scheme test. Letter case does not matter.
  bool mailto =
      url.size() > 7 && std::equal(url.begin(), url.begin() + 7,
                                   "mailto:", [](char a, char b) { return ::tolower(a) == b; });
  if (mailto) return url;
  if (rc != CURLUE_OK || (s != "http" && s != "https"))
    return make_error(ErrorCode::kInvalidArgument,
                      cmd + ": only http, https and mailto URLs can be opened: " + url);
  return url;
}

class Opener final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  // The shell sends links the page cannot show itself (a new window for a
  // web page, a link off the main origin) through the same checks.
  Result<void> setup(Shell& shell) override {
    shell.set_external_opener([](const std::string& url) -> Result<void> {
      auto checked = checked_external_url("open", url);
      if (!checked.ok()) return make_error(checked.code(), checked.message());
      return spawn_detached({"xdg-open", *checked});
    });
    return {};
  }
  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    return {{"plugin:opener|open_url", [](Shell&, const Invocation& inv, Reply reply) {
               auto url = detail::arg_string(inv, "url");
               if (!url.ok()) return std::move(reply).reject(url.message());
               auto checked = checked_external_url(inv.command, *url);
               if (!checked.ok()) return std::move(reply).reject(checked.message());
               std::move(reply).settle(spawn_detached({"xdg-open", *checked}));
             }}};
  }
};

class Reveal final : public Plugin {
 public:
  std::string_view name() const override { return "reveal"; }
  std::vector<std::pair<std::string, PluginCommand>> commands() override {
    return {{"plugin:opener|reveal", [](Shell&, const Invocation& inv, Reply reply) {
               auto path = detail::arg_string(inv, "path");
               if (!path.ok()) return std::move(reply).reject(path.message());
               if (path->empty() || path->front() != '/')
                 return std::move(reply).reject(inv.command + ": path must be absolute: " + *path);
               // stat follows symbolic links, so a link to a directory counts as a directory.
               struct stat st {};
               if (::stat(path->c_str(), &st) != 0)
                 return std::move(reply).reject(inv.command + ": " + *path + ": " +
                                                std::strerror(errno));
               std::string folder = *path;
               if (!S_ISDIR(st.st_mode)) {
                 // "/home/a/b.txt" gives "/home/a". For "/b.txt" the slash is at 0 and substr
                 // would return an empty string, hence the explicit "/".
                 auto slash = folder.find_last_of('/');
                 folder = slash == 0 ? "/" : folder.substr(0, slash);
               }
               std::move(reply).settle(spawn_detached({"xdg-open", folder}));
             }}};
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<Opener>(); }
std::unique_ptr<Plugin> reveal() { return std::make_unique<Reveal>(); }

}  // namespace tq::shell::plugins
