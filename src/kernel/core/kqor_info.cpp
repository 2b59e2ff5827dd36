// Information tree: nodes, output handles and the control request.
#include "kernel/core/kqor_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_uaccess.h"

namespace {

// Keeps one tree of named nodes and answers requests on it with text or values. A node is filled
// in first and then linked under kinfo_mutex; the control request takes the same mutex, looks the
// path up and runs the node's callbacks while holding it. Text goes through an output handle that
// counts what it is given even when it stores nothing, so a first pass can measure and a second
// can fill. A ring through the nodes lets the listing walk the whole tree without recursion. The
// mutex is set up with the root and destroyed with it.
norwyn_mutex kinfo_mutex;
// Null means there is no tree and no usable mutex, which is why code that may run without a root
// tests this before locking.
kqor_info_node *kinfo_root;

// The name is stored inside the node, so "version" needs the offset of the name plus 8 bytes.
// Freeing computes the size again from the stored name, which therefore must not change length
// after creation.
size_t node_bytes(const char *name) { return offsetof(kqor_info_node, name) + strlen(name) + 1; }

// The name is a piece of a path and need not end in NUL, so the lengths are compared first: "bus"
// with length 3 does not match a child "bus_id". The caller must already know that dir is a
// directory.
kqor_info_node *child_named(const kqor_info_node *dir, const char *name, size_t len) {
  for (kqor_info_node *c = dir->u.children.first; c != nullptr; c = c->sibling.next) {
    if (strlen(c->name) == len && memcmp(c->name, name, len) == 0) return c;
  }
  return nullptr;
}

// Links a new node under its parent and into the ring just before the
// parent; the root forms a ring of one.
void link_node(kqor_info_node *n, kqor_info_node *parent) {
  n->parent = parent;
  if (parent == nullptr) {
    n->ring.next = n->ring.prev = n;
    return;
  }
  n->sibling.prev = parent->u.children.last;
  n->sibling.next = nullptr;
  if (parent->u.children.last != nullptr)
    parent->u.children.last->sibling.next = n;
  else
    parent->u.children.first = n;
  parent->u.children.last = n;

  // Inserting before the parent keeps children ahead of it and siblings in creation order. With
  // root R and directory A the ring is R, A; adding B and then C under A gives R, B, C, A.
  kqor_info_node *before = parent->ring.prev;
  n->ring.prev = before;
  n->ring.next = parent;
  before->ring.next = n;
  parent->ring.prev = n;
}

// Takes the node out of its parent's list and out of the ring, but leaves its own pointers and its
// children alone. For the root there is no parent list, and in a ring of one the last two writes
// merely store the node into itself.
void unlink_node(kqor_info_node *n) {
  kqor_info_node *parent = n->parent;
  if (parent != nullptr) {
    if (n->sibling.prev != nullptr)
      n->sibling.prev->sibling.next = n->sibling.next;
    else
      parent->u.children.first = n->sibling.next;
    if (n->sibling.next != nullptr)
      n->sibling.next->sibling.prev = n->sibling.prev;
    else
      parent->u.children.last = n->sibling.prev;
  }
  n->ring.prev->ring.next = n->ring.next;
  n->ring.next->ring.prev = n->ring.prev;
}

// The caller must have unlinked n already. Unlinking each child moves children.first forward,
// which is what ends the loop, and the child's parent is still allocated at that point because a
// directory is freed after its children.
void free_subtree(kqor_info_node *n) {
  if (n->type == KQOR_INFO_DIR) {
    while (n->u.children.first != nullptr) {
      kqor_info_node *c = n->u.children.first;
      unlink_node(c);
      free_subtree(c);
    }
  }
  kqor_free(n, node_bytes(n->name));
}

// Creates a node of any kind under the tree mutex (taken here unless the
// node is the root, which first brings the mutex up).
using node_callbacks = decltype(kqor_info_node::u);

int create_node(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                uint64_t size, void *data, const node_callbacks *cb, kqor_info_node **out) {
  // Cleared first, so a caller sees null after any failure.
  if (out != nullptr) *out = nullptr;
  if (name == nullptr) return -EINVAL;
  if (parent == nullptr && type != KQOR_INFO_DIR) return -EINVAL;
  auto *n = static_cast<kqor_info_node *>(kqor_malloc(node_bytes(name)));
  if (n == nullptr) return -ENOMEM;
  memset(n, 0, node_bytes(name));
  strcpy(n->name, name);
  n->type = type;
  n->mode = mode;
  n->size = size;
  n->data = data;
  // Callbacks are in place before the node becomes visible.
  if (cb != nullptr && type != KQOR_INFO_DIR) n->u = *cb;

  if (parent == nullptr) {
    // A second root would orphan the first one's tree.
    if (kinfo_root != nullptr) {
      kqor_free(n, node_bytes(name));
      return -EEXIST;
    }
    // The mutex has to be ready before kinfo_root is set, because others take a non-null root as
    // leave to lock. The test for an existing root runs without the mutex, so creating the root
    // must not overlap with another root creation or a removal.
    norwyn_mutex_init(&kinfo_mutex, "qor_kinfo");
    norwyn_mutex_lock(&kinfo_mutex);
    link_node(n, nullptr);
    kinfo_root = n;
    norwyn_mutex_unlock(&kinfo_mutex);
    if (out != nullptr) *out = n;
    return 0;
  }

  // The duplicate check and the linking share one hold of the mutex, so two callers adding the
  // same name cannot both succeed. Allocation was done before, and the node is freed again after
  // unlocking if it is refused.
  norwyn_mutex_lock(&kinfo_mutex);
  int rc = 0;
  if (parent->type != KQOR_INFO_DIR)
    rc = -EINVAL;
  else if (child_named(parent, name, strlen(name)) != nullptr)
    rc = -EEXIST;
  if (rc == 0) link_node(n, parent);
  norwyn_mutex_unlock(&kinfo_mutex);
  if (rc != 0) {
    kqor_free(n, node_bytes(name));
    return rc;
  }
  if (out != nullptr) *out = n;
  return 0;
}

int version_show(void *data, uint32_t limit, kqor_info_data *h) {
  kqor_info_printf(h, "%s\n", NORWYN_VERSION_TEXT);
  return 0;
}

// Relies on the value types being numbered as one block from S32 to TEXT; a type added inside that
// block counts as a value type here.
bool is_value_type(uint32_t t) { return t >= KQOR_INFO_S32 && t <= KQOR_INFO_TEXT; }
bool is_text_type(uint32_t t) { return t == KQOR_INFO_SHOW || t == KQOR_INFO_SEQ; }

// Runs a text or sequence node into the handle.
int run_output(kqor_info_node *node, kqor_info_data *h) {
  if (node->type == KQOR_INFO_SHOW) return kqor_info_generic_text_handler(node, h);
  int64_t pos = 0;
  int rc = 0;
  // A null iterator, here or from a later step, ends the output without an error, so an empty
  // sequence gives an empty text.
  void *it = kqor_info_seq_init(node, &pos, h);
  while (it != nullptr) {
    rc = kqor_info_seq_show(node, it, h);
    if (rc != 0) break;
    it = kqor_info_seq_next(node, it, &pos);
  }
  // Reached on every way out of the loop, so stop must accept a null iterator after a normal end
  // or an empty start, and the failing element after a show error.
  kqor_info_seq_stop(node, it, h);
  return rc;
}

// First pass: the produced length (capped to what a handle can count).
int measure_output(kqor_info_node *node, uint32_t *len) {
  // With no buffer and size 0 the output functions store nothing and just add to the produced
  // count. The node's callback thus runs once to measure and again to fill, and may give a
  // different length the second time.
  kqor_info_data h = {node, nullptr, 0, 0, 0, 1};
  int rc = run_output(node, &h);
  if (rc != 0) return rc;
  // The limit leaves room for one more byte, since the callers allocate, and one of them also
  // passes on, the length plus 1 for a NUL.
  if (h.produced > UINT32_MAX - 1) return -ENOMEM;
  *len = uint32_t(h.produced);
  return 0;
}

// Both passes into a buffer of exactly the produced length; the bounded
// format ends the text with a NUL in place of its last character.
int render_exact(kqor_info_node *node, char **out, uint32_t *len) {
  uint32_t n = 0;
  int rc = measure_output(node, &n);
  if (rc != 0) return rc;
  char *buf = static_cast<char *>(kqor_malloc(size_t(n) + 1));
  if (buf == nullptr) return -ENOMEM;
  // The length reported stays n even if the second pass produces less; the zero fill defines the
  // rest. For "10\n", n is 3 and the handle holds 3 bytes, so one formatted print leaves "10" and
  // a NUL.
  memset(buf, 0, size_t(n) + 1);
  kqor_info_data h = {node, buf, n, 0, 0, 1};
  rc = run_output(node, &h);
  if (rc != 0) {
    kqor_free(buf, size_t(n) + 1);
    return rc;
  }
  *out = buf;
  *len = n;
  return 0;
}

// Exactly one of the get and set sides is passed, chosen by the command; kqor_info_handle_cmd
// takes its copy direction from which side is non-null.
int value_access(kqor_info_node *node, uint32_t command, void *buf, uint64_t size) {
  kqor_info_value v = {node->type, uint32_t(size), buf};
  if (command == KQOR_INFO_CMD_WRITE)
    return kqor_info_generic_type_handler(node, command, nullptr, &v);
  return kqor_info_generic_type_handler(node, command, &v, nullptr);
}

// Path of a node from the root: ".norwyn.wyc0.bus_id". Answers the length.
size_t node_path(const kqor_info_node *n, char *out) {
  // The chain is gathered from the node upwards and written out in reverse. A null out just
  // measures, and no NUL is written: ".norwyn.wyc0.bus_id" is 7 + 5 + 7 = 19, to which the listing
  // adds 1 for the NUL. At most 64 levels are kept, those nearest the node.
  const kqor_info_node *chain[64];
  size_t depth = 0;
  for (const kqor_info_node *p = n; p != nullptr && depth < 64; p = p->parent) chain[depth++] = p;
  size_t at = 0;
  while (depth > 0) {
    const kqor_info_node *p = chain[--depth];
    size_t l = strlen(p->name);
    if (out != nullptr) {
      out[at] = '.';
      memcpy(out + at + 1, p->name, l);
    }
    at += l + 1;
  }
  return at;
}

// The request's empty path: every non-directory node as ".a.b\0".
int list_all_paths(norwyn_ioctl_info_request_t *rec, void *data) {
  rec->type = KQOR_INFO_TEXT;
  rec->flags = NORWYN_INFO_FLAG_READ;
  uint64_t total = 0;
  if (kinfo_root != nullptr) {
    kqor_info_node *n = kinfo_root;
    do {
      if (n->type != KQOR_INFO_DIR) total += node_path(n, nullptr) + 1;
      n = n->ring.next;
    } while (n != kinfo_root);
  }
  if (total > UINT32_MAX) return -ENOMEM;
  // The caller's size is saved before the field is overwritten with the full length, so a short
  // buffer still learns what it needs: with 60 bytes of paths and a size of 20, 20 bytes are
  // copied and 60 is reported. A size of 0 is a plain query.
  uint32_t want = rec->size;
  rec->size = uint32_t(total);
  if (want == 0) return 0;

  // The buffer never exceeds what the listing can produce, whatever size
  // the caller names.
  uint32_t cap = want < total ? want : uint32_t(total);
  if (cap == 0) return 0;
  char *buf = static_cast<char *>(kqor_malloc(cap));
  if (buf == nullptr) return -ENOMEM;
  char path[NORWYN_INFO_PATH_LEN * 2];
  uint32_t at = 0;
  kqor_info_node *n = kinfo_root;
  do {
    if (n->type != KQOR_INFO_DIR) {
      size_t need = node_path(n, nullptr) + 1;
      char *p = need <= sizeof path ? path : static_cast<char *>(kqor_malloc(need));
      if (p == nullptr) {
        kqor_free(buf, cap);
        return -ENOMEM;
      }
      node_path(n, p);
      p[need - 1] = '\0';
      // The last path may be cut in the middle, without its NUL, when the buffer is short. The
      // mutex is held across both walks, so the lengths match the first count and the loop fills
      // all cap bytes before they are copied out.
      size_t take = need < cap - at ? need : cap - at;
      memcpy(buf + at, p, take);
      at += uint32_t(take);
      if (p != path) kqor_free(p, need);
    }
    n = n->ring.next;
  } while (n != kinfo_root && at < cap);
  int rc = kqor_copy_to_user(data, buf, cap) != 0 ? -EFAULT : 0;
  kqor_free(buf, cap);
  return rc;
}

// Runs with kinfo_mutex held by info_ioctl_proc. An empty path asks for the listing, a size of 0
// asks for a node's type, size and mode, and any other size asks for access to its contents.
int serve_request(norwyn_ioctl_info_request_t *rec, void *data) {
  size_t plen = strnlen(rec->path, NORWYN_INFO_PATH_LEN);
  if (plen == 0) return list_all_paths(rec, data);

  kqor_info_node *node = kqor_info_lookup_locked(rec->path, NORWYN_INFO_PATH_LEN, '.');
  if (node == nullptr) {
    // The path field may be full and have no NUL, so the print is bounded by the measured length.
    kqor_info("Cannot find node %.*s.\n", int(plen), rec->path);
    return -ENOENT;
  }
  const bool access = rec->size != 0;
  if (access) {
    if (rec->type == 0 || rec->flags == 0) return -EINVAL;
    if ((rec->flags & node->mode) == 0) return -EACCES;
    if (rec->type != node->type) return -EINVAL;
  }

  if (is_text_type(node->type)) {
    if (!access) {
      // Text nodes are created with size 0, so their length is found by running the callback in
      // counting mode.
      uint32_t n = 0;
      int rc = measure_output(node, &n);
      if (rc != 0) return rc;
      rec->size = n;
      rec->type = node->type;
      rec->flags = node->mode;
      return 0;
    }
    char *buf = nullptr;
    uint32_t n = 0;
    int rc = render_exact(node, &buf, &n);
    if (rc != 0) return rc;
    // A shorter buffer gets the beginning of the text, and size then tells how much was copied. On
    // a failed copy the caller's size is left as it was.
    uint32_t take = n < rec->size ? n : rec->size;
    if (take != 0 && kqor_copy_to_user(data, buf, take) != 0) rc = -EFAULT;
    kqor_free(buf, size_t(n) + 1);
    if (rc == 0) rec->size = take;
    return rc;
  }

  if (!access) {
    rec->size = uint32_t(node->size);
    rec->type = node->type;
    rec->flags = node->mode;
    return 0;
  }

  const bool wr = (rec->flags & NORWYN_INFO_FLAG_WRITE) != 0;
  const bool rd = (rec->flags & NORWYN_INFO_FLAG_READ) != 0;
  // A directory has size 0, so a write gets the same answer as a write too large for any other
  // node.
  if (node->type == KQOR_INFO_DIR) return wr ? -ENOMEM : -EIO;
  if (!is_value_type(node->type)) return -EIO;

  // The write comes first, so a request with both flags reads back the value after its own write.
  // For such a request only a size equal to the node's meets both size checks.
  if (wr) {
    if (rec->size > node->size) return -ENOMEM;
    if (node->type == KQOR_INFO_TEXT) {
      char *buf = static_cast<char *>(kqor_malloc(node->size ? node->size : 1));
      if (buf == nullptr) return -ENOMEM;
      // The whole field is handed on, not just the bytes received, so the zeros replace the tail
      // of an older, longer text: 5 bytes written to a 16-byte node are followed by 11 zeros.
      memset(buf, 0, node->size);
      int rc = 0;
      if (kqor_copy_from_user(buf, data, rec->size) != 0) rc = -EFAULT;
      if (rc == 0) rc = value_access(node, KQOR_INFO_CMD_WRITE, buf, node->size);
      kqor_free(buf, node->size ? node->size : 1);
      if (rc != 0) return rc;
    } else {
      // Value nodes other than text are 4 or 8 bytes, so node->size never reaches past this 8-byte
      // local.
      uint64_t v = rec->value;
      int rc = value_access(node, KQOR_INFO_CMD_WRITE, &v, node->size);
      if (rc != 0) return rc;
    }
  }
  if (rd) {
    if (rec->size < node->size) return -ENOMEM;
    if (node->type == KQOR_INFO_TEXT) {
      // A text node may have size 0; one byte is then allocated, and the free must repeat the same
      // expression to give the same size.
      char *buf = static_cast<char *>(kqor_malloc(node->size ? node->size : 1));
      if (buf == nullptr) return -ENOMEM;
      memset(buf, 0, node->size);
      int rc = value_access(node, KQOR_INFO_CMD_READ, buf, node->size);
      if (rc == 0 && node->size != 0 && kqor_copy_to_user(data, buf, node->size) != 0)
        rc = -EFAULT;
      kqor_free(buf, node->size ? node->size : 1);
      if (rc != 0) return rc;
    } else {
      // A 4-byte node fills just part of v, so the rest must start as zero. On a little-endian
      // machine a plain S32 variable holding -1 comes back as 0xFFFFFFFF, not sign-extended to 64
      // bits.
      uint64_t v = 0;
      int rc = value_access(node, KQOR_INFO_CMD_READ, &v, node->size);
      if (rc != 0) return rc;
      rec->value = v;
    }
  }
  return 0;
}

}  // namespace

