// Helpers shared by the host tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tq::host::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  // `mkdtemp` creates the folder and overwrites the X characters in place, so it needs a writable
  // buffer.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-host-XXXXXX").string();
    path_ = std::filesystem::path(mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Creates missing parent folders and replaces any existing content.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tq::host::testing
