// The firmware-archive fixtures of the update tests, built once per test
// program by make_archives.py into a temporary folder (removed at exit).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

inline const std::string &archive_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/rux-test-archives-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "";
    std::string cmd = "python3 " UPDATE_ARCHIVE_SCRIPT " " + d;
    if (d.empty() || system(cmd.c_str()) != 0) return std::string();
    static std::string keep = d;
    atexit([] { (void)!system(("rm -rf " + keep).c_str()); });
    return d;
  }();
  return dir;
}

inline std::string archive(const char *name) { return archive_dir() + "/" + name; }

// The bytes make_archives.py puts into an image member.
inline std::vector<uint8_t> image_bytes(const std::string &name, size_t size) {
  unsigned seed = 0;
  for (unsigned char c : name) seed += c;
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; i++) v[i] = uint8_t((seed & 0xFF) + i * 7 + (i >> 9));
  return v;
}
