// A private root directory for one test, and small file helpers.
//
// temp_root makes /tmp/rux-test-<purpose>-XXXXXX (the purpose names the
// suite or test that owns it, so a directory left behind says where it
// came from), names it in HALVORIA_ROOT for as long as it lives (the
// previous value comes back afterwards) and removes it with everything in
// it at the end. An information-tree mount left there by a host that was
// killed is detached first, so the removal never trips over it.
#pragma once

#include <string>

namespace rux_test {

class temp_root {
 public:
  // `purpose`: letters, digits, '-' and '_' (anything else becomes '-').
  explicit temp_root(const std::string &purpose);
  ~temp_root();
  temp_root(const temp_root &) = delete;
  temp_root &operator=(const temp_root &) = delete;

  // The directory ("" when it could not be made; the test then fails).
  const std::string &dir() const { return dir_; }
  // A path below it: path("/dev/wyc0") is dir() + "/dev/wyc0".
  std::string path(const std::string &rel) const { return dir_ + rel; }

 private:
  std::string dir_;
  std::string saved_env_;
  bool had_env_ = false;
};

// The whole content of a file, "" when it cannot be read.
std::string read_file(const std::string &path);
// Replaces a file's content, making its parent directories.
void write_file(const std::string &path, const std::string &text);

}  // namespace rux_test
