// The updater: check against a local update endpoint, signed download,
// minisign verification, zip install, downgrade refusal. The test makes its
// own key pair; no private key is stored anywhere.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "minisign.h"
#include "tq/shell/headless.h"
#include "tq/shell/plugins.h"
#include "update_install.h"
#include "version.h"

#include "needs.h"

namespace tq::shell {
namespace {

namespace fs = std::filesystem;

// Tests the updater from its parts up to a whole update: version order, minisign files, check,
// download, install, and zip extraction alone. Signer makes keys and signatures with libsodium,
// make_zip() builds packages, and UpdaterTest serves both from a loopback HTTP server. A test sets
// `package`, calls offer() and build_shell() and invokes check, whose `rid` then goes to
// download_and_install. The server thread reads `manifest` and `package` without a lock, so tests
// change them between requests, not during one.
std::string b64(const std::string& bytes) {
  // The length includes the terminating NUL that libsodium writes: 3 bytes need 4 characters plus
  // the NUL, so 5.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise end up inside the key and signature files.
  out.pop_back();
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A minisign key pair made for this test run.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The key id, written into both the public key and the signatures. Two Signers get different
  // random ids, so a verifier can name a wrong key before it tests any signature.
  unsigned char id[8];
  Signer() {
    // sodium_init() returns 1 when the library is already initialised, which is the case for a
    // second Signer, so every result from 0 up is a success.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string raw(const void* p, size_t n) const {
    return std::string(static_cast<const char*>(p), n);
  }
  // Standard base64 of the public-key file, as the configuration holds it.
  std::string pubkey_setting() const {
    // The key line encodes the 2-byte algorithm mark, the 8-byte id and the 32-byte key, 42 bytes
    // or 56 characters. The file as a whole is then encoded once more.
    std::string file = "untrusted comment: minisign public key test\n" +
                       b64("Ed" + raw(id, 8) + raw(pk, 32)) + "\n";
    return b64(file);
  }
  // The default comment names no version. That is enough for the signature tests, but a package
  // meant to be installed needs a comment such as "tovrin 1.2.0".
  std::string sign(const std::string& data, bool prehashed = true,
                   std::string comment = "timestamp:1\tfile:u.zip") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      unsigned char digest[64];
      // The prehashed form, marked "ED", signs the 64-byte BLAKE2b digest of the data; the other
      // form, marked "Ed", signs the data itself. The verifier picks its method by that mark, so
      // mark and branch have to agree.
      crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    // The second signature covers the first signature followed by the trusted comment. This binds
    // the comment to the package: it can be neither edited nor moved to another signature.
    std::string global_msg = raw(sig, 64) + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    // Four lines in a fixed order: untrusted comment, signature, trusted comment, global
    // signature. The first line is covered by neither signature.
    return "untrusted comment: signature from test key\n" +
           b64((prehashed ? "ED" : "Ed") + raw(id, 8) + raw(sig, 64)) +
           "\ntrusted comment: " + comment + "\n" + b64(raw(global, 64)) + "\n";
  }
};

std::string make_zip(const fs::path& dir,
                     const std::vector<std::tuple<std::string, std::string, mode_t>>& files) {
  fs::path path = dir / "pkg.zip";
  int err = 0;
  // ZIP_TRUNCATE discards an existing pkg.zip, so no entries of an earlier package remain in the
  // new one.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  std::vector<std::string> keep;  // zip reads the buffers at close
  // Without the reserve, push_back() could move the strings, and the sources already handed to
  // libzip would point at freed memory.
  keep.reserve(files.size());
  for (const auto& [name, content, mode] : files) {
    keep.push_back(content);
    // The final 0 tells libzip not to free the buffer, which stays owned by `keep`.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    EXPECT_GE(idx, 0);
    // Unix archives keep the file mode in the upper 16 bits of the attributes: a regular file with
    // 0755 is 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX,
                                     (static_cast<zip_uint32_t>(S_IFREG | mode)) << 16);
  }
  // The archive is written here and not earlier, so the file can be read back only after this
  // call.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(path);
}

