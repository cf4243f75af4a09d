#include "fs_commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base64.h"
#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FsPaths, WritesLandWhereTheLexicalPathSays) {
  struct Case {
    std::string path, lands_at;
  };
  const Case cases[] = {
      {"a/../b", "b"},
      {"./a", "a"},
      {"a\\b", "a/b"},
      {"a//b/", "a/b"},
      {"x/./y/../z.txt", "x/z.txt"},
      {"deep/er/file.md", "deep/er/file.md"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = fs_write(dir.str(), c.path, "hello");
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.message();
    EXPECT_EQ(read_file(dir.path() / c.lands_at), "hello") << c.path;
  }
}

TEST(FsPaths, RefusedPaths) {
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"../x", "path escapes workspace"},
      {"a/../../x", "path escapes workspace"},
      {"..", "path escapes workspace"},
      {"a/b/../../..", "path escapes workspace"},
      {"/x", "invalid path"},
      {"\\x", "invalid path"},
      {"C:x", "invalid path"},
      {"C:\\x", "invalid path"},
      {"\\\\server\\share\\x", "invalid path"},
      {"\\\\?\\C:\\x", "invalid path"},
  };
  TempDir dir;
  fs::create_directories(dir.path() / "ws");
  const std::string base = (dir.path() / "ws").string();
  for (const auto& c : cases) {
    for (auto* op : {"read", "write", "delete"}) {
      Result<void> r = ok_result();
      if (std::string(op) == "read") {
        auto rr = fs_read(base, c.path);
        r = rr.ok() ? ok_result() : Result<void>(rr.error());
      } else if (std::string(op) == "write") {
        r = fs_write(base, c.path, "x");
      } else {
        r = fs_delete(base, c.path);
      }
      ASSERT_FALSE(r.ok()) << op << " " << c.path;
      EXPECT_EQ(r.message(), c.error) << op << " " << c.path;
    }
  }
  // Nothing was written anywhere next to the workspace.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FsPaths, EmptyPathNamesTheFolderItself) {
  TempDir dir;
  auto read = fs_read(dir.str(), "");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "Is a directory");
  auto bytes = fs_read_bytes(dir.str(), "");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.message(), "Is a directory");
  auto del = fs_delete(dir.str(), "");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message(), "Is a directory");
  auto write = fs_write(dir.str(), "", "x");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.message(), ".: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(FsPaths, NoOperationGoesThroughALink) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "secret.txt", "secret");
  write_file(ws / "inside.txt", "inside");
  write_file(ws / "real/x.txt", "x");
  fs::create_directory_symlink(outside, ws / "out");
  fs::create_symlink(outside / "secret.txt", ws / "secret-link");
  fs::create_symlink(outside / "new.txt", ws / "dangling");
  fs::create_symlink("inside.txt", ws / "inside-link");
  fs::create_directory_symlink("real", ws / "real-link");
  fs::create_directory_symlink("..", ws / "up");
  const std::string base = ws.string();

  // Links that lead out and links that stay inside alike: the mirror never
  // makes a link and the listing skips them, so none is a way to a file.
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {{"through a folder link", "out/secret.txt"},
                        {"a new file through a folder link", "out/new.txt"},
                        {"a file link", "secret-link"},
                        {"a dangling link", "dangling"},
                        {"a link to the parent", "up/outside/secret.txt"},
                        {"a file link inside", "inside-link"},
                        {"a folder link inside", "real-link/x.txt"}};
  for (const auto& c : cases) {
    auto read = fs_read(base, c.path);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.message(), kFsLinkRefused) << c.what;
    auto bytes = fs_read_bytes(base, c.path);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.message(), kFsLinkRefused) << c.what;
    auto write = fs_write(base, c.path, "overwritten");
    ASSERT_FALSE(write.ok()) << c.what;
    EXPECT_EQ(write.message(), kFsLinkRefused) << c.what;
    auto wbytes = fs_write_bytes(base, c.path, base64_encode("overwritten"));
    ASSERT_FALSE(wbytes.ok()) << c.what;
    EXPECT_EQ(wbytes.message(), kFsLinkRefused) << c.what;
    auto del = fs_delete(base, c.path);
    ASSERT_FALSE(del.ok()) << c.what;
    EXPECT_EQ(del.message(), kFsLinkRefused) << c.what;
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(read_file(ws / "inside.txt"), "inside");
  EXPECT_EQ(read_file(ws / "real/x.txt"), "x");
  EXPECT_TRUE(fs::is_symlink(ws / "inside-link"));
  EXPECT_TRUE(fs::is_symlink(ws / "secret-link"));
}

