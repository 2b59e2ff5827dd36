// Information tree: the driver's named nodes under the root "norwyn".
//
// Nodes are directories (type 1), 32-bit signed and unsigned integers
// (2, 3), 64-bit integers (4), fixed-capacity texts (5), texts produced by
// a show callback (6) and texts produced by an iterator (7). Value nodes
// read and write a variable directly or through a handler. The tree owns
// its nodes; creators keep the reference they were given and hand it back
// to kqor_info_remove_node, which removes a directory with its subtree.
//
// One mutex, "qor_kinfo", guards the whole tree: creation, removal, lookups
// and every request. Show callbacks, iterators and handlers run with it
// held: they may sleep but must not create or remove nodes or issue another
// request.
//
// The control protocol reaches the tree through info_ioctl_proc (a
// 280-byte request followed by the caller's data buffer); the /proc view of
// the module host reaches it through the *_locked accessors below.
//
// Errors: -2 no such node, -5 wrong kind of node, -12 sizes that do not fit
// or no memory, -13 access not allowed by the node's mode, -14 a failed copy
// from the caller, -17 duplicate name, -22 bad request or missing parent.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "abi/control/control.h"

#define KQOR_INFO_ROOT_NAME "norwyn"

enum {
  KQOR_INFO_DIR = 1,
  KQOR_INFO_S32 = 2,
  KQOR_INFO_U32 = 3,
  KQOR_INFO_U64 = 4,
  KQOR_INFO_TEXT = 5,
  KQOR_INFO_SHOW = 6,
  KQOR_INFO_SEQ = 7,
};

// Value handler commands.
#define KQOR_INFO_CMD_WRITE 128u
#define KQOR_INFO_CMD_READ 256u

struct kqor_info_node;
struct kqor_info_data;

// Descriptor handed to value handlers: the node's type, a byte count and
// the buffer to fill (get) or to take the value from (set).
struct kqor_info_value {
  uint32_t type;
  uint32_t count;
  void *buffer;
};

// show(data, 256, handle): writes the text with kqor_info_printf.
typedef int (*kqor_info_show_fn)(void *data, uint32_t limit, kqor_info_data *handle);
// handler(data, command, get, set): get or set may be NULL.
typedef int (*kqor_info_handler_fn)(void *data, uint32_t command, kqor_info_value *get,
                                    kqor_info_value *set);

struct kqor_info_seq_ops {
  void *(*start)(void *data, int64_t *position, kqor_info_data *handle);
  void *(*next)(void *data, void *iterator, int64_t *position);
  void (*stop)(void *data, void *iterator, kqor_info_data *handle);
  int (*show)(void *data, void *iterator, kqor_info_data *handle);
};

struct kqor_info_link {
  kqor_info_node *next;
  kqor_info_node *prev;
};

struct kqor_info_node {
  kqor_info_node *parent;  // NULL for the root
  void *data;              // owner data, passed to every callback
  uint32_t type;
  uint64_t size;
  uint32_t mode;           // 0400 owner read, 0200 owner write, ...
  uintptr_t os_private;    // the platform layer's word
  kqor_info_link sibling;  // among the parent's children
  kqor_info_link ring;     // ring of all nodes
  union {
    struct {
      kqor_info_node *first;
      kqor_info_node *last;
    } children;                     // directory
    kqor_info_show_fn show;         // text
    const kqor_info_seq_ops *seq;   // sequence
    kqor_info_handler_fn handler;   // value; may be NULL
  } u;
  char name[1];  // stored inline, any length
};

// Output handle of one rendering.
struct kqor_info_data {
  kqor_info_node *node;
  char *buffer;       // NULL: count only
  uint32_t size;
  uint32_t used;
  uint64_t produced;  // what the whole output needs; may exceed size
  uint32_t eof;
};

// ---- creation and removal ----
int kqor_info_create_dir(kqor_info_node *parent, const char *name, kqor_info_node **out);
int kqor_info_create_text(kqor_info_node *parent, const char *name, uint32_t mode,
                          kqor_info_show_fn show, void *data);
int kqor_info_create_seqf(kqor_info_node *parent, const char *name, uint32_t mode,
                          const kqor_info_seq_ops *ops, void *data);