TEST(Versions, CompareSemantically) {
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {"1.1.7", "1.1.7", 0},
      {"1.1.8", "1.1.7", 1},
      {"1.2.0", "1.1.9", 1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.1.6", "1.1.7", -1},
      {"v1.2.0", "1.2.0", 0},
      {"1.2.0-beta.1", "1.2.0", -1},
      {"1.2.0-beta.2", "1.2.0-beta.10", -1},
      {"1.2.0-alpha", "1.2.0-1", 1},
      {"1.2.0+build5", "1.2.0", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " vs " << c.b;
    // Reduces the result to its sign, so compare_versions() may return any positive or negative
    // number. Among the rows, beta.2 sorts before beta.10 because numeric parts compare as
    // numbers, `alpha` sorts after `1` because words rank above numbers, and a build suffix does
    // not count.
    EXPECT_EQ((*r > 0) - (*r < 0), c.expected) << c.a << " vs " << c.b;
  }
  // Malformed input has no order at all: the result is empty, not 0, so it cannot pass for an
  // equal version.
  for (const char* bad : {"1.2", "", "a.b.c", "1.2.3-", "1..3"})
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  Signer s, other;
  auto key = parse_minisign_key(s.pubkey_setting());
  ASSERT_TRUE(key.ok()) << key.message();
  const std::string data = "package bytes";
  EXPECT_TRUE(minisign_verify(*key, data, s.sign(data, true)).ok());
  EXPECT_TRUE(minisign_verify(*key, data, s.sign(data, false)).ok());
  EXPECT_TRUE(minisign_verify(*key, data, b64(s.sign(data)))
                  .ok());  // base64 of the file, as JSON carries it

  std::string tampered_comment = s.sign(data);
  auto pos = tampered_comment.find("timestamp:1");
  // Changes the comment text and nothing else. The signature over the data still verifies, so this
  // case gets as far as the check of the global signature.
  tampered_comment.replace(pos, 11, "timestamp:2");
  struct Case {
    const char* name;
    std::string data, sig, error;
  } cases[] = {
      {"tampered data", data + "!", s.sign(data), "update signature: does not verify"},
      {"another key", data, other.sign(data), "update signature: signed with another key"},
      {"tampered trusted comment", data, tampered_comment,
       "update signature: trusted comment does not verify"},
      {"garbage", data, "hello", "update signature: malformed signature file"},
  };
  for (const auto& c : cases) {
    // The rows stop at different checks. A signature from `other` would not verify either, yet the
    // error names the key, so the key id is compared first.
    auto r = minisign_verify(*key, c.data, c.sig);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
  }
}

TEST(Minisign, AcceptsTheMinisignToolsOwnFiles) {
  TQ_NEEDS(std::system("command -v minisign >/dev/null 2>&1") == 0, "minisign is not installed");
  fs::path dir = fs::temp_directory_path() / ("tq-ms-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "data.bin") << "some update";
  // -W makes a key without a password, so minisign does not stop to ask for one, and -t sets the
  // trusted comment that is read back below.
  std::string cmd = "cd '" + dir.string() +
                    "' && minisign -G -W -f -p key.pub -s key.sec >/dev/null 2>&1 && " +
                    "minisign -S -s key.sec -m data.bin -t 'tc' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The key file goes in as it is here, while pubkey_setting() encodes it once more;
  // parse_minisign_key() takes both.
  auto key = parse_minisign_key(read_file(dir / "key.pub"));
  ASSERT_TRUE(key.ok()) << key.message();
  auto r = minisign_verify(*key, "some update", read_file(dir / "data.bin.minisig"));
  ASSERT_TRUE(r.ok()) << r.message();
  // Success returns the trusted comment, whose text is thereby known to be covered by the
  // signature.
  EXPECT_EQ(*r, "tc");
  EXPECT_FALSE(minisign_verify(*key, "some updatE", read_file(dir / "data.bin.minisig")).ok());
  fs::remove_all(dir);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("tq-upd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    install = root / "install";
    fs::create_directories(install);
    // Known old content, by which the tests tell whether an install touched the program.
    std::ofstream(install / "tovrin") << "old program";
    server.Get("/api/desktop/update", [this](const httplib::Request& req, httplib::Response& res) {
      // Records what the endpoint was asked for, to show that the placeholders in its URL were
      // filled in.
      query = req.get_param_value("target") + "/" + req.get_param_value("arch");
      // A null manifest means that no update exists, answered with 204 and no body.
      if (manifest.is_null()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest.dump(), "application/json");
    });
    server.Get("/pkg.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/zip");
    });
    // Binding comes first and picks a free port, because the manifest and the endpoint URL need
    // the number before any request is made.
    port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop() is called, so it needs its own thread. The loop
    // after it keeps a test from starting before the server runs.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // stop() has to come before join(), which would otherwise wait forever.
    server.stop();
    thread.join();
    fs::remove_all(root);
  }
  // Kept out of SetUp() because the key differs between tests. The plugin gets version 1.1.7, the
  // baseline for every "newer" decision below, and a fixed target and arch, so the results do not
  // depend on the machine.
  void build_shell(const std::string& pubkey) {
    UpdaterConfig c;
    c.endpoint = "http://127.0.0.1:" + std::to_string(port) +
                 "/api/desktop/update?target={{target}}&arch={{arch}}";
    c.pubkey = pubkey;
    c.install_dir = install;
    c.current_version = "1.1.7";
    c.target = "linux";
    c.arch = "x86_64";
    shell.add_plugin(plugins::updater(c));
    Config cfg;
    cfg.version = "1.1.7";
    cfg.capability = [](const CapabilityQuery&) { return true; };
    ASSERT_TRUE(shell.build(cfg).ok());
  }
  // `version` is only the endpoint's claim, and the signature is passed separately, so a test can
  // offer one version and sign another. The signature file is base64-encoded again to fit in a
  // JSON string.
  void offer(const std::string& version, const std::string& signature) {
    manifest = {{"version", version},
                {"url", "http://127.0.0.1:" + std::to_string(port) + "/pkg.zip"},
                {"signature", b64(signature)},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T00:00:00Z"}};
  }

  Signer signer;
  fs::path root, install;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  json manifest;
  std::string package, query;
  HeadlessShell shell;
};

TEST_F(UpdaterTest, InstallsAGoodSignedPackageWithProgress) {
  package = make_zip(root, {{"tovrin", "new program", 0755}, {"lib/data.txt", "data", 0644}});
  offer("1.2.0", signer.sign(package, true, "tovrin 1.2.0"));
  build_shell(signer.pubkey_setting());
  auto check = shell.invoke("plugin:updater|check");
  ASSERT_TRUE(check && check->ok) << check->error;
  EXPECT_EQ(query, "linux/x86_64");
  EXPECT_EQ(check->value["version"], "1.2.0");
  // The manifest's `notes` and `pub_date` come back under the names `body` and `date`.
  EXPECT_EQ(check->value["body"], "Fixes");
  EXPECT_EQ(check->value["date"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(check->value["currentVersion"], "1.1.7");

  // The rid ties the install to the update that this check found.
  auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
  ASSERT_TRUE(done && done->ok) << done->error;
  EXPECT_EQ(read_file(install / "tovrin"), "new program");
  EXPECT_EQ(read_file(install / "lib/data.txt"), "data");
  // The execute bit comes from the mode stored in the archive; without it the new program could
  // not be started.
  EXPECT_NE(fs::status(install / "tovrin").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(install / "tovrin.tq-update"));

  // Delivers the queued progress events before they are read.
  shell.run_pending();
  std::vector<std::string> kinds;
  std::uint64_t bytes = 0;
  for (auto& e : shell.events()) {
    ASSERT_EQ(e.name, "tq-shell://updater-progress");
    kinds.push_back(e.payload["event"]);
    if (e.payload["event"] == "Progress") bytes += e.payload["chunkLength"].get<std::uint64_t>();
    if (e.payload["event"] == "Started") EXPECT_EQ(e.payload["contentLength"], package.size());
  }
  // Started, at least one Progress and Finished. How many Progress events come depends on how the
  // download is cut into chunks, so their lengths are summed instead of counted.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "Started");
  EXPECT_EQ(kinds.back(), "Finished");
  EXPECT_EQ(bytes, package.size());
}

TEST_F(UpdaterTest, RefusesATamperedPackageAndLeavesTheProgramAlone) {
  std::string good = make_zip(root, {{"tovrin", "new program", 0755}});
  // Signed before one bit in the middle of the package is flipped below. Size and manifest stay
  // right, so the signature is what gives the change away.
  std::string sig = signer.sign(good, true, "tovrin 1.2.0");
  package = good;
  package[package.size() / 2] ^= 1;
  offer("1.2.0", sig);
  build_shell(signer.pubkey_setting());
  auto check = shell.invoke("plugin:updater|check");
  // The check still succeeds; the damage comes to light once the package is downloaded for the
  // install.
  ASSERT_TRUE(check && check->ok);
  auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->error, "update signature: does not verify");
  EXPECT_EQ(read_file(install / "tovrin"), "old program");
  for (auto& e : shell.events()) EXPECT_NE(e.payload["event"], "Finished");
}

TEST_F(UpdaterTest, RefusesAPackageSignedWithAnotherKey) {
  Signer other;
  package = make_zip(root, {{"tovrin", "new program", 0755}});
  // A well-formed signature over the right bytes and the right version, so the key is the one
  // thing wrong.
  offer("1.2.0", other.sign(package, true, "tovrin 1.2.0"));
  build_shell(signer.pubkey_setting());
  auto check = shell.invoke("plugin:updater|check");
  auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
  EXPECT_EQ(done->error, "update signature: signed with another key");
  EXPECT_EQ(read_file(install / "tovrin"), "old program");
}

TEST_F(UpdaterTest, OffersNoDowngradeAndNoSameVersion) {
  package = make_zip(root, {{"tovrin", "old-ish", 0755}});
  build_shell(signer.pubkey_setting());
  // 1.1.7-rc.1 belongs here because a pre-release ranks below its release and is thus older than
  // the running 1.1.7.
  for (const char* v : {"1.1.6", "1.1.7", "1.0.0", "1.1.7-rc.1"}) {
    // The signed comment names 1.2.0, which would count as newer, so the null answer follows from
    // the offered version.
    offer(v, signer.sign(package, true, "tovrin 1.2.0"));
    auto check = shell.invoke("plugin:updater|check");
    ASSERT_TRUE(check && check->ok) << v;
    EXPECT_TRUE(check->value.is_null()) << v;
  }
  manifest = nullptr;  // 204
  auto none = shell.invoke("plugin:updater|check");
  ASSERT_TRUE(none && none->ok);
  EXPECT_TRUE(none->value.is_null());
  EXPECT_EQ(read_file(install / "tovrin"), "old program");
}

// The version installed is the one the signature covers: a genuine package
// of an older release, offered by the endpoint as a newer version, or a
// signature that names no version, is refused and nothing is installed.
TEST_F(UpdaterTest, InstallsOnlyTheVersionTheSignatureCovers) {
  package = make_zip(root, {{"tovrin", "some release", 0755}});
  build_shell(signer.pubkey_setting());
  struct Case {
    const char* what;
    std::string comment;
    std::string error;  // empty: installed
  } cases[] = {
      {"an older release", "tovrin 1.1.0", "refusing to install 1.1.0: not newer than 1.1.7"},
      {"the running release", "tovrin 1.1.7", "refusing to install 1.1.7: not newer than 1.1.7"},
      {"an older pre-release", "tovrin 1.1.7-rc.2",
       "refusing to install 1.1.7-rc.2: not newer than 1.1.7"},
      {"another newer release", "tovrin 1.3.0",
       "update refused: the package is signed as 1.3.0, offered as 1.2.0"},
      {"minisign's own comment", "timestamp:1\tfile:u.zip",
       "update refused: the signature names no version"},
      {"the word alone", "tovrin", "update refused: the signature names no version"},
      {"no version after it", "tovrin banana", "update refused: the signature names no version"},
      {"another program's name", "other 1.2.0", "update refused: the signature names no version"},
      {"the offered version, with more after it", "tovrin 1.2.0\tfile:u.zip", ""},
  };
  for (const auto& c : cases) {
    // Put back in every round, so that a row is judged by its own install and not by what an
    // earlier one left.
    std::ofstream(install / "tovrin") << "old program";
    // The offer stays at 1.2.0 while the signed version varies, and two rules apply in order: the
    // signed version must be newer than 1.1.7, then equal to the offered one. 1.1.0 breaks both
    // and gets the "not newer" error; 1.3.0 passes the first and fails the second. In the last row
    // the version ends at the tab.
    offer("1.2.0", signer.sign(package, true, c.comment));
    auto check = shell.invoke("plugin:updater|check");
    ASSERT_TRUE(check && check->ok) << c.what;
    auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
    ASSERT_TRUE(done) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(done->ok) << c.what << ": " << done->error;
      EXPECT_EQ(read_file(install / "tovrin"), "some release") << c.what;
    } else {
      EXPECT_FALSE(done->ok) << c.what;
      EXPECT_EQ(done->error, c.error) << c.what;
      EXPECT_EQ(read_file(install / "tovrin"), "old program") << c.what;
    }
  }
}

TEST_F(UpdaterTest, RefusesUnsafeArchiveEntriesBeforeWritingAnything) {
  package = make_zip(root, {{"tovrin", "new program", 0755}, {"../escaped", "x", 0644}});
  // The signature is genuine, so the refusal comes from the check of the entry names.
  offer("1.2.0", signer.sign(package, true, "tovrin 1.2.0"));
  build_shell(signer.pubkey_setting());
  auto check = shell.invoke("plugin:updater|check");
  auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, "update archive: unsafe entry name: ../escaped");
  // Where the entry would land: `../escaped`, taken from install, is a file in root.
  EXPECT_FALSE(fs::exists(root / "escaped"));
  // The good entry stands first in the archive and is still not written, so all names are checked
  // before the first write.
  EXPECT_EQ(read_file(install / "tovrin"), "old program");
}

