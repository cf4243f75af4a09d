#include "app_protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string header(const SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// GoogleTest builds a new fixture object for each test, so files and registrations added by one
// test do not reach another.
class AppScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    code_ = ws_.path() / "_tqApps" / "notes" / "code" / "1.2.0";
    write_file(code_ / "index.html", "<html><head><title>n</title></head><body>hi</body></html>");
    write_file(code_ / "sub/index.html", "<head></head>sub");
    write_file(code_ / "app.js", "console.log(1)");
    write_file(code_ / "style.CSS", "x");
    write_file(code_ / "LICENSE", "mit");
    // Has no dot at all, to show that the content type lookup then takes the whole path as the
    // extension.
    write_file(code_ / "js", "whole path js");
    write_file(code_ / "v1.0/README", "dotted folder");
    // The name really contains the characters %20. Requesting a%20b.txt finds it only because the
    // URL path is not percent-decoded.
    write_file(code_ / "a%20b.txt", "literal escape");
    // Sits at the path of a built-in script, so the body served for that path tells which of the
    // two wins.
    write_file(code_ / "__tq/runtime.js", "the app's own file");
    // The explicit length is needed because the data ends in a NUL byte, where a plain C string
    // conversion would stop and keep 8 of the 9 bytes.
    write_file(code_ / "img.png", std::string("\x89PNG\r\n\x1a\n\x00", 9));
    // One level above the version folder and still inside the app, so a single ".." step that was
    // followed would reach it.
    write_file(ws_.path() / "_tqApps" / "notes" / "code" / "secret.txt", "outside the version");
    registry_.register_app("notes", RegisteredApp{ws_.path(), "notes", "1.2.0", std::nullopt});
  }
  // The built-in scripts are short marker words, so a body of RUNTIME, YJS or AWARENESS can't be
  // mistaken for a file on disk.
  SchemeResponse get(const std::string& url) {
    return serve_app_request(registry_, url, BuiltinScripts{"RUNTIME", "YJS", "AWARENESS"});
  }

  TempDir ws_;
  fs::path code_;
  AppRegistry registry_;
};

