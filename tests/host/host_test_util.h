// A temporary root for the host tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Gives a test its own directory tree, named by HALVORIA_ROOT for as long as the object lives,
// plus helpers for whole files. The variable belongs to the process, so one such object should
// live at a time.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/rux-host-XXXXXX";
    char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir_ = d ? d : "/tmp";
    setenv("HALVORIA_ROOT", dir_.c_str(), 1);
  }
  ~TempRoot() {
    unsetenv("HALVORIA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string &dir() const { return dir_; }
  // Joined without a separator, so rel brings its own leading slash.
  std::string path(const std::string &rel) const { return dir_ + rel; }

 private:
  std::string dir_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline void write_file(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}