int kqor_info_create_proc(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                          kqor_info_handler_fn handler, void *data, uint64_t size);
int kqor_info_create_var(kqor_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                         void *data, uint64_t size);
// Same as the creators above, also handing back the new node.
int kqor_info_create_text_node(kqor_info_node *parent, const char *name, uint32_t mode,
                               kqor_info_show_fn show, void *data, kqor_info_node **out);
int kqor_info_create_var_node(kqor_info_node *parent, const char *name, uint32_t type,
                              uint32_t mode, void *data, uint64_t size, kqor_info_node **out);
int kqor_info_create_root(void);
void kqor_info_remove_node(kqor_info_node **node);

// The root directory, or NULL.
kqor_info_node *kqor_info_get_root(void);

// ---- output ----
int kqor_info_printf(kqor_info_data *handle, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int kqor_info_vprintf(kqor_info_data *handle, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
uint32_t kqor_info_write(kqor_info_data *handle, const void *bytes, uint32_t count);
int kqor_info_alloc_data_handle(kqor_info_node *node, char *buffer, uint32_t size,
                                kqor_info_data **out);
void kqor_info_free_data_handle(kqor_info_data *handle);
kqor_info_node *kqor_info_data_node(const kqor_info_data *h);
uint32_t kqor_info_data_size_valid(const kqor_info_data *h);
uint64_t kqor_info_data_size_written(const kqor_info_data *h);
uint32_t kqor_info_data_get_eof(const kqor_info_data *h);
uint32_t kqor_info_data_size(const kqor_info_data *h);
uint32_t kqor_info_data_free_space(const kqor_info_data *h);
int kqor_info_data_overflowed(const kqor_info_data *h);
void kqor_info_data_set_written(kqor_info_data *h, uint64_t produced);
void kqor_info_data_set_eof(kqor_info_data *h, uint32_t eof);

// ---- node accessors ----
uint32_t kqor_info_node_get_type(const kqor_info_node *n);
uint64_t kqor_info_node_get_size(const kqor_info_node *n);
uint32_t kqor_info_node_get_mode(const kqor_info_node *n);
const char *kqor_info_node_get_name(const kqor_info_node *n);
void *kqor_info_node_get_data(const kqor_info_node *n);
uintptr_t kqor_info_node_get_os_private(const kqor_info_node *n);
void kqor_info_node_set_os_private(kqor_info_node *n, uintptr_t value);

// ---- dispatch ----
int kqor_info_generic_text_handler(kqor_info_node *node, kqor_info_data *handle);
int kqor_info_generic_type_handler(kqor_info_node *node, uint32_t command, kqor_info_value *get,
                                   kqor_info_value *set);
int kqor_info_handle_cmd(uint32_t command, kqor_info_value *get, kqor_info_value *set, void *data);
void *kqor_info_seq_init(kqor_info_node *node, int64_t *position, kqor_info_data *handle);
void *kqor_info_seq_next(kqor_info_node *node, void *iterator, int64_t *position);
void kqor_info_seq_stop(kqor_info_node *node, void *iterator, kqor_info_data *handle);
int kqor_info_seq_show(kqor_info_node *node, void *iterator, kqor_info_data *handle);

// ---- the control request ----
// record: the 280-byte request (already copied in); data: the caller's
// address just behind it.
int info_ioctl_proc(norwyn_ioctl_info_request_t *record, void *data);

// ---- access for the platform's file view (the caller holds the lock) ----
void kqor_info_lock(void);
void kqor_info_unlock(void);
// Node by path of names separated by `sep` (empty names skipped; the first
// must be the root's), or NULL. `len` bounds how much of path is read.
kqor_info_node *kqor_info_lookup_locked(const char *path, size_t len, char sep);
kqor_info_node *kqor_info_first_child(const kqor_info_node *dir);
kqor_info_node *kqor_info_next_sibling(const kqor_info_node *node);
// Renders a text or sequence node (both passes) into a buffer from
// kqor_malloc that the caller frees with kqor_free(*out, *len + 1); the
// text keeps its final line end. 0, -5 or -12.
int kqor_info_render_locked(kqor_info_node *node, char **out, uint32_t *len);
// Reads or writes a value node (types 2 to 5) as its raw bytes of the
// node's size. 0, -5 or the handler's error.
int kqor_info_value_get_locked(kqor_info_node *node, void *out, uint64_t size);
int kqor_info_value_set_locked(kqor_info_node *node, const void *in, uint64_t size);
