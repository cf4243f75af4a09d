// What the page stores in localStorage survives the program's end, even when
// the window closes right after the write and the program's process group is
// ended as soon as the program has exited (a session's or a service manager's
// stop; WebKit's helper processes belong to that group). Each run is a process
// of its own (tq_shell_storage_probe) over one data folder. Needs a display
// (xvfb-run -a ...).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "needs.h"

namespace {

namespace fs = std::filesystem;

TEST(GtkShell, LocalStorageWrittenJustBeforeQuitSurvivesARestart) {
  TQ_NEEDS(std::getenv("DISPLAY"), "no DISPLAY: run under xvfb-run to exercise the GTK backend");
  // A connection held open for the whole test: an X server whose last client
  // leaves resets itself, and refuses the next run's connection meanwhile.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fs::path tmp = fs::temp_directory_path() / ("tq-gtk-storage-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
  ::setenv("HOME", tmp.c_str(), 1);
  const fs::path out = tmp / "out.json";
  ::setenv("TQ_PROBE_OUT", out.c_str(), 1);
  // Runs the probe in a process group of its own; once it has exited, the rest of the group is
  // ended.
  auto run_probe = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl(TQ_STORAGE_PROBE, TQ_STORAGE_PROBE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGTERM);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  auto read_out = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A lost write shows on some runs only, so take a few in turn.
  for (int round = 0; round < 5; ++round) {
    const std::string value = "value " + std::to_string(round);
    ::setenv("TQ_PROBE_WRITE", value.c_str(), 1);
    ASSERT_EQ(run_probe(), 0) << "the writing run, round " << round;
    ::unsetenv("TQ_PROBE_WRITE");
    ASSERT_EQ(run_probe(), 0) << "the reading run, round " << round;
    EXPECT_EQ(read_out(), nlohmann::json(value).dump()) << "round " << round;
  }
  ::unsetenv("TQ_PROBE_OUT");
  fs::remove_all(tmp);
}

}  // namespace
