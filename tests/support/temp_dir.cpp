/*
 * Implements the temporary-directory owner and the file helpers tests use. The constructor makes a
 * unique directory with mkdtemp, and the destructor removes the whole tree unless Keep() set
 * keep_. The free functions read, write and list files: unreadable input gives an empty result,
 * and only a failed write throws.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
  std::error_code ec;
  // Errors are ignored here; a parent that still does not exist makes mkdtemp fail below, which
  // throws.
  std::filesystem::create_directories(parent, ec);
  // mkdtemp rewrites the six trailing X's in place, so the template must live in a writable
  // std::string.
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the files
  // are left behind instead.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path DiskTempRoot() { return DC_TEST_DISK_ROOT; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> ListFiles(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace test_support
