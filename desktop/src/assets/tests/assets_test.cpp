// Asset table: lookup order, brotli round trip against the files the table was
// built from, hash sources and policy assembly, built-in scripts.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tq/assets/assets.h"

namespace tq::assets {
// Declared here because the public header offers just the embedded table; this one is built from
// the files under the fixture folder.
const Table& fixture_table();
}

namespace {

namespace fs = std::filesystem;
using tq::assets::Record;
using tq::assets::Table;

const Table& fx() { return tq::assets::fixture_table(); }

// Binary mode keeps line endings as they are, which matters because the results are compared and
// hashed byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here, independently of the generator, with libsodium.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating NUL, so the array can be appended as a C string below:
  // 44 characters for a 32-byte digest, plus the NUL.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string key_of(const std::string& path) {
  const Record* r = tq::assets::lookup(fx(), path);
  return r ? std::string(r->key) : "<none>";
}

// Runs each path through lookup and compares the key that answered. The fixture holds competing
// names, such as "/notes" beside "/notes.html" and "/guide.html" beside "/guide/index.html", so
// that a changed order of steps gives a different key.
TEST(assets, lookup_order) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"//", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/main-abc.js", "/assets/main-abc.js"},
      // exact key before ".html": a file without extension beside a page
      {"/notes", "/notes"},
      {"/notes.html", "/notes.html"},
      // ".html" before "/index.html"
      {"/guide", "/guide.html"},
      {"/guide/", "/guide.html"},
      {"/guide/index.html", "/guide/index.html"},
      {"/docs/apps", "/docs/apps/index.html"},
      {"/docs/apps/", "/docs/apps/index.html"},
      {"/docs", "/docs/index.html"},
      // anything else starts the client again, which routes on its own
      {"/w/abc123", "/index.html"},
      {"/w/abc123/f/a%20b.md", "/index.html"},
      {"/assets/missing-000.js", "/index.html"},
      {"/docs/apps//", "/index.html"},
      {"/__tq/runtime.js", "/index.html"},
      {"/Index.html", "/index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(c.path), c.key) << "path " << c.path;
}

// find has none of lookup's leniency: a folder path, a key without its leading slash and an empty
// key all miss, with no fallback to the start page.
TEST(assets, exact_find) {
  EXPECT_NE(tq::assets::find(fx(), "/docs/apps/index.html"), nullptr);
  EXPECT_EQ(tq::assets::find(fx(), "/docs/apps"), nullptr);
  EXPECT_EQ(tq::assets::find(fx(), "docs/apps/index.html"), nullptr);
  EXPECT_EQ(tq::assets::find(fx(), ""), nullptr);
}

