// Files of the information tree for the platform's /proc view.
#include "kernel/core/kqor_info_fs.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_proc.h"

namespace {

// Turns file requests on a path into reads and writes of tree nodes. Stat, list, read and write
// each take the tree lock, resolve the path with find, finish their work on the node and unlock
// before they return, so no node pointer outlives the lock. A read hands back the text's full
// length even when the buffer held less, and a write hands back the size it was given. The
// registered flag lets register and unregister be called repeatedly.
bool g_registered;

// Node of a '/'-separated path below the root, with the tree locked.
kqor_info_node *find(const char *path) {
  size_t n = strlen(path);
  size_t rl = strlen(KQOR_INFO_ROOT_NAME);
  // Root name, separator, path and terminator: "wyc0/bus_id" needs 6 + 1 + 11 + 1 = 19 bytes. An
  // empty path becomes "norwyn/", whose empty last name the lookup skips, so it finds the root.
  size_t len = rl + 1 + n + 1;
  char *full = static_cast<char *>(kqor_malloc(len));
  if (full == nullptr) return nullptr;
  memcpy(full, KQOR_INFO_ROOT_NAME, rl);
  full[rl] = '/';
  memcpy(full + rl + 1, path, n + 1);
  kqor_info_node *node = kqor_info_lookup_locked(full, len, '/');
  kqor_free(full, len);
  return node;
}

int fs_stat(void *, const char *path, kqor_proc_stat *st) {
  kqor_info_lock();
  kqor_info_node *n = find(path);
  int rc = -ENOENT;
  if (n != nullptr) {
    st->is_dir = n->type == KQOR_INFO_DIR;
    st->mode = st->is_dir ? 0555 : (n->mode & 0777);
    // A text's length is known only once it is rendered, and nothing is rendered here.
    st->size = 0;
    rc = 0;
  }
  kqor_info_unlock();
  return rc;
}

int fs_list(void *, const char *path, void (*emit)(void *, const char *), void *cookie) {
  kqor_info_lock();
  kqor_info_node *n = find(path);
  int rc = n == nullptr ? -ENOENT : n->type != KQOR_INFO_DIR ? -ENOTDIR : 0;
  if (rc == 0) {
    // The callback runs with the tree locked, so it must not call back into these operations.
    for (kqor_info_node *c = kqor_info_first_child(n); c != nullptr; c = kqor_info_next_sibling(c))
      emit(cookie, c->name);
  }
  kqor_info_unlock();
  return rc;
}

long give(const char *text, size_t len, char *buf, size_t size) {
  // Copies what fits but returns the whole length: a 100-byte text with a 64-byte buffer copies 64
  // and returns 100, which tells the caller it was cut.
  memcpy(buf, text, len < size ? len : size);
  return long(len);
}

long fs_read(void *, const char *path, char *buf, size_t size) {
  kqor_info_lock();
  long rc;
  kqor_info_node *n = find(path);
  if (n == nullptr) {
    rc = -ENOENT;
  } else if (n->type == KQOR_INFO_DIR) {
    rc = -EISDIR;
  } else if ((n->mode & 0444) == 0) {
    rc = -EACCES;
  } else if (n->type == KQOR_INFO_SHOW || n->type == KQOR_INFO_SEQ) {
    char *text = nullptr;
    uint32_t len = 0;
    rc = kqor_info_render_locked(n, &text, &len);
    if (rc == 0) {
      rc = give(text, len, buf, size);
      kqor_free(text, size_t(len) + 1);
    }
  } else if (n->type == KQOR_INFO_TEXT) {
    size_t cap = size_t(n->size);
    // A text may fill its capacity with no terminator. With a capacity of 8 and 8 characters,
    // strnlen stops at 8, the line end goes to index 8 and 9 of the 10 bytes are given.
    char *v = static_cast<char *>(kqor_malloc(cap + 2));
    if (v == nullptr) {
      rc = -ENOMEM;
    } else {
      memset(v, 0, cap + 2);
      rc = kqor_info_value_get_locked(n, v, cap);
      if (rc == 0) {
        size_t l = strnlen(v, cap);
        v[l] = '\n';
        rc = give(v, l + 1, buf, size);
      }
      kqor_free(v, cap + 2);
    }
  } else {
    // Zeroed first so that a read filling only four bytes leaves no stale upper half.
    uint64_t raw = 0;
    rc = kqor_info_value_get_locked(n, &raw, sizeof raw);
    if (rc == 0) {
      char line[32];
      int l;
      if (n->type == KQOR_INFO_S32)
        l = snprintf(line, sizeof line, "%d\n", int32_t(uint32_t(raw)));
      else if (n->type == KQOR_INFO_U32)
        l = snprintf(line, sizeof line, "%u\n", uint32_t(raw));
      else
        l = snprintf(line, sizeof line, "%" PRIu64 "\n", raw);
      rc = give(line, size_t(l), buf, size);
    }
  }
  kqor_info_unlock();
  return rc;
}

// A written value without its line end; false when it does not parse for
// the node's type.
bool parse_int(const kqor_info_node *n, const char *text, uint64_t *out) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return false;
  char *end = nullptr;
  errno = 0;
  if (n->type == KQOR_INFO_S32) {
    // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. A value of -1 is stored
    // as 0xFFFFFFFF with the upper half zero.
    long long v = strtoll(text, &end, 0);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = uint32_t(int32_t(v));
  } else {
    // strtoull accepts a minus sign and wraps, which would turn "-1" into the largest 64-bit
    // value.
    if (*text == '-') return false;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || (n->type == KQOR_INFO_U32 && v > UINT32_MAX)) return false;
    *out = v;
  }
  while (*end == ' ' || *end == '\t') ++end;
  // Only blanks may follow the number: "12 " passes, "12abc" does not.
  return *end == '\0';
}

