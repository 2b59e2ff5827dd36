// The in-flight range table of a data log: the logical ranges of writes
// submitted to the log whose completion has not yet recorded them in the
// metadata tree, so readers, the groomer and the defragger can see them.
//
// Contract:
// - qor_inflight_init builds the table for a log of `capacity` sectors:
//   buckets of `span` sectors (4096 buckets of capacity / 4096 sectors,
//   halved until a bucket spans at least 8188 sectors, never fewer than
//   one), plus one list of large ranges. -ENOMEM when the buckets cannot
//   be had. qor_inflight_destroy frees them (nothing on a table never
//   built or already destroyed).
// - A range record lives in the caller's request; it is entered by
//   qor_inflight_insert and taken out by qor_inflight_remove, each once.
//   A table never built (or destroyed) enters nothing and finds nothing; a
//   record not in the table is left alone by qor_inflight_remove.
//   A range of at most 2048 sectors goes to the bucket of its start (the
//   last bucket for starts past the capacity), a longer one to the large
//   list. A record of length 0 is never entered (both calls ignore it).
//   After removal the record's links point at itself.
// - Insert and remove may run in completion context: every list has its
//   own interrupt-safe lock, taken with interrupts saved.
// - qor_inflight_find_overlap(table, lba, len, &offset) answers the length
//   of the in-flight range overlapping [lba, lba + len) with the lowest
//   start (the longest among equal starts), clipped to the query, and its
//   offset from lba (0 when it starts before lba); 0 when none overlaps
//   (offset untouched). Every list that can hold an overlapping range is
//   searched (the large list, and the buckets from the one 2047 sectors
//   before lba to the one of the query's end), each under its own lock, one
//   after the other: the answer is a hint taken at one moment.
// - Submission order (`order`, a reader/writer spin lock): a host write
//   enters its range and submits its append between
//   qor_inflight_submit_enter and qor_inflight_submit_leave (shared: host
//   writes never wait for each other); the groomer checks that a run it
//   copies is neither in flight nor re-recorded and submits the copy
//   under qor_inflight_order_lock (exclusive). So a host write of a sector
//   is either entered before the groomer's check (the groomer sees it in
//   flight, or, once it completed, recorded: a completion records before
//   it removes its range) or submitted after the groomer's copy, and
//   appends reach the log in the order they were submitted, so it is then
//   the later one for a rescan. Holders must not sleep on anything a
//   submission waits for; completions never take the lock. On a table
//   never built both calls do nothing.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

#define QOR_INFLIGHT_MAX_BUCKETS 4096u
#define QOR_INFLIGHT_MIN_SPAN 8188u   // sectors a bucket spans at least
#define QOR_INFLIGHT_SMALL_MAX 2048u  // longer ranges go to the large list

struct qor_inflight_link {
  struct qor_inflight_link *next;
  struct qor_inflight_link *prev;
};

// One in-flight range, embedded in the request that writes it.
struct qor_inflight_range {
  uint64_t start;  // logical sector
  uint64_t length; // sectors
  struct qor_inflight_link link;
};

struct qor_inflight_bucket {
  struct qor_inflight_link head;
  norwyn_spinlock lock; // "qor_inflight"
};

struct qor_inflight {
  uint32_t bucket_count;
  struct qor_inflight_bucket *buckets;
  uint64_t span;
  struct qor_inflight_bucket large;
  uint32_t large_count; // atomic: entries on the large list
  norwyn_rw_spinlock order; // "qor_inflight_order": see the contract
};

int qor_inflight_init(struct qor_inflight *table, uint64_t capacity);
void qor_inflight_destroy(struct qor_inflight *table);
void qor_inflight_range_init(struct qor_inflight_range *range, uint64_t start, uint64_t length);
void qor_inflight_insert(struct qor_inflight *table, struct qor_inflight_range *range);
void qor_inflight_remove(struct qor_inflight *table, struct qor_inflight_range *range);
uint64_t qor_inflight_find_overlap(struct qor_inflight *table, uint64_t lba, uint64_t len, uint64_t *offset);
void qor_inflight_submit_enter(struct qor_inflight *table);
void qor_inflight_submit_leave(struct qor_inflight *table);
void qor_inflight_order_lock(struct qor_inflight *table);
void qor_inflight_order_unlock(struct qor_inflight *table);
// The bucket a range of at most 2048 sectors starting at `start` goes to.
uint32_t qor_inflight_bucket_of(const struct qor_inflight *table, uint64_t start);