// Another local process swaps a member folder for a link to a folder outside
// the workspace and back, as fast as it can, while files are written into
// it. Every write either lands in the real folder or fails; none lands
// outside.
TEST(FsPaths, AFolderSwappedForALinkMidWriteKeepsWritesInside) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(ws / "sub");
  fs::create_directories(outside);
  const fs::path sub = ws / "sub", parked = ws / "parked", link = ws / "link";
  fs::create_directory_symlink(outside, link);

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    // Two renames swap the real folder and the link in and out of "sub".
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      if (::rename(sub.c_str(), parked.c_str()) != 0) continue;
      ::rename(link.c_str(), sub.c_str());
      std::this_thread::yield();
      ::rename(sub.c_str(), link.c_str());
      ::rename(parked.c_str(), sub.c_str());
      swaps.fetch_add(1);
    }
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string name = "sub/deep/f" + std::to_string(i) + ".txt";
    auto r = (i % 2 == 0) ? fs_write(ws.string(), name, "member text")
                          : fs_write_bytes(ws.string(), name, base64_encode("member bytes"));
    (r.ok() ? written : refused)++;
    (void)fs_read(ws.string(), name);
    if (i % 3 == 0) (void)fs_delete(ws.string(), "sub/deep/f" + std::to_string(i - 3) + ".txt");
  }
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(written, 0);
  std::vector<std::string> leaked;
  for (const auto& e : fs::recursive_directory_iterator(outside)) leaked.push_back(e.path());
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " entries outside, first " << leaked[0];
}

// Names the disk cannot hold, or that a terminal listing the folder would
// act on, are refused by every command with a text of their own, before
// anything is made: not the workspace folder, not a parent folder.
TEST(FsPaths, NamesTheDiskCannotHoldAreRefusedBeforeAnythingIsMade) {
  std::string deep;  // 21 names of 200 bytes: each fits, the whole does not
  for (int i = 0; i < 21; ++i) deep += std::string(200, 'd') + "/";
  deep += "file.md";
  struct Case {
    const char* what;
    std::string path;
    std::string_view error;
  };
  const Case cases[] = {
      {"a name of 256 bytes", std::string(256, 'n'), kFsNameTooLong},
      {"a long folder name", "ok/" + std::string(300, 'n') + "/x.md", kFsNameTooLong},
      {"a path over the system's limit", deep, kFsPathTooLong},
      {"a newline", "notes/a\nb.md", kFsControlCharacter},
      {"a carriage return", "a\rb.md", kFsControlCharacter},
      {"an escape", "\x1b]0;pwned\x07.md", kFsControlCharacter},
      {"a tab", "a\tb.md", kFsControlCharacter},
      {"a NUL", std::string("a\0b.md", 6), kFsControlCharacter},
      {"another C0 character", "x/\x01", kFsControlCharacter},
      {"DEL", "del\x7f.md", kFsControlCharacter},
      {"in a folder later left by ..", "bad\n/../x.md", kFsControlCharacter},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const std::string base = ws.string();
    auto starts = [&](const std::string& message) {
      return message.rfind(std::string(c.error), 0) == 0;
    };
    auto write = fs_write(base, c.path, "x");
    ASSERT_FALSE(write.ok()) << c.what;
    EXPECT_TRUE(starts(write.message())) << c.what << ": " << write.message();
    auto wbytes = fs_write_bytes(base, c.path, base64_encode("x"));
    ASSERT_FALSE(wbytes.ok()) << c.what;
    EXPECT_TRUE(starts(wbytes.message())) << c.what << ": " << wbytes.message();
    EXPECT_FALSE(fs::exists(ws)) << c.what << ": the workspace folder was made";

    fs::create_directories(ws);
    for (auto* op : {"write", "read", "read_bytes", "delete"}) {
      std::string message;
      if (std::string(op) == "write") message = fs_write(base, c.path, "x").message();
      if (std::string(op) == "read") message = fs_read(base, c.path).message();
      if (std::string(op) == "read_bytes") message = fs_read_bytes(base, c.path).message();
      if (std::string(op) == "delete") message = fs_delete(base, c.path).message();
      EXPECT_TRUE(starts(message)) << c.what << " " << op << ": " << message;
    }
    EXPECT_TRUE(fs::is_empty(ws)) << c.what << ": something was made";
  }
  // The longest name and a path just inside the limit are written.
  TempDir dir;
  ASSERT_TRUE(fs_write(dir.str(), std::string(255, 'n'), "x").ok());
  EXPECT_EQ(read_file(dir.path() / std::string(255, 'n')), "x");
  std::string fits;
  auto left = [&] { return size_t{PATH_MAX - 1} - dir.str().size() - 1 - fits.size(); };
  while (left() > 255) fits += std::string(200, 'f') + "/";
  fits += std::string(left(), 'z');
  ASSERT_EQ(dir.str().size() + 1 + fits.size(), size_t{PATH_MAX - 1});
  auto longest = fs_write(dir.str(), fits, "x");
  EXPECT_TRUE(longest.ok()) << longest.message();
}

