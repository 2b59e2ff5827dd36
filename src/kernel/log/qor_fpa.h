// Page pool of one data log (`qor_fpa`): spare 4096-byte pages for the
// log's metadata blocks and tables.
//
// Normal mode keeps up to 512 spare pages, topped up before a page is handed
// out, so metadata can still be created at a moment the system allocator
// fails. Preallocation mode (the device's memory-preallocation flag) hands
// out pages taken at attach and only then falls back to the system, saying
// so once. Pages leave the pool zero-filled. Every page taken from the
// system adds 4096 bytes to the device's memory counter, every page given
// back subtracts them; pooled pages stay counted. "qor_fpa" may be taken
// while the log's "mblk" lock is held, never the other way round.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_log;
struct qor_memstat;

#define QOR_FPA_MAX_SPARE 512u

struct qor_fpa_page; // a pooled page, linked through its first words

struct qor_fpa {
  void *device;               // owning nand device (memory flag and counter via the log)
  norwyn_spinlock lock;       // "qor_fpa"
  struct qor_fpa_page *head;  // most recently pushed first
  uint64_t count;
  struct qor_log *log;
  uint8_t footprint_reported; // "preallocated memory footprint exceeded" said
  uint8_t initialised;
};

void qor_fpa_init(struct qor_fpa *pool, void *device, struct qor_log *log);
int qor_fpa_get_page(void **out, struct qor_fpa *pool, int may_wait);
int qor_fpa_put_page(struct qor_fpa *pool, void *page);
int qor_fpa_prealloc(struct qor_fpa *pool, uint64_t n, int may_wait);
void qor_fpa_destroy(struct qor_fpa *pool);
uint64_t qor_fpa_free_bytes(const struct qor_fpa *pool);