long fs_write(void *, const char *path, const char *buf, size_t size) {
  size_t len = size;
  if (len > 0 && buf[len - 1] == '\n') --len;
  char *text = static_cast<char *>(kqor_malloc(len + 1));
  if (text == nullptr) return -ENOMEM;
  memcpy(text, buf, len);
  text[len] = '\0';

  kqor_info_lock();
  long rc;
  kqor_info_node *n = find(path);
  if (n == nullptr) {
    rc = -ENOENT;
  } else if (n->type == KQOR_INFO_DIR) {
    rc = -EISDIR;
  } else if ((n->mode & 0222) == 0 || n->type == KQOR_INFO_SHOW || n->type == KQOR_INFO_SEQ) {
    // Rendered nodes have no stored value to replace, so they refuse writes whatever their mode.
    rc = -EACCES;
  } else if (n->type == KQOR_INFO_TEXT) {
    size_t cap = size_t(n->size);
    if (strlen(text) > cap) {
      rc = -EINVAL;
    } else {
      char *v = static_cast<char *>(kqor_malloc(cap ? cap : 1));
      if (v == nullptr) {
        rc = -ENOMEM;
      } else {
        // The setter gets the full capacity, so the zeros after a shorter text replace the tail of
        // the old one.
        memset(v, 0, cap ? cap : 1);
        memcpy(v, text, strlen(text));
        rc = kqor_info_value_set_locked(n, v, cap);
        // The count includes the stripped line end; otherwise the caller would see a short write.
        if (rc == 0) rc = long(size);
        kqor_free(v, cap ? cap : 1);
      }
    }
  } else {
    uint64_t v = 0;
    if (!parse_int(n, text, &v)) {
      rc = -EINVAL;
    } else {
      rc = kqor_info_value_set_locked(n, &v, sizeof v);
      if (rc == 0) rc = long(size);
    }
  }
  kqor_info_unlock();
  kqor_free(text, len + 1);
  return rc;
}

const kqor_proc_ops info_fs_ops = {fs_stat, fs_list, fs_read, fs_write};

}  // namespace

int kqor_info_fs_register(void) {
  if (g_registered) return 0;
  int rc = kqor_proc_register(KQOR_INFO_ROOT_NAME, &info_fs_ops, nullptr);
  // Set only on success, so a failed registration can be tried again.
  if (rc == 0) g_registered = true;
  return rc;
}

void kqor_info_fs_unregister(void) {
  if (!g_registered) return;
  kqor_proc_unregister(KQOR_INFO_ROOT_NAME);
  g_registered = false;
}