// ---- creation and removal ----

int kqor_info_create_dir(kqor_info_node *parent, const char *name, kqor_info_node **out) {
  // Directories carry owner write so that a write to one reaches its answer.
  return create_node(parent, name, KQOR_INFO_DIR, 0755, 0, nullptr, nullptr, out);
}

int kqor_info_create_text_node(kqor_info_node *parent, const char *name, uint32_t mode,
                               kqor_info_show_fn show, void *data, kqor_info_node **out) {
  if (parent == nullptr) return -EINVAL;
  node_callbacks cb{};
  cb.show = show;
  return create_node(parent, name, KQOR_INFO_SHOW, mode, 0, data, &cb, out);
}

int kqor_info_create_text(kqor_info_node *parent, const char *name, uint32_t mode,
                          kqor_info_show_fn show, void *data) {
  return kqor_info_create_text_node(parent, name, mode, show, data, nullptr);
}

// The ops pointer is stored as it is, so the table must stay valid until the node is removed.
int kqor_info_create_seqf(kqor_info_node *parent, const char *name, uint32_t mode,
                          const kqor_info_seq_ops *ops, void *data) {
  if (parent == nullptr) return -EINVAL;
  node_callbacks cb{};
  cb.seq = ops;
  return create_node(parent, name, KQOR_INFO_SEQ, mode, 0, data, &cb, nullptr);
}

