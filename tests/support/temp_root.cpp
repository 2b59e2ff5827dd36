// A private root directory for one test (see temp_root.h).
#include "temp_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rux_test {

namespace {

// Suite names of parameterized tests contain '/', which would split the directory name: "lib-A/0"
// becomes "lib-A-0".
std::string clean(const std::string &purpose) {
  std::string s = purpose.empty() ? std::string("test") : purpose;
  for (char &c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
  return s;
}

}  // namespace

temp_root::temp_root(const std::string &purpose) {
  if (const char *old = getenv("HALVORIA_ROOT")) {
    had_env_ = true;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    saved_env_ = old;
  }
  std::string tmpl = "/tmp/rux-test-" + clean(purpose) + "-XXXXXX";
  // mkdtemp fills in the X's in place, so tmpl then holds the real name. On failure dir_ stays
  // empty and the environment is unchanged.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary root from " << tmpl << ": " << strerror(errno);
    return;
  }
  dir_ = tmpl;
  setenv("HALVORIA_ROOT", dir_.c_str(), 1);
}

temp_root::~temp_root() {
  if (had_env_) setenv("HALVORIA_ROOT", saved_env_.c_str(), 1);
  else unsetenv("HALVORIA_ROOT");
  if (dir_.empty()) return;
  // A host killed without its stop leaves its information tree and its
  // disk files mounted.
  umount2((dir_ + "/proc/norwyn").c_str(), MNT_DETACH);
  // Both detaches come before remove_all, which would otherwise descend into the mounted trees.
  // They simply fail when nothing is mounted.
  umount2((dir_ + "/disks").c_str(), MNT_DETACH);
  // With an error code, a file that can't be removed does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path) << text;
}

}  // namespace rux_test
