// Frozen LEBs and the reads held on them.
//
// A LEB is frozen while an agent moves its data (a groom asked for by the
// pipeline); reads that arrive meanwhile are held on the LEB and resumed
// when it thaws, or all at once with an error when the log gives up (the
// channel went bad).
//
// Contract:
// - qor_log_hold_read holds a read on a frozen LEB (1) or answers 0 when the
//   LEB is not frozen (the caller goes on with the read). The frozen flag
//   is tested and the read queued under the EB's "freeze_data_lock", and
//   thaw clears the flag under the same lock, so a read is either held and
//   resumed, or not held: none is lost.
// - A held read's `resume(read, code)` runs exactly once, outside the lock:
//   code 0 (run the read again) at thaw, the given code at release.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_log;

struct qor_held_read {
  struct qor_held_read *next;
  void (*resume)(struct qor_held_read *read, int code);
};

struct qor_log_hold {
  norwyn_spinlock lock; // "freeze_data_lock"
  struct qor_held_read *head;
  struct qor_held_read *tail;
};

// Per-EB hold lists of a log's range (called by creation and destruction).
int qor_log_hold_init(struct qor_log *log);
void qor_log_hold_destroy(struct qor_log *log);

// -EINVAL for an EB outside the range.
int qor_log_freeze_leb(struct qor_log *log, uint16_t eb);
int qor_leb_thaw(struct qor_log *log, uint16_t eb);
int qor_log_hold_read(struct qor_log *log, uint16_t eb, struct qor_held_read *read);
// Resumes the held reads of every LEB of the range with `code`.
void qor_log_release_frozen(struct qor_log *log, int code);