// The size argument counts for text alone: U64 takes 8 bytes and the other value types 4, whatever
// is passed. The variable behind data must be at least that large.
static int create_value(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                        kqor_info_handler_fn handler, void *data, uint64_t size,
                        kqor_info_node **out) {
  if (parent == nullptr || !is_value_type(type)) return -EINVAL;
  uint64_t sz = type == KQOR_INFO_U64 ? 8 : type == KQOR_INFO_TEXT ? size : 4;
  node_callbacks cb{};
  cb.handler = handler;
  return create_node(parent, name, type, mode, sz, data, &cb, out);
}

int kqor_info_create_proc(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                          kqor_info_handler_fn handler, void *data, uint64_t size) {
  return create_value(parent, name, type, mode, handler, data, size, nullptr);
}

// Without a handler, reads and writes copy straight from and to data, which must therefore outlive
// the node.
int kqor_info_create_var(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                         void *data, uint64_t size) {
  return create_value(parent, name, type, mode, nullptr, data, size, nullptr);
}

int kqor_info_create_var_node(kqor_info_node *parent, const char *name, uint32_t type,
                              uint32_t mode, void *data, uint64_t size, kqor_info_node **out) {
  return create_value(parent, name, type, mode, nullptr, data, size, out);
}

int kqor_info_create_root(void) {
  kqor_info_node *root = nullptr;
  int rc = kqor_info_create_dir(nullptr, KQOR_INFO_ROOT_NAME, &root);
  if (rc != 0) {
    kqor_err("failed to create kinfo root (%s).\n", KQOR_INFO_ROOT_NAME);
    return rc;
  }
  return kqor_info_create_text(root, "version", 0444, version_show, nullptr);
}

