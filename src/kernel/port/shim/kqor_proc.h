// The information tree's file view: the module host serves a provider's
// tree under <root>/proc/<name> with plain file calls.
//
// The provider answers four operations over paths relative to the tree's
// root ("" the root itself, "wyc0/bus_id" a node below it, names separated
// by '/'). They may be called from another thread at any time between
// register and unregister; unregister waits for calls in progress.
#pragma once

#include <cstddef>
#include <cstdint>

struct kqor_proc_stat {
  int is_dir;
  unsigned mode;
  uint64_t size;  // 0 when generated
};

struct kqor_proc_ops {
  int (*stat)(void *ctx, const char *path, kqor_proc_stat *st);       // 0 or -ENOENT
  int (*list)(void *ctx, const char *path, void (*emit)(void *cookie, const char *name),
              void *cookie);                                        // 0, -ENOENT, -ENOTDIR
  long (*read)(void *ctx, const char *path, char *buf, size_t size);  // full length or -errno
  long (*write)(void *ctx, const char *path, const char *buf, size_t size);  // taken or -errno
};

// 0 (also when the file view cannot be mounted), -EINVAL, -EBUSY.
int kqor_proc_register(const char *name, const kqor_proc_ops *ops, void *ctx);
int kqor_proc_unregister(const char *name);
