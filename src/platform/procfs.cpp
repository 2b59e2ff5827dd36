// The live information tree served through FUSE (see procfs.h).
#define FUSE_USE_VERSION 31
#include "platform/procfs.h"

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include "platform/client/rux_root.h"
#include "platform/fuse_wake.h"

namespace {

struct tree {
  std::string name;
  std::string mountpoint;
  const platform_procfs_ops *ops = nullptr;
  void *ctx = nullptr;
  // Null while the tree is registered but not mounted; unmount_tree and platform_procfs_mounted
  // rely on that.
  fuse *f = nullptr;
  std::thread loop;
  // Time of the mount, reported as all three time stamps of each node.
  time_t since = 0;
  // Snapshots of open files. The kernel sends a file's release after the
  // close returns, so an unmount can come first; what is left is freed then.
  std::mutex open_mu;
  std::set<std::string *> open_files;
};

std::mutex g_mu;
// Guarded by g_mu. The map owns its trees until platform_procfs_unregister takes one out.
std::map<std::string, tree *> g_trees;
std::atomic<bool> g_said{false};

void say_once(const std::string &what) {
  // The exchange lets one caller win even when threads race, so later failures of other trees stay
  // silent.
  if (g_said.exchange(true)) return;
  fprintf(stderr, "halvoria-rux: %s; the information tree is not served as files\n", what.c_str());
}

// Works only inside a FUSE callback, where private_data is the tree that mount_tree gave to
// fuse_new.
tree *current() { return static_cast<tree *>(fuse_get_context()->private_data); }

// Turns a FUSE path into a provider path: "/wyc0/bus_id" becomes "wyc0/bus_id" and "/" becomes the
// empty string.
const char *rel(const char *path) {
  while (*path == '/') ++path;
  return path;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
  tree *t = current();
  platform_procfs_stat ps{};
  int rc = t->ops->stat(t->ctx, rel(path), &ps);
  if (rc) return rc;
  memset(st, 0, sizeof *st);
  st->st_mode = (ps.is_dir ? S_IFDIR : S_IFREG) | (ps.mode & 07777);
  st->st_nlink = ps.is_dir ? 2 : 1;
  st->st_size = static_cast<off_t>(ps.size);
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = t->since;
  return 0;
}

// Carries the buffer and the filler through the single cookie that the provider's list passes
// back.
struct fill_ctx {
  void *buf;
  fuse_fill_dir_t filler;
};

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags) {
  tree *t = current();
  // Offset 0 in each filler call tells libfuse that the whole listing comes in one pass, which is
  // why the offset argument is ignored.
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill_ctx fc{buf, filler};
  return t->ops->list(
      t->ctx, rel(path),
      [](void *cookie, const char *name) {
        auto *c = static_cast<fill_ctx *>(cookie);
        c->filler(c->buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      },
      &fc);
}

// The content is produced once per open, so one reader sees one text.
int fs_open(const char *path, fuse_file_info *fi) {
  tree *t = current();
  platform_procfs_stat ps{};
  int rc = t->ops->stat(t->ctx, rel(path), &ps);
  if (rc) return rc;
  if (ps.is_dir) return -EISDIR;
  // Generated files may report size 0. Direct I/O makes the kernel pass reads on regardless of
  // that size; otherwise such a file would look empty.
  fi->direct_io = 1;
  auto *snap = new std::string;
  // A write-only open skips the provider's read, so a node that cannot be read can still be opened
  // for writing. Its snapshot stays empty.
  if ((fi->flags & O_ACCMODE) != O_WRONLY) {
    size_t cap = 4096;
    for (;;) {
      snap->assign(cap, '\0');
      long n = t->ops->read(t->ctx, rel(path), snap->data(), cap);
      if (n < 0) {
        delete snap;
        return static_cast<int>(n);
      }
      // A length above cap means the text was cut. If the provider answers 9000 for the first 4096
      // bytes, the next round asks with 9000, and the loop goes on if the text has grown again.
      if (static_cast<size_t>(n) <= cap) {
        snap->resize(static_cast<size_t>(n));
        break;
      }
      cap = static_cast<size_t>(n);
    }
  }
  {
    std::lock_guard<std::mutex> g(t->open_mu);
    t->open_files.insert(snap);
  }
  // The handle carries the snapshot to fs_read and fs_release; open_files lets unmount_tree free
  // it if no release arrives.
  fi->fh = reinterpret_cast<uint64_t>(snap);
  return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  auto *snap = reinterpret_cast<std::string *>(fi->fh);
  // An offset at or past the end reads as end of file. In a 10-byte snapshot, offset 8 gives 2
  // bytes however large the buffer is.
  if (!snap || off < 0 || static_cast<size_t>(off) >= snap->size()) return 0;
  size_t n = snap->size() - static_cast<size_t>(off);
  if (n > size) n = size;
  memcpy(buf, snap->data() + off, n);
  return static_cast<int>(n);
}

int fs_write(const char *path, const char *buf, size_t size, off_t, fuse_file_info *) {
  tree *t = current();
  // The offset is ignored: each call hands its bytes to the provider as a text of their own.
  // Snapshots already open keep the old content.
  long n = t->ops->write ? t->ops->write(t->ctx, rel(path), buf, size) : -EACCES;
  if (n < 0) return static_cast<int>(n);
  // The count is capped at size, since a write must not report more bytes than it was given.
  return static_cast<int>(n > static_cast<long>(size) ? size : n);
}

int fs_truncate(const char *path, off_t, fuse_file_info *) {
  tree *t = current();
  platform_procfs_stat ps{};
  return t->ops->stat(t->ctx, rel(path), &ps);  // writes replace the value; nothing to cut
}

int fs_release(const char *, fuse_file_info *fi) {
  tree *t = current();
  auto *snap = reinterpret_cast<std::string *>(fi->fh);
  {
    std::lock_guard<std::mutex> g(t->open_mu);
    // Leaves the set before it is deleted, so that unmount_tree cannot free it a second time.
    t->open_files.erase(snap);
  }
  delete snap;
  fi->fh = 0;
  return 0;
}

fuse_operations make_ops() {
  fuse_operations o{};
  o.getattr = fs_getattr;
  o.readdir = fs_readdir;
  o.open = fs_open;
  o.read = fs_read;
  o.write = fs_write;
  o.truncate = fs_truncate;
  o.release = fs_release;
  return o;
}

// Mounts the tree; answers false (having said why) when FUSE is unavailable.
bool mount_tree(tree *t) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    say_once("cannot open /dev/fuse (" + std::string(strerror(errno)) + ")");
    return false;
  }
  int rc = rux_mkdirs(t->mountpoint.c_str(), 0755);
  if (rc == -ENOTCONN || rc == -EEXIST || rc == -ENOTDIR) {
    // A mount left behind by a host that died.
    umount2(t->mountpoint.c_str(), MNT_DETACH);
    rc = rux_mkdirs(t->mountpoint.c_str(), 0755);
  }
  if (rc) {
    say_once("cannot create " + t->mountpoint + " (" + strerror(-rc) + ")");
    return false;
  }
  const char *argv_root[] = {"halvoria-rux", "-o", "default_permissions,allow_other,fsname=norwyn", nullptr};
  const char *argv_user[] = {"halvoria-rux", "-o", "default_permissions,fsname=norwyn", nullptr};
  // Only root gets allow_other, because FUSE refuses it to ordinary users unless the system's
  // configuration permits it. default_permissions has the kernel check the mode bits from
  // fs_getattr.
  const char **argv = geteuid() == 0 ? argv_root : argv_user;
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  fuse_operations ops = make_ops();
  t->f = fuse_new(&args, &ops, sizeof ops, t);
  fuse_opt_free_args(&args);
  if (!t->f) {
    say_once("cannot start FUSE for " + t->mountpoint);
    return false;
  }
  if (fuse_mount(t->f, t->mountpoint.c_str()) != 0) {
    // Clearing f after the destroy keeps unmount_tree from touching the handle later.
    fuse_destroy(t->f);
    t->f = nullptr;
    say_once("cannot mount " + t->mountpoint + " through FUSE");
    return false;
  }
  t->since = time(nullptr);
  fuse *f = t->f;
  t->loop = std::thread([f] {
    pthread_setname_np(pthread_self(), "procfs-fuse");
    fuse_loop(f);
  });
  return true;
}