// A write that cannot finish (the disk fills up, here a file-size limit on
// the process, which fails the write the same way) leaves the old file as it
// was and no temporary file, and its message names the path and the reason.
TEST(FsCommands, AWriteThatRunsOutOfSpaceLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  write_file(dir.path() / "notes/plan.md", "the old plan");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string messages;
    messages += fs_write(dir.str(), "notes/plan.md", std::string(1 << 20, 'n')).message() + "\n";
    messages += fs_write_bytes(dir.str(), "notes/new.bin", base64_encode(std::string(8192, 'b')))
                    .message() +
                "\n";
    (void)!::write(out[1], messages.data(), messages.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(got, "notes/plan.md: File too large\nnotes/new.bin: File too large\n");
  EXPECT_EQ(read_file(dir.path() / "notes/plan.md"), "the old plan");
  EXPECT_FALSE(fs::exists(dir.path() / "notes/new.bin"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "notes"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"plan.md"});
}

TEST(FsCommands, WritesAreOwnerOnlyAndReplaceTheFileWhole) {
  TempDir dir;
  write_file(dir.path() / "a.md", "first");
  struct stat before {};
  ASSERT_EQ(::stat((dir.path() / "a.md").c_str(), &before), 0);
  ASSERT_TRUE(fs_write(dir.str(), "a.md", "second").ok());
  struct stat after {};
  ASSERT_EQ(::stat((dir.path() / "a.md").c_str(), &after), 0);
  // A new file took the old one's place: a reader holding the old one still
  // reads it whole, and nobody ever sees a half-written one.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir.path() / "a.md"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FsCommands, ANamedPipeIsNotReadAndDoesNotBlock) {
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return fs_read(dir.str(), "pipe"); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer to open the pipe";
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // lets the read go on
    if (w >= 0) ::close(w);
  }
  auto r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "not a regular file");
}

TEST(FsList, SkipsHiddenNamesAndLinksAtAnyDepth) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  write_file(ws / "docs/readme.md", "12345");
  write_file(ws / "empty.txt", "");
  write_file(ws / ".git/config", "x");
  write_file(ws / "a/.env", "x");
  write_file(ws / "a/b/c.txt", "abc");
  write_file(dir.path() / "elsewhere/x.txt", "x");
  fs::create_directory_symlink(dir.path() / "elsewhere", ws / "linked-folder");
  fs::create_symlink(ws / "empty.txt", ws / "a/linked-file");

  auto list = fs_list(ws.string());
  ASSERT_TRUE(list.ok()) << list.message();
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& e : *list) got.emplace_back(e.path, e.size);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"a/b/c.txt", 3}, {"docs/readme.md", 5}, {"empty.txt", 0}};
  EXPECT_EQ(got, want);
}

TEST(FsList, SkipsNamedPipesAndSockets) {
  TempDir dir;
  write_file(dir.path() / "notes/a.md", "abc");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "notes/pipe").c_str(), 0600), 0);
  auto list = fs_list(dir.str());
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].path, "notes/a.md");
  EXPECT_EQ((*list)[0].size, 3u);
}

