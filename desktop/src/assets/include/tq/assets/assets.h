// The web client's files, compiled into the program: a table of URL paths to
// brotli-compressed data blocks, generated at build time from the web build
// (scripts/embed-assets.mjs), plus the content-security-policy hash sources of
// its scripts and the three built-in scripts of the tqapp scheme.
//
// Everything here is read-only after start and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::assets {

// One entry of a table. Several keys may point at the same data block.
struct Record {
  std::string_view key;  // URL path, begins with "/"
  std::uint32_t offset;  // of the compressed block within the blob
  std::uint32_t compressed_size;
  std::uint32_t size;          // decompressed
  std::uint32_t inline_first;  // this page's inline-script hashes in
  std::uint32_t inline_count;  //   Table::inline_hashes
};

struct Table {
  const Record* records;  // sorted by key, bytewise
  std::size_t record_count;
  const Record* builtins;  // "/__tq/runtime.js", "/__tq/yjs.js", "/__tq/y-protocols-awareness.js"
  std::size_t builtin_count;
  const unsigned char* blob;
  std::size_t blob_size;
  const std::string_view* script_hashes;  // "'sha256-…'" of every .js/.mjs file
  std::size_t script_hash_count;
  const std::string_view* inline_hashes;
  std::size_t inline_hash_count;
};

// The table built from the web client's build output.
const Table& embedded_table();

// Exact key lookup ("/index.html"); nullptr when absent.
const Record* find(const Table& table, std::string_view key);

// The record that answers a request path of the main origin: the path with
// its leading "/" and one trailing "/" removed (empty means "index.html"),
// then that + ".html", then that + "/index.html", then "index.html". Only a
// table without "/index.html" answers nullptr.
const Record* lookup(const Table& table, std::string_view path);

// The file's bytes; nullopt only if the block is damaged (which a build
// cannot produce).
std::optional<std::string> decompress(const Table& table, const Record& record);

// Content type by the key's extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view key);

// The hash sources an HTML page needs in script-src: every script file's,
// then the page's own inline scripts'. Space-separated; "" for other files.
std::string script_sources(const Table& table, const Record& record);

// `policy` with `sources` appended to its script-src directive. A policy
// without script-src gets one made from default-src's sources (else 'self')
// plus `sources`, since a new script-src would otherwise replace the
// fallback and block the page's own scripts.
std::string with_script_sources(std::string_view policy, std::string_view sources);

// One answer for the main origin.
struct Served {
  std::string key;   // the record that answered
  std::string body;  // decompressed bytes
  std::string mime;
  std::string csp;  // `policy`, with the hash sources added for HTML pages
};
std::optional<Served> serve(const Table& table, std::string_view path, std::string_view policy);

// A built-in script of the tqapp scheme by request path ("/__tq/runtime.js"
// or "__tq/runtime.js"); nullopt for any other path.
std::optional<std::string> builtin_script(const Table& table, std::string_view path);

// Convenience overloads on the embedded table.
inline std::optional<Served> serve(std::string_view path, std::string_view policy) {
  return serve(embedded_table(), path, policy);
}
inline std::optional<std::string> builtin_script(std::string_view path) {
  return builtin_script(embedded_table(), path);
}

}  // namespace tq::assets