void unmount_tree(tree *t) {
  if (!t->f) return;
  // A file a reader still holds open would keep the loop waiting.
  fuse_waker waker;
  fuse_waker_arm(&waker, t->mountpoint.c_str());
  // The loop is told to end and the mount is taken away before the join; the handle is destroyed
  // only after the join, because the loop thread uses it until then.
  fuse_exit(t->f);
  fuse_unmount(t->f);
  fuse_waker_wake(&waker);
  if (t->loop.joinable()) t->loop.join();
  fuse_destroy(t->f);
  fuse_waker_done(&waker, true);
  t->f = nullptr;
  std::lock_guard<std::mutex> g(t->open_mu);
  // The loop thread has ended, so no callback can still be reading these snapshots.
  for (std::string *snap : t->open_files) delete snap;
  t->open_files.clear();
  rmdir(t->mountpoint.c_str());
}

// Accepts a single path component, so the mountpoint stays directly below the proc directory.
bool valid_name(const char *n) { return n && *n && !strchr(n, '/') && strcmp(n, ".") && strcmp(n, ".."); }

}  // namespace

int platform_procfs_register(const char *name, const platform_procfs_ops *ops, void *ctx) {
  // write may be null; fs_write then answers -EACCES. The ops table is kept by pointer and must
  // stay valid until unregister.
  if (!valid_name(name) || !ops || !ops->stat || !ops->list || !ops->read) return -EINVAL;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_trees.count(name)) return -EBUSY;
  auto *t = new tree;
  t->name = name;
  t->mountpoint = rux_root_path(("/proc/" + std::string(name)).c_str());
  t->ops = ops;
  t->ctx = ctx;
  // A failed mount is not an error here, so its result is dropped. Holding g_mu across it keeps
  // two callers from mounting the same name.
  mount_tree(t);
  g_trees[name] = t;
  return 0;
}

int platform_procfs_unregister(const char *name) {
  tree *t;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = name ? g_trees.find(name) : g_trees.end();
    if (it == g_trees.end()) return -ENOENT;
    t = it->second;
    g_trees.erase(it);
  }
  // Runs without g_mu because the join waits for provider calls in progress, and one of those
  // could need the lock through platform_procfs_count or platform_procfs_mounted.
  unmount_tree(t);
  delete t;
  return 0;
}

int platform_procfs_mounted(const char *name) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = name ? g_trees.find(name) : g_trees.end();
  return it != g_trees.end() && it->second->f ? 1 : 0;
}

int platform_procfs_count(void) {
  std::lock_guard<std::mutex> g(g_mu);
  return static_cast<int>(g_trees.size());
}
