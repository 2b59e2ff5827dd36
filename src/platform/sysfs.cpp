// Parameter files under <root>/sys/module/<name>/parameters (see
// modparam.h). A file is replaced by writing a temporary file and renaming
// it, so a reader never sees a half-written value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/client/rux_root.h"
#include "platform/modparam.h"

namespace {

// Mirrors module parameters into files. Publishing makes the directory, writes one file per
// parameter and then lists the module; a later change report finds the parameter through that list
// and rewrites its file. Both paths end in write_file() with g_mu held. The mutex covers the list
// and the file work together, so a rewrite cannot interleave with the deletions of an unpublish.
std::mutex g_mu;
// Borrowed pointers, compared by address: a module record must stay alive and in place from
// publish to unpublish.
std::vector<const platform_module *> g_published;

std::string param_dir(const platform_module *m) {
  return rux_root_path(("/sys/module/" + std::string(m->name) + "/parameters").c_str());
}

int write_file(const std::string &dir, const platform_param *p) {
  // With no buffer this call only measures; a negative answer is passed on as the error. The spare
  // byte allocated below never reaches the file.
  long n = platform_param_format(p, nullptr, 0);
  if (n < 0) return static_cast<int>(n);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  platform_param_format(p, buf.data(), buf.size());
  std::string path = dir + "/" + p->name;
  // The temporary file lives beside the parameters directory, so a listing
  // of the directory only ever shows parameter names.
  std::string tmp = dir + "/../.new-" + p->name;
  // A perm of 0 becomes 0444; otherwise only the permission bits are kept, so 0100644 gives 0644.
  unsigned mode = p->perm ? (p->perm & 0777) : 0444;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  size_t off = 0;
  while (off < static_cast<size_t>(n)) {
    // A write may take less than asked: with n = 10 and 4 bytes taken, the next round asks for 6
    // from offset 4.
    ssize_t w = write(fd, buf.data() + off, static_cast<size_t>(n) - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() and unlink() may overwrite errno.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return -e;
    }
    off += static_cast<size_t>(w);
  }
  // The umask narrows the mode given to open() but not this one. It is set before the rename,
  // while the file still has its temporary name.
  fchmod(fd, mode);
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return -e;
  }
  return 0;
}

bool is_published(const platform_module *m) {
  for (const platform_module *x : g_published)
    if (x == m) return true;
  return false;
}

}  // namespace

// Rewrites one parameter's file when its module is published.
int platform_sysfs_refresh(const platform_module *m, const platform_param *p) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!is_published(m)) return 0;
  return write_file(param_dir(m), p);
}

int platform_sysfs_publish(const platform_module *m) {
  if (!m || !m->name) return -EINVAL;
  std::string dir = param_dir(m);
  int rc = rux_mkdirs(dir.c_str(), 0755);
  if (rc) return rc;
  std::lock_guard<std::mutex> g(g_mu);
  for (unsigned i = 0; i < m->nparams; ++i) {
    rc = write_file(dir, &m->params[i]);
    if (rc) return rc;
  }
  // Publishing again rewrites the files but lists the module once, so the single erase in
  // unpublish is enough.
  if (!is_published(m)) g_published.push_back(m);
  return 0;
}

void platform_sysfs_unpublish(const platform_module *m) {
  if (!m || !m->name) return;
  std::lock_guard<std::mutex> g(g_mu);
  std::string dir = param_dir(m);
  for (unsigned i = 0; i < m->nparams; ++i) unlink((dir + "/" + m->params[i].name).c_str());
  // rmdir() removes only empty directories, so the inner one has to go first.
  rmdir(dir.c_str());
  rmdir(rux_root_path(("/sys/module/" + std::string(m->name)).c_str()).c_str());
  for (auto it = g_published.begin(); it != g_published.end(); ++it)
    if (*it == m) {
      g_published.erase(it);
      break;
    }
}

int platform_param_changed(const char *name) {
  if (!name) return -ENOENT;
  std::vector<const platform_module *> mods;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // The search runs on a copy because platform_sysfs_refresh() locks g_mu itself; std::mutex is
    // not recursive, so calling it under this lock would deadlock.
    mods = g_published;
  }
  // When several modules have a parameter of this name, only the one published first is refreshed.
  for (const platform_module *m : mods)
    if (const platform_param *p = platform_param_find(m, name)) return platform_sysfs_refresh(m, p);
  return -ENOENT;
}

int platform_param_changed_addr(const void *addr) {
  if (!addr) return -ENOENT;
  std::vector<const platform_module *> mods;
  {
    std::lock_guard<std::mutex> g(g_mu);
    mods = g_published;
  }
  for (const platform_module *m : mods)
    for (unsigned i = 0; i < m->nparams; ++i)
      if (m->params[i].addr == addr) return platform_sysfs_refresh(m, &m->params[i]);
  return -ENOENT;
}
