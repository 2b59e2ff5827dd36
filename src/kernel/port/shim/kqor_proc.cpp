// The information tree's file view over the platform's /proc provider.
#include "kernel/port/shim/kqor_proc.h"

#include <cerrno>
#include <cstring>

#include "platform/procfs.h"

namespace {

// One provider at a time: the driver has one tree.
const kqor_proc_ops *g_ops;
void *g_ctx;

// The first argument is the null pointer given at registration; the provider's own context comes
// from g_ctx. *st is filled only on success.
int p_stat(void *, const char *path, platform_procfs_stat *st) {
  kqor_proc_stat s{};
  int rc = g_ops->stat(g_ctx, path, &s);
  if (rc == 0) {
    st->is_dir = s.is_dir;
    st->mode = s.mode;
    st->size = s.size;
  }
  return rc;
}

int p_list(void *, const char *path, void (*emit)(void *, const char *), void *cookie) {
  return g_ops->list(g_ctx, path, emit, cookie);
}

long p_read(void *, const char *path, char *buf, size_t size) {
  return g_ops->read(g_ctx, path, buf, size);
}

long p_write(void *, const char *path, const char *buf, size_t size) {
  return g_ops->write(g_ctx, path, buf, size);
}

const platform_procfs_ops kqor_proc_tramp = {p_stat, p_list, p_read, p_write};

}  // namespace

int kqor_proc_register(const char *name, const kqor_proc_ops *ops, void *ctx) {
  if (name == nullptr || ops == nullptr) return -EINVAL;
  // g_ops doubles as the busy mark, because ctx may be null.
  if (g_ops != nullptr) return -EBUSY;
  // Set before the platform call, as file calls can arrive as soon as the tree is registered.
  g_ops = ops;
  g_ctx = ctx;
  int rc = platform_procfs_register(name, &kqor_proc_tramp, nullptr);
  if (rc != 0) {
    g_ops = nullptr;
    g_ctx = nullptr;
  }
  return rc;
}

int kqor_proc_unregister(const char *name) {
  // The platform goes first: calls still in progress read g_ops and g_ctx, so both must hold until
  // it returns.
  int rc = platform_procfs_unregister(name);
  g_ops = nullptr;
  g_ctx = nullptr;
  return rc;
}
