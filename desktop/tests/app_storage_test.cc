/*
 * Drives the local-storage route for app frames and the store behind it against a temporary
 * directory. The fixture registers two hosts and sends each request through
 * serve_app_storage_request, so a test can compare the response with the JSON file left on disk.
 * The route tests tell a refusal, which is a 404 response, from a URL the route does not claim,
 * which is an empty optional. The last two tests need no fixture: they check which host names may
 * become file names and where the storage folder is placed.
 */
#include "app_storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace tq::host {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Returns only the permission bits, so a folder with mode 040700 gives 0700. The struct starts
// zeroed, so a failed stat records a test failure and yields 0 instead of stale memory.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class AppStorageRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.register_app("a1", RegisteredApp{tmp_.path(), "notes", "1.0.0", std::nullopt});
    registry_.register_app("b2", RegisteredApp{tmp_.path(), "other", "1.0.0", std::nullopt});
  }
  std::optional<SchemeResponse> req(const std::string& url, std::string_view method,
                                    std::string_view body = "") {
    return serve_app_storage_request(registry_, storage_, url, method, body);
  }
  TempDir tmp_;
  // Members are initialised in declaration order: dir_ reads tmp_ and storage_ reads dir_, so
  // these three must stay in this sequence. Nothing creates the folder here, and the refusal test
  // depends on that.
  fs::path dir_ = tmp_.path() / "data" / "app-storage";
  AppStorage storage_{dir_};
  AppRegistry registry_;
};

TEST_F(AppStorageRoute, KeepsEachHostsItemsInAnOwnerOnlyFolder) {
  EXPECT_EQ(req("tqapp://a1/__tq/local-storage", "GET")->body, "{}");
  ASSERT_EQ(req("tqapp://a1/__tq/local-storage", "PUT", R"({"count":"3","name":"x"})")->status,
            200);
  // Another host of the same program sees nothing of it; a new instance (a restart) sees it all.
  EXPECT_EQ(req("tqapp://b2/__tq/local-storage", "GET")->body, "{}");
  // A second store on the same folder shares no memory with storage_, so what it returns must have
  // come from the file. The doubled slash and the query string in the URL must not keep the
  // request from reaching the same item.
  AppStorage again(dir_);
  EXPECT_EQ(
      serve_app_storage_request(registry_, again, "tqapp://a1//__tq/local-storage?x=1", "GET", "")
          ->body,
      R"({"count":"3","name":"x"})");
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a1.json"), 0600u);
  // Emptied storage leaves no file behind; so does removing the app.
  ASSERT_EQ(req("tqapp://a1/__tq/local-storage", "PUT", "{}")->status, 200);
  EXPECT_FALSE(fs::exists(dir_ / "a1.json"));
  ASSERT_EQ(req("tqapp://b2/__tq/local-storage", "PUT", R"({"k":"v"})")->status, 200);
  ASSERT_TRUE(storage_.remove("b2").ok());
  EXPECT_FALSE(fs::exists(dir_ / "b2.json"));
  // Removing a host that has no file left counts as success, so callers may repeat a removal.
  EXPECT_TRUE(storage_.remove("b2").ok());
}

TEST_F(AppStorageRoute, RefusesWhatIsNotAFramesStorage) {
  struct Case {
    const char* what;
    std::string url;
    std::string method;
    std::string body;
  };
  // The last body is valid JSON with a text value, so its size alone must get it refused:
  // kMaxAppStorageBytes letters plus 8 bytes of wrapping around them.
  const Case cases[] = {
      {"an unregistered host", "tqapp://zz/__tq/local-storage", "GET", ""},
      {"an unregistered host writing", "tqapp://zz/__tq/local-storage", "PUT", R"({"k":"v"})"},
      {"another method", "tqapp://a1/__tq/local-storage", "DELETE", ""},
      {"a body that is not an object", "tqapp://a1/__tq/local-storage", "PUT", R"(["k"])"},
      {"a value that is not a text", "tqapp://a1/__tq/local-storage", "PUT", R"({"k":1})"},
      {"a body that is not JSON", "tqapp://a1/__tq/local-storage", "PUT", "{"},
      {"a body above the limit", "tqapp://a1/__tq/local-storage", "PUT",
       R"({"k":")" + std::string(kMaxAppStorageBytes, 'x') + R"("})"},
  };
  for (const auto& c : cases) {
    auto r = req(c.url, c.method, c.body);
    // A value must be present even for a refusal: an empty optional would mean the route passed
    // the request on. The assertion also guards the dereferences below.
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, 404) << c.what;
    EXPECT_EQ(r->body, "Not found") << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_)) << "nothing refused was written";
  // The app's own files, even one of that name in a subfolder, are not this route's.
  EXPECT_FALSE(req("tqapp://a1/sub/__tq/local-storage", "GET").has_value());
  EXPECT_FALSE(req("tqapp://a1/index.html", "GET").has_value());
}

TEST(AppStorageHost, NamesOnlyPlainHosts) {
  for (const char* ok : {"a1", "0123456789abcdef0123456789abcdef", "my-app"}) {
    EXPECT_TRUE(is_storage_host(ok)) << ok;
  }
  for (const char* bad : {"", "..", "a/b", "A1", "a.b", "a\\b", "x y"}) {
    EXPECT_FALSE(is_storage_host(bad)) << bad;
  }
  // Every letter here is allowed, so the name fails by length alone, while the 32-character name
  // above passes.
  EXPECT_FALSE(is_storage_host(std::string(65, 'a')));
  AppStorage storage(fs::temp_directory_path() / "tq-never-made");
  // The store checks the host itself and does not rely on the route. A bad name makes a write
  // fail, while a read answers with the same empty object as a host that has stored nothing.
  EXPECT_FALSE(storage.write("../up", R"({"k":"v"})").ok());
  EXPECT_EQ(storage.read("../up"), "{}");
}

TEST(AppStorageDir, FollowsTheDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, because changing the variable may invalidate the pointer getenv
  // returned. The pointer itself is later used just to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(app_storage_dir("org.x"), fs::path("/data/home/org.x/app-storage"));
  // An empty identifier falls back to the folder name tovrin, so storage does not land directly in
  // the data home.
  EXPECT_EQ(app_storage_dir(""), fs::path("/data/home/tovrin/app-storage"));
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tq::host
