/*
 * Answers requests for web files out of a read-only table of compressed blocks. A request goes
 * through serve: lookup picks a record, decompress unpacks its block, mime_type reads the type
 * from the record's key, and script_sources feeds with_script_sources to extend the policy. The
 * key of the record found, not the requested path, decides type and policy, so a client route
 * answered by the start page is still served as HTML. Built-in scripts bypass all of this except
 * decompress and live in their own array.
 */
#include "tq/assets/assets.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <brotli/decode.h>

namespace tq::assets {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Directive name of one policy entry ("script-src 'self'" -> "script-src"),
// lower-cased: directive names are case-insensitive.
std::string directive_name(std::string_view entry) {
  entry = trim(entry);
  std::string name(entry.substr(0, entry.find_first_of(" \t")));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return name;
}

}  // namespace

// Binary search, so records must be sorted bytewise by key; in an unsorted table existing keys
// could be missed.
const Record* find(const Table& table, std::string_view key) {
  const Record* begin = table.records;
  const Record* end = table.records + table.record_count;
  const Record* it = std::lower_bound(
      begin, end, key, [](const Record& r, std::string_view k) { return r.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end, hence both checks.
  return it != end && it->key == key ? it : nullptr;
}

const Record* lookup(const Table& table, std::string_view path) {
  std::string_view p = path;
  // Just one slash goes from each end: "//" becomes empty and means index.html, while
  // "/docs/apps//" keeps a slash, matches no page and ends at the fallback.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string base = "/";
  base += p.empty() ? std::string_view("index.html") : p;
  // For "/docs/apps/" the keys tried are "/docs/apps", "/docs/apps.html" and
  // "/docs/apps/index.html", and the first hit wins.
  for (const std::string& key : {base, base + ".html", base + "/index.html"}) {
    if (const Record* r = find(table, key)) return r;
  }
  return find(table, "/index.html");
}

std::optional<std::string> decompress(const Table& table, const Record& record) {
  // Widened before adding, because two 32-bit values could wrap and slip under the blob size.
  if (std::size_t{record.offset} + record.compressed_size > table.blob_size) return std::nullopt;
  std::string out(record.size, '\0');
  // In and out value: the room in the buffer going in, the number of bytes written coming out.
  std::size_t decoded = out.size();
  // A buffer of the recorded size: the decoder reports an error if the block
  // would produce more, and a short result is caught below.
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  std::uint8_t empty = 0;
  BrotliDecoderResult res = BrotliDecoderDecompress(
      record.compressed_size, table.blob + record.offset, &decoded, out.empty() ? &empty : dst);
  if (res != BROTLI_DECODER_RESULT_SUCCESS || decoded != record.size) return std::nullopt;
  return out;
}

std::string_view mime_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".map", "application/json; charset=utf-8"},
  }};
  // Only the last path segment counts, so a dot in a folder name, as in "/assets.d/notes", gives
  // no type.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    // The strict size test wants a name before the extension: "/.js" stays unknown. The match is
    // case-sensitive.
    if (name.size() > ext.size() && ends_with(name, ext)) return type;
  }
  return "application/octet-stream";
}

std::string script_sources(const Table& table, const Record& record) {
  if (!ends_with(record.key, ".html")) return {};
  std::string out;
  auto add = [&out](std::string_view s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  for (std::size_t i = 0; i < table.script_hash_count; ++i) add(table.script_hashes[i]);
  // The second condition stops at the end of the hash array, should a record claim more hashes
  // than the table has.
  for (std::size_t i = 0;
       i < record.inline_count && record.inline_first + i < table.inline_hash_count; ++i) {
    add(table.inline_hashes[record.inline_first + i]);
  }
  return out;
}

std::string with_script_sources(std::string_view policy, std::string_view sources) {
  // Returned byte for byte here; the path below rewrites spacing and drops empty entries.
  if (trim(sources).empty()) return std::string(policy);
  std::vector<std::string> entries;
  std::string_view rest = policy;
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view entry = trim(rest.substr(0, semi));
    if (!entry.empty()) entries.emplace_back(entry);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Browsers honour only the first occurrence of a directive.
  auto script = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return directive_name(e) == "script-src";
  });
  if (script != entries.end()) {
    *script += ' ';
    *script += sources;
  } else {
    auto def = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
      return directive_name(e) == "default-src";
    });
    // Used when the policy has no default-src at all. With "default-src https:" the new directive
    // starts with "script-src https:", and with 'none' it holds the hashes alone.
    std::string fallback = "'self'";
    if (def != entries.end()) {
      std::string_view d = trim(*def);
      const std::size_t sp = d.find_first_of(" \t");
      std::string_view srcs =
          sp == std::string_view::npos ? std::string_view() : trim(d.substr(sp));
      // 'none' cannot be combined with other sources.
      fallback = srcs.empty() || srcs == "'none'" ? std::string() : std::string(srcs);
    }
    std::string made = "script-src";
    if (!fallback.empty()) made += ' ' + fallback;
    made += ' ';
    made += sources;
    entries.push_back(std::move(made));
  }
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

std::optional<Served> serve(const Table& table, std::string_view path, std::string_view policy) {
  const Record* r = lookup(table, path);
  if (!r) return std::nullopt;
  std::optional<std::string> body = decompress(table, *r);
  // A damaged block gives the same nullopt as a table without a start page, so callers can't tell
  // the two apart.
  if (!body) return std::nullopt;
  Served s;
  s.key = std::string(r->key);
  s.body = std::move(*body);
  s.mime = std::string(mime_type(r->key));
  s.csp = policy.empty() ? std::string() : with_script_sources(policy, script_sources(table, *r));
  return s;
}

std::optional<std::string> builtin_script(const Table& table, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (std::size_t i = 0; i < table.builtin_count; ++i) {
    const Record& r = table.builtins[i];
    // Keys begin with "/", which is dropped to match the path, stripped of all its leading slashes
    // above.
    if (r.key.substr(1) == path) return decompress(table, r);
  }
  return std::nullopt;
}

}  // namespace tq::assets
