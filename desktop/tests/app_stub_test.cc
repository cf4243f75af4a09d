/*
 * Builds launcher bundles in a temporary home and checks how they are read, listed and removed.
 * Each bundle is a folder with a Contents/Info.plist, whose text the plist helper composes and
 * plist_value later searches for single keys. The listing tests show which bundles are skipped and
 * how the others are sorted. The removal tests run refusals and deletions over one shared tree and
 * then check what is still on disk.
 */
#include "app_stub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Label, url and extra go into the text unescaped, so callers must pass XML-ready text. An empty
// url leaves out the whole TQUrl key rather than writing an empty value, and extra must hold
// complete key and value pairs.
std::string plist(const std::string& label, const std::string& url, const std::string& extra = "",
                  bool identifier = true) {
  return std::string("<?xml version=\"1.0\"?><plist><dict>") +
         (identifier ? "<key>CFBundleIdentifier</key><string>org.tovrin.applauncher</string>"
                     : "") +
         "<key>CFBundleName</key><string>" + label + "</string>" +
         (url.empty() ? "" : "<key>TQUrl</key><string>" + url + "</string>") + extra +
         "</dict></plist>";
}

class Launchers : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / "Applications" / "Tovrin Apps"; }
  // The name may contain slashes, which is how a bundle is placed inside another one.
  void bundle(const std::string& name, const std::string& text) {
    write_file(dir() / name / "Contents" / "Info.plist", text);
  }
  // Wrapped in a Result because the functions under test take the outcome of the home lookup,
  // including a failed one.
  Result<fs::path> home() const { return home_.path(); }
  TempDir home_;
};

TEST(PlistValue, DecodesThreeEntitiesAmpersandLast) {
  struct Case {
    std::string value, read;
  };
  // Decoding the ampersand last keeps an escaped entity literal: "&amp;lt;" must read as "&lt;",
  // whereas decoding it first would leave "&lt;" for the next step to turn into "<". Other
  // entities such as &quot; stay as written, and spaces inside the value are kept.
  const Case cases[] = {{"R&amp;D", "R&D"},   {"&amp;lt;", "&lt;"}, {"a&gt;b", "a>b"},
                        {"&lt;x&gt;", "<x>"}, {"&quot;", "&quot;"}, {" spaced ", " spaced "}};
  for (const auto& c : cases) {
    const std::string text = "<key>K</key>\n  <string>" + c.value + "</string>";
    EXPECT_EQ(plist_value(text, "K").value_or("<none>"), c.read) << c.value;
  }
  // A key counts only when it matches exactly and a closed string element follows; otherwise there
  // is no value at all.
  EXPECT_FALSE(plist_value("<key>K</key><integer>1</integer>", "K"));
  EXPECT_FALSE(plist_value("<key> K </key><string>x</string>", "K"));
  EXPECT_FALSE(plist_value("<key>K</key><string>unterminated", "K"));
}

TEST_F(Launchers, NoLauncherFolder) {
  EXPECT_TRUE(app_stub_list(home()).empty());
  // The path lies outside the launcher folder, yet with neither of them on disk the removal
  // succeeds.
  EXPECT_TRUE(app_stub_remove(home(), (home_.path() / "x.app").string()).ok());
  // A failed home lookup reads as an empty list, but a removal has to report it, with the cause
  // appended to its own prefix.
  const Result<fs::path> no_home = make_error(ErrorCode::kNotFound, "HOME is not set");
  EXPECT_TRUE(app_stub_list(no_home).empty());
  auto r = app_stub_remove(no_home, "/x.app");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no home directory: HOME is not set");
}