TEST(FsList, FolderContentsFollowTheFolderEntryDepthFirst) {
  TempDir dir;
  write_file(dir.path() / "d/x.txt", "x");
  write_file(dir.path() / "d/e/y.txt", "y");
  auto list = fs_list(dir.str());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Whatever order the system lists, a subfolder's files are contiguous.
  EXPECT_TRUE(((*list)[0].path == "d/x.txt" && (*list)[1].path == "d/e/y.txt") ||
              ((*list)[0].path == "d/e/y.txt" && (*list)[1].path == "d/x.txt"));
}

TEST(FsCommands, MissingBaseFailsForListButWriteCreatesIt) {
  TempDir dir;
  const std::string base = (dir.path() / "new/ws").string();
  auto list = fs_list(base);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.message(), "bad workspace root: No such file or directory");
  auto read = fs_read(base, "a.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message().rfind("bad workspace root: ", 0), 0u);
  auto del = fs_delete(base, "a.txt");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.message().rfind("bad workspace root: ", 0), 0u);
  EXPECT_FALSE(fs::exists(base));  // delete does not create the folder

  ASSERT_TRUE(fs_write(base, "a.txt", "made").ok());
  EXPECT_EQ(read_file(fs::path(base) / "a.txt"), "made");
  auto again = fs_list(base);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].path, "a.txt");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FsCommands, FoldersItMakesAreForTheOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  fs::create_directory(dir.path() / "kept");
  fs::permissions(dir.path() / "kept", fs::perms(0755));
  struct Case {
    const char* what;
    std::function<Result<void>(const std::string&)> write;
  };
  const Case cases[] = {
      {"text", [](const std::string& base) { return fs_write(base, "a/b/c.md", "x"); }},
      {"bytes",
       [](const std::string& base) {
         return fs_write_bytes(base, "a/b/c.bin", base64_encode("x"));
       }},
  };
  for (const auto& c : cases) {
    const fs::path sync = dir.path() / c.what / "Tovrin";
    ASSERT_TRUE(c.write((sync / "Notes").string()).ok()) << c.what;
    for (const fs::path& made : {sync, sync / "Notes", sync / "Notes/a", sync / "Notes/a/b"}) {
      EXPECT_EQ(mode_of(made), 0700u) << c.what << ": " << made;
    }
  }
  // A folder that was there keeps its mode; a new one below it is private.
  ASSERT_TRUE(fs_write((dir.path() / "kept").string(), "sub/x.md", "x").ok());
  EXPECT_EQ(mode_of(dir.path() / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "kept/sub"), 0700u);
  ::umask(old_mask);
}

TEST(FsCommands, WriteRootThatCannotBeCreated) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  auto r = fs_write((dir.path() / "file/ws").string(), "a", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "create workspace root: Not a directory");
}

TEST(FsCommands, BytesRoundTripAndContentIsCheckedFirst) {
  TempDir dir;
  const std::string bytes("\x00\xff\x10 binary", 10);
  ASSERT_TRUE(fs_write_bytes(dir.str(), "bin/x.dat", base64_encode(bytes)).ok());
  auto back = fs_read_bytes(dir.str(), "bin/x.dat");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, base64_encode(bytes));

  // Malformed content and an escaping path: the content is reported.
  auto both = fs_write_bytes(dir.str(), "../escape", "not base64!");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.message().rfind("bad base64: ", 0), 0u) << both.message();
  // A malformed body creates nothing, not even the folder.
  const std::string fresh = (dir.path() / "fresh").string();
  ASSERT_FALSE(fs_write_bytes(fresh, "a", "Zg=").ok());
  EXPECT_FALSE(fs::exists(fresh));

  auto esc = fs_write(dir.str(), "../escape", "x");
  ASSERT_FALSE(esc.ok());
  EXPECT_EQ(esc.message(), "path escapes workspace");

  ASSERT_TRUE(fs_write_bytes(dir.str(), "empty.bin", "").ok());
  EXPECT_TRUE(fs::exists(dir.path() / "empty.bin"));
  EXPECT_EQ(fs::file_size(dir.path() / "empty.bin"), 0u);
}