// Frees the node with everything below it and clears just the caller's reference, so other saved
// pointers into that subtree are dead afterwards.
void kqor_info_remove_node(kqor_info_node **ref) {
  if (ref == nullptr || *ref == nullptr) return;
  kqor_info_node *n = *ref;
  if (kinfo_root == nullptr) return;
  norwyn_mutex_lock(&kinfo_mutex);
  // Noted before the node is freed, because it is needed again after the unlock. The mutex can be
  // destroyed only once it is released, so nobody else may be using or waiting for the tree when
  // the root is removed.
  bool is_root = n == kinfo_root;
  unlink_node(n);
  free_subtree(n);
  if (is_root) kinfo_root = nullptr;
  norwyn_mutex_unlock(&kinfo_mutex);
  if (is_root) norwyn_mutex_destroy(&kinfo_mutex);
  *ref = nullptr;
}

kqor_info_node *kqor_info_get_root(void) { return kinfo_root; }

// ---- output ----

int kqor_info_vprintf(kqor_info_data *h, const char *format, va_list ap) {
  // Without a buffer the room is 0 and vsnprintf only counts.
  uint32_t room = h->buffer != nullptr ? h->size - h->used : 0;
  char *at = h->buffer != nullptr ? h->buffer + h->used : nullptr;
  int len = vsnprintf(at, room, format, ap);
  if (len < 0) return 0;
  h->produced += uint64_t(len);
  // A length equal to the room does not fit, because vsnprintf needs a byte for the NUL: 8
  // characters into 8 bytes store 7 and a NUL. The handle is then marked full, so later prints
  // store nothing but still add to produced.
  if (uint64_t(len) < room)
    h->used += uint32_t(len);
  else
    h->used = h->size;
  return len;
}