TEST_F(UpdaterTest, UnknownUpdateAndMissingKey) {
  build_shell("");
  // No check has run yet, so no rid has been given out.
  auto unknown = shell.invoke("plugin:updater|download_and_install", {{"rid", 99}});
  EXPECT_EQ(unknown->error, "plugin:updater|download_and_install: no such update: 99");
  package = make_zip(root, {{"tovrin", "new", 0755}});
  offer("1.2.0", signer.sign(package, true, "tovrin 1.2.0"));
  auto check = shell.invoke("plugin:updater|check");
  auto done = shell.invoke("plugin:updater|download_and_install", {{"rid", check->value["rid"]}});
  // Without a key the shell builds and the check answers as usual; the refusal comes at the
  // install.
  EXPECT_EQ(done->error, "update refused: no update key configured");
}

TEST(InstallZip, ReplacesFilesAtomicallyAndRejectsGarbage) {
  fs::path dir = fs::temp_directory_path() / ("tq-zip-" + std::to_string(::getpid()));
  fs::create_directories(dir / "app");
  std::ofstream(dir / "app" / "a") << "old";
  // `sub` does not exist in the target folder, so install_zip() has to create it.
  auto zip = make_zip(dir, {{"a", "new", 0644}, {"sub/b", "b", 0755}});
  auto r = install_zip(zip, dir / "app");
  ASSERT_TRUE(r.ok()) << r.message();
  // The result lists the installed names, here in the order of the archive.
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "sub/b"}));
  EXPECT_EQ(read_file(dir / "app" / "a"), "new");
  // Bytes that are no archive give an error result, not an exception or an empty success.
  EXPECT_FALSE(install_zip("not a zip", dir / "app").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tq::shell
