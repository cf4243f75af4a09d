// The shell's plugins, registered by the host in this order:
//   single_instance, deep_links, opener, reveal, dialog, process, updater, http.
// Their page commands are listed in desktop/shell/README.md.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tq/shell/shell.h"

namespace tq::shell::plugins {

// Called in the running instance with a later instance's argv and cwd.
using SecondInstanceHandler =
    std::function<void(Shell&, std::vector<std::string> argv, std::string cwd)>;

// When another instance holds the lock, its setup hands this process's argv
// and cwd over and exits the process with status 0. The lock and socket live
// in $XDG_RUNTIME_DIR (else /tmp/<identifier>-<uid>), named by the identifier.
std::unique_ptr<Plugin> single_instance(SecondInstanceHandler on_second_instance);

// Deep links of the given schemes (e.g. {"tq"}).
std::unique_ptr<Plugin> deep_links(std::vector<std::string> schemes);

// URLs of the registered schemes among argv[1..] (the start URLs).
Result<std::vector<std::string>> deep_link_start_urls(Shell& shell);
// Subscribes to newly opened URLs. The payload is a JSON array of absolute URL
// texts, as the deep-link plugin reports them (e.g. a second instance's link).
void on_open_url(Shell& shell, std::function<void(const json& urls)> listener);

std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> reveal();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> process();
std::unique_ptr<Plugin> updater(UpdaterConfig config);
std::unique_ptr<Plugin> http(HttpScope scope);

}  // namespace tq::shell::plugins