int kqor_info_printf(kqor_info_data *h, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int len = kqor_info_vprintf(h, format, ap);
  va_end(ap);
  return len;
}

// Copies raw bytes and adds no NUL, so unlike a formatted print it can use the last byte of the
// buffer. With room for 3 and a count of 5 it stores 3 and returns 3, while produced grows by 5.
uint32_t kqor_info_write(kqor_info_data *h, const void *bytes, uint32_t count) {
  uint32_t room = h->buffer != nullptr ? h->size - h->used : 0;
  uint32_t take = count < room ? count : room;
  if (take != 0) memcpy(h->buffer + h->used, bytes, take);
  h->used += take;
  h->produced += count;
  return take;
}

int kqor_info_alloc_data_handle(kqor_info_node *node, char *buffer, uint32_t size,
                                kqor_info_data **out) {
  auto *h = static_cast<kqor_info_data *>(kqor_malloc(sizeof(kqor_info_data)));
  if (h == nullptr) {
    *out = nullptr;
    return -ENOMEM;
  }
  *h = {node, buffer, buffer != nullptr ? size : 0, 0, 0, 1};
  *out = h;
  return 0;
}

// Frees the handle alone; the buffer stays with whoever supplied it.
void kqor_info_free_data_handle(kqor_info_data *h) {
  if (h != nullptr) kqor_free(h, sizeof *h);
}