TEST(FsCommands, ReadTextRequiresUtf8) {
  TempDir dir;
  write_file(dir.path() / "ok.txt", "h\xc3\xa9llo");
  write_file(dir.path() / "bad.txt", "\xff\xfe");
  auto ok = fs_read(dir.str(), "ok.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "h\xc3\xa9llo");
  auto bad = fs_read(dir.str(), "bad.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "file is not valid UTF-8");
  auto missing = fs_read(dir.str(), "none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory");
}

TEST(FsCommands, DeleteRemovesFilesOnly) {
  TempDir dir;
  write_file(dir.path() / "a/b.txt", "x");
  EXPECT_TRUE(fs_delete(dir.str(), "nothing-here").ok());
  auto folder = fs_delete(dir.str(), "a");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.message(), "Is a directory");
  EXPECT_TRUE(fs::exists(dir.path() / "a/b.txt"));
  ASSERT_TRUE(fs_delete(dir.str(), "a/b.txt").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "a/b.txt"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a"));
}

// A path ending in "/" names a folder: it goes only when it holds nothing,
// never through a link, and a file of that name stays.
TEST(FsCommands, DeleteOfAFolderRemovesOnlyAnEmptyOne) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  write_file(ws / "full/b.txt", "x");
  write_file(ws / "hidden/.keep", "");
  fs::create_directories(ws / "empty");
  fs::create_directories(ws / "p/q");
  write_file(ws / "f.txt", "a file");
  fs::create_directories(outside / "e");
  fs::create_directory_symlink(outside, ws / "out");
  fs::create_directories(ws / "real-empty");
  fs::create_directory_symlink("real-empty", ws / "link");
  const std::string base = ws.string();
  struct Case {
    std::string path, error;  // error empty: removed (or nothing was there)
    fs::path stays;           // what is still there afterwards, if anything
  };
  const Case cases[] = {
      {"full/", "Directory not empty", ws / "full/b.txt"},
      {"hidden/", "Directory not empty", ws / "hidden/.keep"},
      {"f.txt/", "Not a directory", ws / "f.txt"},
      {"out/e/", std::string(kFsLinkRefused), outside / "e"},
      {"link/", std::string(kFsLinkRefused), ws / "link"},
      {"empty/", "", {}},
      {"p/q/", "", ws / "p"},
      {"gone/", "", {}},
      {"gone/deeper/", "", {}},
  };
  for (const auto& c : cases) {
    auto r = fs_delete(base, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.message();
      EXPECT_FALSE(fs::exists(ws / c.path)) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.message(), c.error) << c.path;
    }
    if (!c.stays.empty()) EXPECT_TRUE(fs::exists(fs::symlink_status(c.stays))) << c.path;
  }
  EXPECT_TRUE(fs::is_symlink(ws / "link"));
  EXPECT_TRUE(fs::is_directory(ws / "real-empty"));
  // A write into a folder removed meanwhile makes it again.
  ASSERT_TRUE(fs_write(base, "empty/again/n.md", "back").ok());
  EXPECT_EQ(read_file(ws / "empty/again/n.md"), "back");
}

TEST(FsCommands, ListingRemovesOnlyTemporaryFilesOfAnotherProcess) {
  // A program killed between a write's temporary file and its rename leaves
  // the file; the next program's listing clears it, and nothing else hidden.
  TempDir dir;
  write_file(dir.path() / "d/note.md", "n");
  write_file(dir.path() / "d/.tq-write-999999999-3", "cut sh");
  const std::string own = ".tq-write-" + std::to_string(::getpid()) + "-7";
  write_file(dir.path() / "d" / own, "in flight");
  write_file(dir.path() / "d/.keep", "");
  auto listed = fs_list(dir.str());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "d/note.md");
  EXPECT_FALSE(fs::exists(dir.path() / "d/.tq-write-999999999-3"));
  EXPECT_TRUE(fs::exists(dir.path() / "d" / own));
  EXPECT_TRUE(fs::exists(dir.path() / "d/.keep"));
}

TEST(FsCommands, WriteTruncatesAnExistingFile) {
  TempDir dir;
  ASSERT_TRUE(fs_write(dir.str(), "f.txt", "a long first text").ok());
  ASSERT_TRUE(fs_write(dir.str(), "f.txt", "short").ok());
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "short");
}

}  // namespace
}  // namespace tq::host
