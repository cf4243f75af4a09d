#include "config.h"

#include <sodium.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base64.h"
#include "config_data.h"

namespace tq::host {
namespace {
using nlohmann::json;

// A minisign public-key file for a key pair made here, as base64.
std::string fresh_pubkey_b64() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string key_line("Ed", 2);
  for (int i = 0; i < 8; ++i) key_line.push_back(static_cast<char>(i + 1));
  key_line.append(reinterpret_cast<char*>(pk), sizeof pk);
  const std::string file =
      "untrusted comment: minisign public key 0807060504030201\n" + base64_encode(key_line) + "\n";
  return base64_encode(file);
}

TEST(Config, TheCompiledInConfigurationBuilds) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.ok()) << ctx.message();
  EXPECT_EQ(ctx->product_name, "Tovrin");
  EXPECT_EQ(ctx->version, "1.1.7");
  EXPECT_EQ(ctx->identifier, "org.tovrin.app");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, "Tovrin");
  EXPECT_EQ(ctx->window.width, 1200);
  EXPECT_EQ(ctx->window.height, 800);
  EXPECT_EQ(ctx->window.min_width, 800);
  EXPECT_EQ(ctx->window.min_height, 600);
  EXPECT_EQ(ctx->deep_link_schemes, std::vector<std::string>{"tq"});
  EXPECT_TRUE(ctx->shell_open);
  EXPECT_NE(ctx->update_endpoint.find("/api/desktop/update?target={{target}}&arch={{arch}}"),
            std::string::npos);
  // The page reaches the service only through the shell: no https source in
  // connect-src, sockets only to localhost or over TLS.
  const std::string& csp = ctx->csp;
  EXPECT_EQ(
      csp.rfind("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' "
                "ipc: http://ipc.localhost http://localhost:* ws://localhost:* wss://*; "
                "frame-src http://localhost:* tqapp:; img-src 'self' data: blob:; style-src 'self' "
                "'unsafe-inline'",
                0),
      0u)
      << csp;
  const size_t cs = csp.find("connect-src");
  const std::string connect = csp.substr(cs, csp.find(';', cs) - cs);
  EXPECT_EQ(connect.find("https:"), std::string::npos) << connect;

  // Video and audio previews play from object URLs of decrypted files; a
  // missing media-src would fall back to default-src and block them. Frames
  // stay off blob: since a blob frame of the main origin runs with the
  // page's own rights.
  auto directive = [&](const std::string& name) {
    const size_t at = csp.find("; " + name + " ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + 2, end = csp.find(';', from);
    return csp.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  EXPECT_EQ(directive("media-src"), "media-src 'self' blob:") << csp;
  EXPECT_EQ(directive("frame-src"), "frame-src http://localhost:* tqapp:") << csp;
}

TEST(Config, MalformedDataFailsWithItsName) {
  const json good_app = json::parse(kAppConfigJson);
  const std::string perms(kPermissionsJson);
  {
    json app = good_app;
    app["plugins"]["updater"]["pubkey"] = fresh_pubkey_b64();
    auto ok = generate_context_from(app.dump(), perms);
    ASSERT_TRUE(ok.ok()) << ok.message();
  }
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    std::string message_part;
  };
  const Case cases[] = {
      {"no product name", [](json& a) { a.erase("productName"); }, "productName"},
      {"two windows", [](json& a) { a["windows"].push_back(a["windows"][0]); },
       "exactly one window"},
      {"minimum above size", [](json& a) { a["windows"][0]["minWidth"] = 1300; }, "minimum size"},
      {"zero height", [](json& a) { a["windows"][0]["height"] = 0; }, "height"},
      {"pubkey not base64", [](json& a) { a["plugins"]["updater"]["pubkey"] = "not a key"; },
       "public key"},
      {"pubkey without comment",
       [](json& a) { a["plugins"]["updater"]["pubkey"] = base64_encode("RWQ=\n"); },
       "comment line"},
      {"endpoint without placeholders",
       [](json& a) { a["plugins"]["updater"]["endpoints"] = json::array({"https://x/update"}); },
       "{{target}}"},
      {"no schemes",
       [](json& a) { a["plugins"]["deep-link"]["desktop"]["schemes"] = json::array(); },
       "deep-link"},
      {"csp source with a semicolon",
       [](json& a) { a["security"]["csp"][0][1].push_back("'self'; script-src *"); }, "csp source"},
  };
  for (const auto& c : cases) {
    json app = good_app;
    c.damage(app);
    auto r = generate_context_from(app.dump(), perms);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.message().find(c.message_part), std::string::npos) << c.name << ": " << r.message();
  }
  EXPECT_FALSE(generate_context_from("{not json", perms).ok());
  EXPECT_FALSE(generate_context_from(good_app.dump(), "[]").ok());
}

TEST(Config, ProgramExitsWith101WhenItsConfigurationIsBroken) {
  // A build of the real program whose compiled-in data carries a broken
  // update key; it must stop before any window or plugin starts.
  const std::string cmd = std::string("'") + TOVRIN_BAD_CONFIG_PROGRAM + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 101) << out;
  EXPECT_NE(out.find("creating the application configuration failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace tq::host