kqor_info_node *kqor_info_data_node(const kqor_info_data *h) { return h->node; }
uint32_t kqor_info_data_size_valid(const kqor_info_data *h) { return h->used; }
uint64_t kqor_info_data_size_written(const kqor_info_data *h) { return h->produced; }
uint32_t kqor_info_data_get_eof(const kqor_info_data *h) { return h->eof; }
uint32_t kqor_info_data_size(const kqor_info_data *h) { return h->size; }
uint32_t kqor_info_data_free_space(const kqor_info_data *h) { return h->size - h->used; }
// A handle without a buffer has size 0, so it reports overflow as soon as anything has been
// counted.
int kqor_info_data_overflowed(const kqor_info_data *h) { return h->produced > h->size; }
void kqor_info_data_set_written(kqor_info_data *h, uint64_t produced) { h->produced = produced; }
void kqor_info_data_set_eof(kqor_info_data *h, uint32_t eof) { h->eof = eof; }

// ---- node accessors ----

uint32_t kqor_info_node_get_type(const kqor_info_node *n) { return n->type; }
uint64_t kqor_info_node_get_size(const kqor_info_node *n) { return n->size; }
uint32_t kqor_info_node_get_mode(const kqor_info_node *n) { return n->mode; }
const char *kqor_info_node_get_name(const kqor_info_node *n) { return n->name; }
void *kqor_info_node_get_data(const kqor_info_node *n) { return n->data; }
uintptr_t kqor_info_node_get_os_private(const kqor_info_node *n) { return n->os_private; }
// The value is just kept; removing the node does not release anything it may refer to.
void kqor_info_node_set_os_private(kqor_info_node *n, uintptr_t v) { n->os_private = v; }

