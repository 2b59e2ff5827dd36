// Files of a card directory (see card_file.h).
#include "cardsim/core/card_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cardsim {

namespace {

// Always returns false, so a caller can report and leave in one statement; a null `error` just
// drops the message.
bool fail(std::string *error, const std::string &what, const std::string &path, int err) {
  if (error) *error = what + " " + path + ": " + strerror(err);
  return false;
}

// mkdir with exactly `mode`; true when the directory was made or exists.
bool make_one_dir(const std::string &path, mode_t mode, int *err) {
  if (mkdir(path.c_str(), mode) == 0) {
    // The umask cuts the mode given to mkdir: 0755 under umask 077 would come out as 0700.
    if (chmod(path.c_str(), mode) == 0) return true;
    *err = errno;
    return false;
  }
  // A plain file of that name also gives EEXIST, so make_card_dir checks the type afterwards.
  if (errno == EEXIST) return true;
  *err = errno;
  return false;
}

}  // namespace

bool make_card_dir(const std::string &dir, std::string *error) {
  if (dir.empty()) {
    if (error) *error = "empty card directory name";
    return false;
  }
  int err = 0;
  // Starting at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b".
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string parent = dir.substr(0, pos);
    // A doubled slash, as in "a//b", yields "a/" here, which was already made as "a".
    if (parent.empty() || parent.back() == '/') continue;
    if (!make_one_dir(parent, 0755, &err)) return fail(error, "cannot create directory", parent, err);
  }
  if (!make_one_dir(dir, kCardDirMode, &err)) return fail(error, "cannot create card directory", dir, err);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return fail(error, "cannot create card directory", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fail(error, "not a directory:", dir, ENOTDIR);
  return true;
}

bool write_card_file(const std::string &path, const void *data, size_t len, std::string *error) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());  // a leftover of an interrupted save
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kCardFileMode);
  if (fd < 0) return fail(error, "cannot create", tmp, errno);
  int err = 0;
  // Failures from here on are only recorded in `err`, so the descriptor is still closed and the
  // temporary file removed.
  if (fchmod(fd, kCardFileMode) != 0) err = errno;
  const char *p = static_cast<const char *>(data);
  size_t left = err ? 0 : len;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so EIO stands in and the loop cannot spin.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    // A write may be short: 4 of 10 bytes taken leaves 6 for the next pass.
    p += n;
    left -= size_t(n);
  }
  // close can report a late write error; an earlier error takes precedence.
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return fail(error, "cannot write", path, err);
  }
  return true;
}

int open_card_file(const std::string &path, std::string *error) {
  // Without O_TRUNC, an existing image keeps its contents.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kCardFileMode);
  if (fd < 0) {
    fail(error, "cannot open", path, errno);
    return -1;
  }
  if (fchmod(fd, kCardFileMode) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    fail(error, "cannot set the mode of", path, err);
    return -1;
  }
  return fd;
}

}  // namespace cardsim
