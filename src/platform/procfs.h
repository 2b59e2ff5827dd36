// The live information tree under <root>/proc/<name>.
//
// The driver registers a provider: four operations over paths relative to
// the tree's root ("" is the root itself, "wyc0/bus_id" a node below it).
// The platform serves the tree through a FUSE mount at <root>/proc/<name>,
// so tools read and write it with plain file calls. A file's content is
// produced once when it is opened and read from that snapshot, so a reader
// sees one consistent text; a write hands the written bytes to the provider
// at once. Where FUSE cannot be mounted the platform says so once on
// standard error and goes on without it (the provider stays registered and
// callable in process).
//
// The provider's operations may be called from the platform's FUSE thread
// at any time between register and unregister; unregister waits for calls
// in progress and unmounts.
#pragma once

#include <cstddef>
#include <cstdint>

struct platform_procfs_stat {
  int is_dir;     // 1 directory, 0 file
  unsigned mode;  // permission bits (0444, 0644, 0555 ...)
  uint64_t size;  // 0 when unknown (generated content)
};

struct platform_procfs_ops {
  // 0 and *st filled, or -ENOENT.
  int (*stat)(void *ctx, const char *path, platform_procfs_stat *st);
  // Calls emit(cookie, name) for every child of a directory; answers 0,
  // -ENOENT or -ENOTDIR.
  int (*list)(void *ctx, const char *path, void (*emit)(void *cookie, const char *name), void *cookie);
  // Produces the whole content: writes up to `size` bytes to buf and answers
  // the full length (which may be larger than size; the caller asks again
  // with a larger buffer), or a negative errno (-EACCES when not readable).
  long (*read)(void *ctx, const char *path, char *buf, size_t size);
  // Takes a written text; answers the bytes taken or a negative errno
  // (-EACCES when not writable, -EINVAL for a bad value).
  long (*write)(void *ctx, const char *path, const char *buf, size_t size);
};

// Registers the provider of the tree <root>/proc/<name> and mounts it.
// Answers 0 (also when FUSE is unavailable), -EINVAL for a bad argument or
// -EBUSY when a tree of that name is registered.
int platform_procfs_register(const char *name, const platform_procfs_ops *ops, void *ctx);
// Unmounts and forgets the tree. Answers 0 or -ENOENT.
int platform_procfs_unregister(const char *name);
// 1 when the tree is registered and served through FUSE, else 0.
int platform_procfs_mounted(const char *name);
// Number of registered trees (the module host checks for leftovers).
int platform_procfs_count(void);