// ---- dispatch ----

int kqor_info_generic_text_handler(kqor_info_node *node, kqor_info_data *h) {
  if (node->type != KQOR_INFO_SHOW || node->u.show == nullptr) return -EIO;
  return node->u.show(node->data, 256, h);
}

// A handler replaces the plain copy completely, and receives the node's data pointer to work with.
int kqor_info_generic_type_handler(kqor_info_node *node, uint32_t command, kqor_info_value *get,
                                   kqor_info_value *set) {
  if (!is_value_type(node->type)) return -EIO;
  if (node->u.handler != nullptr) return node->u.handler(node->data, command, get, set);
  return kqor_info_handle_cmd(command, get, set, node->data);
}

int kqor_info_handle_cmd(uint32_t command, kqor_info_value *get, kqor_info_value *set,
                         void *data) {
  // Null data succeeds without touching the buffers, so a read through the control request returns
  // the zeros it prepared.
  if (data == nullptr) return 0;
  // The command is not looked at; the non-null sides decide. If both are given, get receives the
  // old value before set replaces it. The counts are not compared with the size of data, so
  // callers must pass the node's own size, as value_access does.
  if (get != nullptr && get->buffer != nullptr) memcpy(get->buffer, data, get->count);
  if (set != nullptr && set->buffer != nullptr) memcpy(data, set->buffer, set->count);
  return 0;
}

void *kqor_info_seq_init(kqor_info_node *node, int64_t *position, kqor_info_data *h) {
  if (node->u.seq == nullptr || node->u.seq->start == nullptr) return nullptr;
  return node->u.seq->start(node->data, position, h);
}

// A missing next ends the sequence after its first element.
void *kqor_info_seq_next(kqor_info_node *node, void *it, int64_t *position) {
  if (node->u.seq == nullptr || node->u.seq->next == nullptr) return nullptr;
  return node->u.seq->next(node->data, it, position);
}

void kqor_info_seq_stop(kqor_info_node *node, void *it, kqor_info_data *h) {
  if (node->u.seq != nullptr && node->u.seq->stop != nullptr) node->u.seq->stop(node->data, it, h);
}

// Show is the one sequence callback whose absence is an error, and it is noticed only once start
// has returned an element.
int kqor_info_seq_show(kqor_info_node *node, void *it, kqor_info_data *h) {
  if (node->u.seq == nullptr || node->u.seq->show == nullptr) return -EIO;
  return node->u.seq->show(node->data, it, h);
}

// ---- the control request ----

