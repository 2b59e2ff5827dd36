// Recording a completed write: the range of a write that landed on the
// media is mapped in the metadata tree to its log address, the storage
// unit's usage follows, its units become valid, and on cache-formatted
// logs its packets get their cache state.
//
// Contract:
// - qor_txn_complete_write_request(target, txn, eb, byte_offset): the
//   write's data starts at `byte_offset` of EB `eb`; its first unit is
//   (byte_offset - opener area) / unit size, its log address 16 + EB x
//   stride + unit. In order:
//   1. the range is inserted into the tree (bracketed by the block disk's
//      lock-pending hook when offered); the pieces it replaces are
//      released to the log by the tree's release callback. Failure: the
//      message, the log fails (reason 7) unless it failed already, the
//      error is returned;
//   2. the change in mapped sectors goes to the storage unit's usage
//      (nothing for a change of 0; -ENXIO, no storage units, is no error);
//      another error is printed and returned, the log does not fail;
//   3. the units are marked valid; failure fails the log (reason 7) and is
//      returned;
//   4. in cache format the packets' cache state is recorded for the write
//      kind (a failure fails the log, reason 7, and is returned after step
//      5), and for write kind 0 the caching product's write hook is told.
//   Whatever the result, the write's range leaves the in-flight table
//   (after the tree holds the new mapping), so readers never lose sight
//   of it in between.
// - A byte offset inside the opener area, or a write of 0 units: -EINVAL,
//   nothing recorded (the range still leaves the in-flight table).
#pragma once

#include <cstdint>

struct qor_mdtree;
struct qor_write_txn;

struct qor_write_target {
  struct qor_mdtree *md;
  // Usage of the storage unit holding `lba` changes by `delta` sectors:
  // 0, -ENXIO without storage units, or an error.
  int (*vsu_account)(void *ctx, uint64_t lba, int64_t delta);
  // The block disk's lock-pending bracket around the tree insert (optional).
  void (*lock_pending)(void *ctx, int pending);
  // The caching product's write hook (optional).
  void (*cache_written)(void *ctx, void *cache_ctx, uint64_t lba, uint64_t units);
  void *ctx;
};

// Enters the write's range into its log's in-flight table (at submission).
void qor_txn_inflight_enter(struct qor_write_txn *txn);
int qor_txn_complete_write_request(const struct qor_write_target *target, struct qor_write_txn *txn, uint16_t eb,
                                   uint32_t byte_offset);