TEST_F(Launchers, ListsRecognisedBundlesSortedByteWise) {
  bundle("b.app", plist("alpha", "tq://w/1/app/a"));
  bundle(
      "z.app",
      plist("Zed", "tq://w/1/app/z",
            "<key>TQWorkspaceId</key><string>w1</string><key>TQAppName</key><string>zed</string>"));
  bundle("n1.app", plist("Notes", "tq://w/1/app/n"));
  bundle("n2.app", plist("Note", "tq://w/1/app/m"));
  // From here on every entry must be left out. These first three show that the suffix is matched
  // by case, needs a name in front of it and must end the folder name.
  bundle("Notes.APP", plist("upper", "tq://x"));
  bundle(".app", plist("hidden", "tq://x"));
  bundle("Notes.app.bak", plist("backup", "tq://x"));
  bundle("nourl.app", plist("nourl", ""));
  bundle("foreign.app", plist("foreign", "tq://x", "", /*identifier=*/false));
  // The byte E9 followed by "<" is not valid UTF-8, so this label cannot be passed on as text.
  bundle("latin1.app", plist("caf\xe9", "tq://x"));
  write_file(dir() / "plain.app", "a file, not a bundle");
  fs::create_directories(dir() / "pipe.app" / "Contents");
  // Opening a pipe for reading blocks until a writer appears, so a listing that opened this file
  // without checking its type would hang the test.
  ASSERT_EQ(::mkfifo((dir() / "pipe.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
  fs::create_directories(dir() / "folder.app" / "Contents" / "Info.plist");

  const auto list = app_stub_list(home());
  std::vector<std::string> labels;
  for (const auto& r : list) labels.push_back(r.label);
  // Order is by byte value: capitals sort before small letters, so "Zed" precedes "alpha", and
  // "Note" precedes its extension "Notes". The folders n1 and n2 carry these labels the other way
  // round, so sorting by path would fail here.
  EXPECT_EQ(labels, (std::vector<std::string>{"Note", "Notes", "Zed", "alpha"}));
  const auto& zed = list[2];
  EXPECT_EQ(zed.path, (dir() / "z.app").string());
  EXPECT_EQ(zed.url, "tq://w/1/app/z");
  EXPECT_EQ(zed.workspace_id, "w1");
  EXPECT_EQ(zed.app_name, "zed");
  // Optional keys missing from the plist give empty strings, and the bundle is still listed.
  EXPECT_EQ(list[0].workspace_id, "");
  EXPECT_EQ(list[0].app_name, "");
}

TEST_F(Launchers, EqualLabelsKeepTheListingOrder) {
  for (int i = 0; i < 6; ++i) {
    bundle("same" + std::to_string(i) + ".app", plist("Same", "tq://" + std::to_string(i)));
  }
  const auto list = app_stub_list(home());
  ASSERT_EQ(list.size(), 6u);
  // The listing order is the system's; the sort must not reorder within it.
  std::vector<std::string> listing;
  // The folder holds just the six bundles, so both sequences can be compared index by index.
  for (const auto& e : fs::directory_iterator(dir())) listing.push_back(e.path().string());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].path, listing[i]);
}

TEST_F(Launchers, RemoveChecksInOrder) {
  bundle("ok.app", plist("ok", "tq://ok"));
  bundle("nourl.app", plist("nourl", ""));
  write_file(dir() / "plain.txt", "x");
  write_file(home_.path() / "elsewhere.app" / "Contents" / "Info.plist", plist("x", "tq://x"));
  // The launcher folder and a bundle inside a bundle that would each pass for a launcher.
  write_file(dir() / "Contents" / "Info.plist", plist("folder", "tq://folder"));
  bundle("ok2.app/Contents/inner.app", plist("inner", "tq://inner"));
  bundle("ok2.app", plist("ok2", "tq://ok2"));
  bundle("named.bak", plist("named", "tq://named"));

  struct Case {
    const char* what;
    fs::path path;
    std::string error;  // "" = succeeds
  };
  // The cases share one tree and run in this order, with the real deletion last. The path through
  // ".." begins with the launcher folder's text but climbs two levels to the home directory, so
  // comparing plain prefixes would accept it. The folder itself is not outside, so it must fail
  // the launcher check instead. A path that is already gone counts as removed.
  const Case cases[] = {
      {"outside", home_.path() / "elsewhere.app", "refusing to delete outside the launcher folder"},
      {"outside through ..", dir() / ".." / ".." / "elsewhere.app",
       "refusing to delete outside the launcher folder"},
      {"the folder itself", dir(), "not a Tovrin launcher"},
      {"the folder itself through a trailing /.", dir() / ".", "not a Tovrin launcher"},
      {"a bundle inside a bundle", dir() / "ok2.app" / "Contents" / "inner.app",
       "not a Tovrin launcher"},
      {"a bundle whose name does not end in .app", dir() / "named.bak", "not a Tovrin launcher"},
      {"a plain file", dir() / "plain.txt", "not a Tovrin launcher"},
      {"no TQUrl", dir() / "nourl.app", "not a Tovrin launcher"},
      {"does not exist", dir() / "gone.app", ""},
      {"a launcher", dir() / "ok.app", ""},
  };
  for (const auto& c : cases) {
    auto r = app_stub_remove(home(), c.path.string());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.message();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.message(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(dir() / "ok.app"));
  // Each refused path must still be there, since an error message alone would not show that
  // nothing was deleted.
  EXPECT_TRUE(fs::exists(dir() / "nourl.app"));
  EXPECT_TRUE(fs::exists(home_.path() / "elsewhere.app"));
  EXPECT_TRUE(fs::exists(dir() / "plain.txt"));
  EXPECT_TRUE(fs::exists(dir() / "Contents" / "Info.plist"));
  EXPECT_TRUE(fs::exists(dir() / "ok2.app" / "Contents" / "inner.app"));
  EXPECT_TRUE(fs::exists(dir() / "named.bak"));
}

}  // namespace
}  // namespace tq::host