int info_ioctl_proc(norwyn_ioctl_info_request_t *rec, void *data) {
  // Without a root the mutex cannot be taken, so this is answered before locking: an empty path
  // gets an empty listing and any other path is not found.
  if (kinfo_root == nullptr) {
    if (strnlen(rec->path, NORWYN_INFO_PATH_LEN) == 0) {
      rec->type = KQOR_INFO_TEXT;
      rec->flags = NORWYN_INFO_FLAG_READ;
      rec->size = 0;
      return 0;
    }
    return -ENOENT;
  }
  norwyn_mutex_lock(&kinfo_mutex);
  // Callbacks run inside this hold, so they must not create or remove nodes, which take the same
  // mutex.
  int rc = serve_request(rec, data);
  norwyn_mutex_unlock(&kinfo_mutex);
  return rc;
}

// ---- access for the platform's file view ----

void kqor_info_lock(void) { norwyn_mutex_lock(&kinfo_mutex); }
void kqor_info_unlock(void) { norwyn_mutex_unlock(&kinfo_mutex); }

// The caller holds the mutex, and the result is good only while it does. Runs of separators count
// as one and trailing ones are ignored: with '.' and a root named "norwyn", ".norwyn..wyc0"
// matches the root first and then its child "wyc0".
kqor_info_node *kqor_info_lookup_locked(const char *path, size_t len, char sep) {
  if (kinfo_root == nullptr) return nullptr;
  size_t n = strnlen(path, len);
  size_t i = 0;
  kqor_info_node *at = nullptr;
  while (i < n) {
    while (i < n && path[i] == sep) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && path[i] != sep) ++i;
    const char *name = path + start;
    size_t nl = i - start;
    if (at == nullptr) {
      if (strlen(kinfo_root->name) != nl || memcmp(kinfo_root->name, name, nl) != 0) return nullptr;
      at = kinfo_root;
    } else {
      // Only directories have a child list to search, so a path that goes on below any other node
      // finds nothing.
      if (at->type != KQOR_INFO_DIR) return nullptr;
      at = child_named(at, name, nl);
      if (at == nullptr) return nullptr;
    }
  }
  // A path of separators alone names the root.
  return at != nullptr ? at : kinfo_root;
}

kqor_info_node *kqor_info_first_child(const kqor_info_node *dir) {
  return dir->type == KQOR_INFO_DIR ? dir->u.children.first : nullptr;
}

kqor_info_node *kqor_info_next_sibling(const kqor_info_node *node) { return node->sibling.next; }

int kqor_info_render_locked(kqor_info_node *node, char **out, uint32_t *len) {
  if (!is_text_type(node->type)) return -EIO;
  // One pass into a buffer with room for the whole text and its NUL keeps
  // the final line end.
  uint32_t n = 0;
  int rc = measure_output(node, &n);
  if (rc != 0) return rc;
  char *buf = static_cast<char *>(kqor_malloc(size_t(n) + 1));
  if (buf == nullptr) return -ENOMEM;
  // The extra byte takes the NUL, so "10\n" with n = 3 gets a size of 4 and keeps its line end.
  kqor_info_data h = {node, buf, n + 1, 0, 0, 1};
  rc = run_output(node, &h);
  if (rc != 0) {
    kqor_free(buf, size_t(n) + 1);
    return rc;
  }
  // If the second pass produced more than the first, used can reach n + 1; the clamp keeps the NUL
  // inside the buffer. The buffer passes to the caller.
  buf[h.used < n ? h.used : n] = '\0';
  *out = buf;
  *len = h.used < n ? h.used : n;
  return 0;
}

// The size is that of the caller's buffer and may be larger than the value; exactly node->size
// bytes are asked for.
int kqor_info_value_get_locked(kqor_info_node *node, void *out, uint64_t size) {
  if (!is_value_type(node->type) || size < node->size) return -EIO;
  return value_access(node, KQOR_INFO_CMD_READ, out, node->size);
}

// A short input is refused rather than padded, unlike text written through the control request.
// The cast is needed because get and set share one value type with a writable buffer; the plain
// copy just reads from it.
int kqor_info_value_set_locked(kqor_info_node *node, const void *in, uint64_t size) {
  if (!is_value_type(node->type) || size < node->size) return -EIO;
  return value_access(node, KQOR_INFO_CMD_WRITE, const_cast<void *>(in), node->size);
}