TEST_F(AppScheme, RequestTable) {
  // The index page as served: the tag goes directly before </head>. The rows for ./index.html and
  // sub/index.html expect the file unchanged, since injection applies only when the path, without
  // its leading slashes, is empty or exactly index.html.
  const std::string kIndexWithTag =
      "<html><head><title>n</title><script src=\"/__tq/runtime.js\"></script></head>"
      "<body>hi</body></html>";
  struct Case {
    std::string url;
    int status;
    std::string type;  // "<none>" for 404
    std::string body;
  };
  // User info and port are dropped from the host, so user@notes:8080 finds notes. Built-in paths
  // are answered before the host is looked up, hence the 200 for an unknown or empty host. A ".."
  // segment is refused even where it would resolve inside the folder, as in sub/../app.js, and
  // backslashes and drive letters are refused as well.
  const Case cases[] = {
      {"tqapp://notes/", 200, "text/html; charset=utf-8", kIndexWithTag},
      {"tqapp://notes", 200, "text/html; charset=utf-8", kIndexWithTag},
      {"tqapp://notes/?v=1", 200, "text/html; charset=utf-8", kIndexWithTag},
      {"tqapp://notes///", 200, "text/html; charset=utf-8", kIndexWithTag},
      {"tqapp://notes/index.html#top", 200, "text/html; charset=utf-8", kIndexWithTag},
      {"tqapp://notes/./index.html", 200, "text/html; charset=utf-8",
       "<html><head><title>n</title></head><body>hi</body></html>"},
      {"tqapp://notes/sub/index.html", 200, "text/html; charset=utf-8", "<head></head>sub"},
      {"tqapp://notes/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"tqapp://user@notes:8080/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"tqapp://notes/style.CSS", 200, "application/octet-stream", "x"},
      {"tqapp://notes/LICENSE", 200, "application/octet-stream", "mit"},
      {"tqapp://notes/js", 200, "text/javascript; charset=utf-8", "whole path js"},
      {"tqapp://notes/v1.0/README", 200, "application/octet-stream", "dotted folder"},
      {"tqapp://notes/a%20b.txt", 200, "application/octet-stream", "literal escape"},
      {"tqapp://notes/sub/__tq/runtime.js", 404, "<none>", "Not found"},
      {"tqapp://notes/__tq/runtime.js", 200, "text/javascript; charset=utf-8", "RUNTIME"},
      {"tqapp://unknown/__tq/yjs.js", 200, "text/javascript; charset=utf-8", "YJS"},
      {"tqapp:///__tq/y-protocols-awareness.js", 200, "text/javascript; charset=utf-8",
       "AWARENESS"},
      {"tqapp://notes/__TQ/runtime.js", 404, "<none>", "Not found"},
      {"tqapp://unknown/", 404, "<none>", "Not found"},
      {"tqapp://notes/missing.js", 404, "<none>", "Not found"},
      {"tqapp://notes/sub", 404, "<none>", "Not found"},
      {"tqapp://notes/../secret.txt", 404, "<none>", "Not found"},
      {"tqapp://notes/sub/../app.js", 404, "<none>", "Not found"},
      {"tqapp://notes/..%2Fsecret.txt", 404, "<none>", "Not found"},
      {"tqapp://notes/sub\\..\\..\\secret.txt", 404, "<none>", "Not found"},
      {"tqapp://notes/C:/x", 404, "<none>", "Not found"},
      {"tqapp://notes/\\\\server\\share", 404, "<none>", "Not found"},
      {"tqapp://NOTES/app.js", 404, "<none>", "Not found"},
  };
  for (const auto& c : cases) {
    const SchemeResponse r = get(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    // Each success in the table carries the default policy, as the fixture registers none; a 404
    // carries no headers at all, not even a content type.
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Security-Policy"), std::string(kDefaultAppCsp)) << c.url;
    } else {
      EXPECT_TRUE(r.headers.empty()) << c.url;
    }
  }
}

// Only the string is examined, so no files are needed. The extension is what follows the last dot,
// in exact case: a.JS misses, dir.d/file yields "d/file" and misses, and css without a dot matches
// as a whole.
TEST_F(AppScheme, ContentTypesByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.ttf", "font/ttf"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},
      {"a.htm", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {"a.JS", "application/octet-stream"},
      {"css", "text/css; charset=utf-8"},
      {"dir.d/file", "application/octet-stream"},
      {"x.png/raw", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(app_content_type(path), type) << path;
}

TEST(InjectRuntime, PlacesTheTagOnce) {
  const std::string tag(kRuntimeTag);
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The search for </head> ignores case but the page's own spelling is kept, and only the first
  // one gets the tag. Without one, the tag goes in front of everything, so an empty page becomes
  // just the tag. The last row quotes the path with single quotes, unlike the tag itself, so a
  // page is recognised as already loading the script without containing the exact tag.
  const Case cases[] = {
      {"before the first head close", "<head>a</head><p></head>",
       "<head>a" + tag + "</head><p></head>"},
      {"upper case", "<HEAD></HEAD>", "<HEAD>" + tag + "</HEAD>"},
      {"mixed case", "<head></HeAd>x", "<head>" + tag + "</HeAd>x"},
      {"no head: at the start", "<p>plain</p>", tag + "<p>plain</p>"},
      {"empty file", "", tag},
      {"already loads it", "<script src='/__tq/runtime.js'></script></head>",
       "<script src='/__tq/runtime.js'></script></head>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_runtime(c.in), c.out) << c.name;
}

TEST_F(AppScheme, InvalidUtf8IndexIsServedWithReplacementCharacters) {
  // Replaces the fixture's index page. The byte 0xFF can't occur in valid UTF-8, and the expected
  // body holds U+FFFD in its place, which is the three bytes EF BF BD.
  write_file(code_ / "index.html", "<head></head>\xff!");
  const auto r = get("tqapp://notes/");
  EXPECT_EQ(r.body, "<head>" + std::string(kRuntimeTag) + "</head>\xEF\xBF\xBD!");
  // Other files go out byte for byte.
  EXPECT_EQ(get("tqapp://notes/img.png").body, std::string("\x89PNG\r\n\x1a\n\x00", 9));
}

TEST_F(AppScheme, ReRegistrationSwitchesFolderVersionAndPolicy) {
  // The 1.2.0 folder keeps its own app.js, so a body of "v2" proves that the new version folder is
  // read.
  const fs::path v2 = ws_.path() / "_tqApps" / "notes" / "code" / "2.0.0";
  write_file(v2 / "app.js", "v2");
  registry_.register_app("notes",
                         RegisteredApp{ws_.path(), "notes", "2.0.0", "default-src 'none'"});
  auto r = get("tqapp://notes/app.js");
  EXPECT_EQ(r.body, "v2");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'none'");
  // The same address now holds other bytes: the webview may not keep a copy.
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  // Built-in scripts keep the fixed policy whatever the app's.
  EXPECT_EQ(header(get("tqapp://notes/__tq/runtime.js"), "Content-Security-Policy"),
            std::string(kDefaultAppCsp));
  // Registering without a policy brings the default back; the earlier custom policy is not carried
  // over.
  registry_.register_app("notes", RegisteredApp{ws_.path(), "notes", "2.0.0", std::nullopt});
  EXPECT_EQ(header(get("tqapp://notes/app.js"), "Content-Security-Policy"),
            std::string(kDefaultAppCsp));
}

TEST(AppRegistration, RefusesValuesThatPickAnotherFolderOrInjectHeaders) {
  struct Case {
    std::string app, version;
    std::optional<std::string> csp;
    bool ok;
  };
  // App and version both become folder names, so separators and ".." are refused in either, while
  // a word such as draft is accepted as a version. The policy becomes a header value, where a line
  // break would start a new header; a lone \n is refused just like \r\n.
  const Case cases[] = {
      {"notes", "1.2.0", std::nullopt, true},
      {"notes", "draft", "default-src 'self'", true},
      {"../x", "1.0.0", std::nullopt, false},
      {"a/b", "1.0.0", std::nullopt, false},
      {"a\\b", "1.0.0", std::nullopt, false},
      {"..", "1.0.0", std::nullopt, false},
      {"notes", "../../etc", std::nullopt, false},
      {"notes", "1.0/..", std::nullopt, false},
      {"notes", "1.0.0", "default-src 'self'\r\nSet-Cookie: x=1", false},
      {"notes", "1.0.0", "a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_registration(c.app, c.version, c.csp).ok(), c.ok)
        << c.app << " " << c.version;
  }
}

TEST(DefaultAppCsp, IsTheFixedOneLinePolicy) {
  // An exact length catches a stray space or line break that is easy to miss in a long literal. A
  // deliberate change to the policy has to update this number and the shared file together.
  EXPECT_EQ(kDefaultAppCsp.size(), 279u);
  EXPECT_EQ(kRuntimeTag.size(), 40u);
}

// The web client builds the same policy for a version without hosts; both
// copies are checked against one literal.
TEST(DefaultAppCsp, EqualsTheSharedLiteralByteForByte) {
  // Binary mode stops line endings from being translated, so even a trailing newline in the file
  // makes the comparison fail.
  std::ifstream in(TOVRIN_APP_DEFAULT_CSP_FILE, std::ios::binary);
  // Stops the test here if the file can't be opened; otherwise an empty string would be compared
  // and the failure would point at the policy.
  ASSERT_TRUE(in.good()) << TOVRIN_APP_DEFAULT_CSP_FILE;
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  const std::string literal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(literal, std::string(kDefaultAppCsp));
}

TEST_F(AppScheme, LinksOutOfTheCodeFolderServeNothing) {
  TempDir outside;
  write_file(outside.path() / "private.txt", "someone's secret");
  write_file(ws_.path() / "Notes.md", "a Shared File");
  write_file(code_ / "real/inner.js", "inside");
  struct Link {
    fs::path at;
    fs::path target;
  };
  // Relative targets resolve from the folder holding the link, so up.txt climbs from 1.2.0 through
  // code, notes and _tqApps to Notes.md in the workspace. That file and secret.txt show that the
  // limit is the version folder, not the workspace. With dir the link is a parent folder rather
  // than the last part of the path, so checking only the final file would not notice it.
  const Link links[] = {
      {code_ / "abs.txt", outside.path() / "private.txt"},
      {code_ / "up.txt", "../../../../Notes.md"},
      {code_ / "dir", outside.path()},
      {code_ / "to-secret.txt", "../secret.txt"},
      {code_ / "inside.js", "real/inner.js"},
      {code_ / "realdir", "real"},
  };
  for (const auto& l : links) fs::create_symlink(l.target, l.at);
  const std::pair<std::string, std::string> cases[] = {
      {"tqapp://notes/abs.txt", "Not found"},
      {"tqapp://notes/up.txt", "Not found"},
      {"tqapp://notes/dir/private.txt", "Not found"},
      {"tqapp://notes/to-secret.txt", "Not found"},
      // Links that stay inside the code folder are followed.
      {"tqapp://notes/inside.js", "inside"},
      {"tqapp://notes/realdir/inner.js", "inside"},
  };
  for (const auto& [url, body] : cases) EXPECT_EQ(get(url).body, body) << url;
}

// Here the version folder itself is the link. Its index.html does lie inside the resolved code
// folder, so comparing those two alone would accept it; the folder must also resolve to a place
// within the workspace.
TEST_F(AppScheme, ACodeFolderLinkedOutOfTheWorkspaceServesNothing) {
  TempDir elsewhere;
  write_file(elsewhere.path() / "index.html", "<head></head>foreign");
  // Creates the parent only, since the link has to take the name 1.0.0 itself.
  fs::create_directories(ws_.path() / "_tqApps" / "linked" / "code");
  fs::create_directory_symlink(elsewhere.path(),
                               ws_.path() / "_tqApps" / "linked" / "code" / "1.0.0");
  registry_.register_app("linked", RegisteredApp{ws_.path(), "linked", "1.0.0", std::nullopt});
  EXPECT_EQ(get("tqapp://linked/").status, 404);
}

// The client registers one host per workspace, app and draft: a hash-like
// lower-case name. Two workspaces holding an app of one name, and an app and
// its draft, are each served their own code.
TEST(AppSchemeHosts, EachWorkspaceAndDraftIsServedItsOwnCode) {
  TempDir first, second;
  write_file(first.path() / "_tqApps/notes/code/1.0.0/app.js", "first workspace");
  write_file(second.path() / "_tqApps/notes/code/1.0.0/app.js", "second workspace");
  write_file(first.path() / "_tqApps/notes/code/draft/app.js", "first draft");
  AppRegistry registry;
  const std::string a = "5d41402abc4b2a76b9719d911017c592";
  const std::string b = "7d793037a0760186574b0282f2f435e7";
  const std::string draft = "e4d909c290d0fb1ca068ffaddf22cbd0";
  // All three registrations name the app notes, and only the host differs. The first and third
  // share a workspace and differ in version; the first and second share a version and differ in
  // workspace.
  registry.register_app(a, RegisteredApp{first.path(), "notes", "1.0.0", std::nullopt});
  registry.register_app(b, RegisteredApp{second.path(), "notes", "1.0.0", std::nullopt});
  registry.register_app(draft, RegisteredApp{first.path(), "notes", "draft", std::nullopt});
  const BuiltinScripts scripts{"R", "Y", "A"};
  EXPECT_EQ(serve_app_request(registry, "tqapp://" + a + "/app.js", scripts).body,
            "first workspace");
  EXPECT_EQ(serve_app_request(registry, "tqapp://" + b + "/app.js", scripts).body,
            "second workspace");
  EXPECT_EQ(serve_app_request(registry, "tqapp://" + draft + "/app.js", scripts).body,
            "first draft");
  // The app's name is no host any more, and hosts still compare byte for byte.
  EXPECT_EQ(serve_app_request(registry, "tqapp://notes/app.js", scripts).status, 404);
  std::string upper = a;
  // The cast to unsigned char is required because std::toupper is undefined for negative char
  // values other than EOF. Digits stay as they are, so the two hosts differ only in the case of
  // their letters.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(serve_app_request(registry, "tqapp://" + upper + "/app.js", scripts).status, 404);
}

}  // namespace
}  // namespace tq::host