// Checks the table against the folder in both directions: each record must unpack to the bytes of
// its file, and the set of keys must equal the set of files.
TEST(assets, brotli_round_trip) {
  const fs::path root = TQ_ASSETS_FIXTURE_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // generic_string writes forward slashes on every platform, so the names compare equal to URL
    // keys.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  }
  std::set<std::string> in_table;
  for (std::size_t i = 0; i < fx().record_count; ++i) {
    const Record& r = fx().records[i];
    in_table.insert(std::string(r.key));
    // The leading slash has to go: joining a path with an absolute one would discard the root.
    const std::string want = read_file(root / std::string(r.key.substr(1)));
    auto got = tq::assets::decompress(fx(), r);
    ASSERT_TRUE(got.has_value()) << r.key;
    EXPECT_EQ(got->size(), want.size()) << r.key;
    EXPECT_TRUE(*got == want) << r.key;
    // The first record has no predecessor. The comparison is strict, so a duplicate key fails as
    // well as a wrong order.
    if (i > 0) {
      EXPECT_LT(fx().records[i - 1].key, r.key) << "table must stay sorted";
    }
  }
  // Catches a file the generator left out, which the loop over the records could not notice.
  EXPECT_EQ(in_table, on_disk);
  const Record* big = tq::assets::find(fx(), "/blobs/random.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, 300'001u);
  const Record* empty = tq::assets::find(fx(), "/empty.txt");
  ASSERT_NE(empty, nullptr);
  // Compared as an optional, so a refused block (nullopt) would not pass for an empty file. This
  // covers the zero-size branch of decompress.
  EXPECT_EQ(tq::assets::decompress(fx(), *empty), std::string());
}

// Two keys with the same content must carry the same offset, so the blob stores those bytes once.
TEST(assets, identical_files_share_one_block) {
  const Record* a = tq::assets::find(fx(), "/docs/index.html");
  const Record* b = tq::assets::find(fx(), "/docs/intro/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, b->offset);
  EXPECT_EQ(tq::assets::decompress(fx(), *a), tq::assets::decompress(fx(), *b));
  const Record* c = tq::assets::find(fx(), "/docs/apps/index.html");
  ASSERT_TRUE(c);
  // The counter-check: a page with other content has its own block, so the equality above is not
  // just every record having one offset.
  EXPECT_NE(a->offset, c->offset);
}

// Takes a good record and spoils one property at a time; decompress must return nullopt for each
// instead of partial or padded bytes.
TEST(assets, damaged_block_is_refused) {
  const Record* r = tq::assets::find(fx(), "/index.html");
  ASSERT_NE(r, nullptr);
  struct Case {
    const char* name;
    Record rec;
  };
  // The cases stop at different checks. One byte more decodes fine but comes out shorter than
  // recorded; one byte less leaves the decoder without room; half a block ends too early; and an
  // offset equal to the blob size plus 4 bytes fails the range check before the decoder runs.
  const Case cases[] = {
      {"claims one byte more", {r->key, r->offset, r->compressed_size, r->size + 1, 0, 0}},
      {"claims one byte less", {r->key, r->offset, r->compressed_size, r->size - 1, 0, 0}},
      {"truncated block", {r->key, r->offset, r->compressed_size / 2, r->size, 0, 0}},
      {"block past the blob",
       {r->key, static_cast<std::uint32_t>(fx().blob_size), 4, r->size, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(tq::assets::decompress(fx(), c.rec).has_value()) << c.name;
}

// Besides the common types, the last four rows pin the edges: no extension, a dot only in a folder
// name, a name that is nothing but an extension, and upper case, all of which give the default
// type.
TEST(assets, mime_types) {
  struct Case {
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/desktop-x.js", "text/javascript; charset=utf-8"},
      {"/assets/a.mjs", "text/javascript; charset=utf-8"},
      {"/assets/desktop-x.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/icons/icon-192.png", "image/png"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/llms.txt", "text/plain; charset=utf-8"},
      {"/assets/x.wasm", "application/wasm"},
      {"/assets/f.woff2", "font/woff2"},
      {"/notes", "application/octet-stream"},
      {"/assets.d/notes", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/UPPER.JS", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(tq::assets::mime_type(c.key), c.mime) << c.key;
}

// Compares the hashes in the table with ones computed here from the files, then checks which of
// them script_sources hands to which kind of record.
TEST(assets, script_hash_sources) {
  const fs::path root = TQ_ASSETS_FIXTURE_DIR;
  std::set<std::string> want_global = {hash_source(read_file(root / "assets/main-abc.js")),
                                       hash_source(read_file(root / "assets/lazy-def.mjs"))};
  // A set, because the order of the global hashes has no effect on a policy.
  std::set<std::string> got_global(fx().script_hashes, fx().script_hashes + fx().script_hash_count);
  EXPECT_EQ(got_global, want_global);

  const Record* page = tq::assets::find(fx(), "/index.html");
  ASSERT_NE(page, nullptr);
  // The two executable inline scripts, in page order; the JSON block and the
  // external module are not hashed as inline scripts.
  std::vector<std::string> want_inline = {
      hash_source("document.documentElement.dataset.boot = \"1\";"),
      hash_source("window.second = true;")};
  // A vector this time: the page's inline hashes must come in page order, starting at inline_first
  // in the shared array.
  std::vector<std::string> got_inline;
  for (std::uint32_t i = 0; i < page->inline_count; ++i) {
    got_inline.emplace_back(fx().inline_hashes[page->inline_first + i]);
  }
  EXPECT_EQ(got_inline, want_inline);

  const std::string sources = tq::assets::script_sources(fx(), *page);
  for (const auto& h : want_global) EXPECT_NE(sources.find(h), std::string::npos) << h;
  for (const auto& h : want_inline) EXPECT_NE(sources.find(h), std::string::npos) << h;
  // Pages without inline scripts get the global sources only; non-pages none.
  const Record* docs = tq::assets::find(fx(), "/docs/apps/index.html");
  // This page has no inline scripts, so finding the start page's inline hash in its sources would
  // mean that hashes leak from one page to another.
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->inline_count, 0u);
  EXPECT_EQ(tq::assets::script_sources(fx(), *docs).find(want_inline[0]), std::string::npos);
  EXPECT_EQ(tq::assets::script_sources(fx(), *tq::assets::find(fx(), "/assets/main-abc.js")), "");
}

// Each case gives a policy, the sources to add and the exact text expected, so spacing, the order
// of directives and the place of a newly made script-src at the end are fixed too.
TEST(assets, policy_gets_script_sources) {
  struct Case {
    const char* name;
    const char* policy;
    const char* sources;
    const char* want;
  };
  const Case cases[] = {
      {"appended to script-src",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data:",
       "'sha256-A' 'sha256-B'",
       "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; img-src "
       "'self' data:"},
      {"directive names ignore case", "Script-Src 'self'", "'sha256-A'",
       "Script-Src 'self' 'sha256-A'"},
      {"only the first script-src counts", "script-src 'self'; script-src https:", "'sha256-A'",
       "script-src 'self' 'sha256-A'; script-src https:"},
      {"made from default-src",
       "default-src 'self' http://localhost:*; img-src data:", "'sha256-A'",
       "default-src 'self' http://localhost:*; img-src data:; script-src 'self' http://localhost:* "
       "'sha256-A'"},
      {"default-src 'none' adds nothing", "default-src 'none'", "'sha256-A'",
       "default-src 'none'; script-src 'sha256-A'"},
      {"no default-src falls back to self", "img-src data:", "'sha256-A'",
       "img-src data:; script-src 'self' 'sha256-A'"},
      {"stray separators dropped", " default-src 'self' ;; ", "'sha256-A'",
       "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"no sources leaves the policy alone", "default-src 'self' ;", "", "default-src 'self' ;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tq::assets::with_script_sources(c.policy, c.sources), c.want) << c.name;
}

// Follows whole requests through serve: an HTML page reached by the fallback, a script found by
// its exact key, and a page asked for without a policy.
TEST(assets, serve_answers_body_type_and_policy) {
  const char* policy = "default-src 'self'; script-src 'self'";
  auto page = tq::assets::serve(fx(), "/w/some/route", policy);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, read_file(fs::path(TQ_ASSETS_FIXTURE_DIR) / "index.html"));
  EXPECT_NE(page->csp.find(hash_source("window.second = true;")), std::string::npos);
  // rfind with position 0 tests for a prefix: the hashes must directly follow the existing
  // script-src sources, not sit in a second directive.
  EXPECT_EQ(page->csp.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << page->csp;

  auto script = tq::assets::serve(fx(), "/assets/main-abc.js", policy);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  // A script file has no sources of its own to add, so the policy must come back unchanged.
  EXPECT_EQ(script->csp, policy);

  // An empty policy stays empty even for HTML; otherwise a caller wanting no policy would get one
  // made up of just a script-src.
  auto bare = tq::assets::serve(fx(), "/", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->csp, "");
}

// The path may come with or without its leading slash, but case, extra folders and a query string
// must all miss. Several fixture scripts are empty, so found is checked apart from the body: an
// empty script is a hit, not a miss.
TEST(assets, builtin_scripts) {
  struct Case {
    const char* path;
    bool found;
    std::string body;
  };
  const std::string yjs = read_file(fs::path(TQ_ASSETS_BUILTINS_DIR) / "yjs.js");
  const Case cases[] = {
      {"/__tq/runtime.js", true, ""},      {"__tq/runtime.js", true, ""},
      {"/__tq/yjs.js", true, yjs},         {"/__tq/y-protocols-awareness.js", true, ""},
      {"/__tq/other.js", false, ""},       {"/__TQ/runtime.js", false, ""},
      {"/sub/__tq/runtime.js", false, ""}, {"/__tq/runtime.js?x=1", false, ""},
  };
  for (const Case& c : cases) {
    auto got = tq::assets::builtin_script(fx(), c.path);
    EXPECT_EQ(got.has_value(), c.found) << c.path;
    if (got && c.found) {
      EXPECT_EQ(*got, c.body) << c.path;
    }
  }
}

// The table of the real web build: the boot page is there and its theme
// script's digest is in the policy it is served with.
TEST(assets, embedded_boot_page_carries_its_inline_hash) {
  // Uses the overload on the embedded table, so this depends on the real web build and not on the
  // fixture.
  auto page = tq::assets::serve("/", "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  const std::string& html = page->body;
  // Matches a script tag without attributes, which skips external scripts and typed data blocks.
  const std::size_t open = html.find("<script>");
  ASSERT_NE(open, std::string::npos) << "boot page has no inline theme script";
  // 8 is the length of "<script>". The digest has to cover exactly the text between the tags,
  // since one byte more or less gives another hash.
  const std::size_t start = open + 8;
  const std::size_t end = html.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  const std::string h = hash_source(html.substr(start, end - start));
  EXPECT_NE(page->csp.find(h), std::string::npos) << page->csp;
  for (const char* name : {"/__tq/runtime.js", "/__tq/yjs.js", "/__tq/y-protocols-awareness.js"}) {
    EXPECT_TRUE(tq::assets::builtin_script(name).has_value()) << name;
  }
}

// The real table also carries what the docs pages link: the launch images in
// both themes, the client's style sheet under the docs pages' key (one data
// block for both keys) and the site script, whose digest the policy of a
// docs page lists.
TEST(assets, embedded_docs_pages_find_everything_they_link) {
  // One pass over the records sorts out the splash images and remembers the style sheets and the
  // site script by prefix and extension, because their names contain a part that changes with the
  // build.
  const Table& t = tq::assets::embedded_table();
  std::vector<std::string> splash_light, splash_dark;
  const Record* client_css = nullptr;
  const Record* docs_css = nullptr;
  const Record* islands = nullptr;
  for (std::size_t i = 0; i < t.record_count; ++i) {
    const Record& r = t.records[i];
    const std::string key(r.key);
    if (key.rfind("/icons/splash/splash-", 0) == 0) {
      EXPECT_EQ(key.substr(key.size() - 4), ".png") << key;
      (key.find("-dark.png") != std::string::npos ? splash_dark : splash_light).push_back(key);
    }
    // The size test comes first so that the subtraction for the extension can't wrap below zero on
    // a short key.
    auto is = [&](const char* prefix, const char* ext) {
      return key.rfind(prefix, 0) == 0 && key.size() > std::strlen(ext) &&
             key.compare(key.size() - std::strlen(ext), std::string::npos, ext) == 0;
    };
    // Two matches would make the comparison with the docs style sheet below depend on table order,
    // so a second one is an error.
    if (is("/assets/desktop-", ".css")) {
      EXPECT_EQ(client_css, nullptr) << "a second client style sheet: " << key;
      client_css = &r;
    }
    if (is("/assets/docs-", ".css")) docs_css = &r;
    if (is("/assets/islands-", ".js")) islands = &r;
  }
  EXPECT_EQ(splash_light.size(), 12u);
  EXPECT_EQ(splash_dark.size(), 12u);
  // Pairs by name: "splash-a.png" needs "splash-a-dark.png". Equal counts alone would not show
  // that each light image has its own dark one.
  for (const auto& light : splash_light) {
    const std::string dark = light.substr(0, light.size() - 4) + "-dark.png";
    EXPECT_NE(std::find(splash_dark.begin(), splash_dark.end(), dark), splash_dark.end()) << dark;
    const auto png = tq::assets::decompress(t, *tq::assets::find(t, light));
    ASSERT_TRUE(png.has_value()) << light;
    // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison begins
    // at index 1.
    EXPECT_EQ(png->substr(1, 3), "PNG") << light;
    EXPECT_EQ(tq::assets::mime_type(light), "image/png");
  }
  ASSERT_NE(client_css, nullptr);
  ASSERT_NE(docs_css, nullptr);
  ASSERT_NE(islands, nullptr);
  // Same offset and same size together mean that both keys unpack the same bytes.
  EXPECT_EQ(docs_css->offset, client_css->offset)
      << "the two keys of the style sheet share one block";
  EXPECT_EQ(docs_css->size, client_css->size);
  // The hash part of both names is the same.
  EXPECT_EQ(std::string(docs_css->key).substr(std::strlen("/assets/docs-")),
            std::string(client_css->key).substr(std::strlen("/assets/desktop-")));

  auto page = tq::assets::serve("/docs/apps", "default-src 'self'; script-src 'self'");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/docs/apps/index.html");
  const std::string& html = page->body;
  // The surrounding quotes make sure that the whole key is linked, not a longer path that merely
  // contains it.
  for (const Record* linked : {docs_css, islands}) {
    EXPECT_NE(html.find("\"" + std::string(linked->key) + "\""), std::string::npos) << linked->key;
  }
  EXPECT_NE(html.find("\"" + splash_dark.front() + "\""), std::string::npos);
  const auto script = tq::assets::decompress(t, *islands);
  ASSERT_TRUE(script.has_value());
  // The script is an external file, so its hash reaches the page's policy through the table's list
  // for all script files, not through the inline list.
  EXPECT_NE(page->csp.find(hash_source(*script)), std::string::npos) << page->csp;
  // Every file the page names by a root path is in the table.
  for (std::size_t at = 0; (at = html.find("=\"/", at)) != std::string::npos;) {
    // Skips the equals sign and the opening quote but keeps the slash: in href="/a.css" the match
    // is at 4, the path starts at 6 and ends before the quote at 12.
    const std::size_t start = at + 2;
    const std::size_t end = html.find('"', start);
    const std::string path = html.substr(start, end - start);
    // Continues from the closing quote, which moves the search past this match.
    at = end;
    if (path.rfind("/docs/", 0) == 0) continue;  // pages: the lookup's later steps find them
    EXPECT_NE(tq::assets::find(t, path), nullptr) << path;
  }
}

}  // namespace
