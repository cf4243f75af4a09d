#include "fs_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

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
  EXPECT_EQ(write.message(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(FsPaths, SymbolicLinksDoNotLeadOutOfTheWorkspace) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "secret.txt", "secret");
  write_file(ws / "inside.txt", "inside");
  fs::create_directory_symlink(outside, ws / "out");
  fs::create_symlink(outside / "secret.txt", ws / "secret-link");
  fs::create_symlink(outside / "new.txt", ws / "dangling");
  fs::create_symlink("inside.txt", ws / "inside-link");
  fs::create_directory_symlink("..", ws / "up");
  const std::string base = ws.string();

  struct Case {
    const char* what;
    std::string path;
  };
  const Case escaping[] = {{"through a folder link", "out/secret.txt"},
                           {"a file link", "secret-link"},
                           {"a dangling link", "dangling"},
                           {"a link to the parent", "up/outside/secret.txt"}};
  for (const auto& c : escaping) {
    auto read = fs_read(base, c.path);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.message(), "path escapes workspace") << c.what;
    auto bytes = fs_read_bytes(base, c.path);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.message(), "path escapes workspace") << c.what;
    auto write = fs_write(base, c.path, "overwritten");
    ASSERT_FALSE(write.ok()) << c.what;
    EXPECT_EQ(write.message(), "path escapes workspace") << c.what;
    auto del = fs_delete(base, c.path);
    ASSERT_FALSE(del.ok()) << c.what;
    EXPECT_EQ(del.message(), "path escapes workspace") << c.what;
  }
  EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  // A link that stays inside is followed as usual.
  auto inside = fs_read(base, "inside-link");
  ASSERT_TRUE(inside.ok()) << inside.message();
  EXPECT_EQ(*inside, "inside");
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

TEST(FsCommands, WriteTruncatesAnExistingFile) {
  TempDir dir;
  ASSERT_TRUE(fs_write(dir.str(), "f.txt", "a long first text").ok());
  ASSERT_TRUE(fs_write(dir.str(), "f.txt", "short").ok());
  EXPECT_EQ(read_file(dir.path() / "f.txt"), "short");
}

}  // namespace
}  // namespace tq::host
