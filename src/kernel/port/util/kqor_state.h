// State objects and the driver's state enumerations with their name tables.
//
// A qor_state is a 32-bit value (a state number, or a counter that waiters
// watch) with a condition variable and a spin lock taken with interrupts
// saved, so a state may change from interrupt context; waits happen only in
// thread context. Every change wakes every waiter, which re-checks.
//
// Changes: qor_state_transition() applies the first row of a transition
// table whose from-mask holds the current value (bit value % 32); a move
// (qor_transition_state) changes to a target only from a listed set of
// values, or, with an empty list, from any other value. Waits sleep until
// the value is one of a list and return with the lock still held.
//
// State numbers start at 1; each enumeration's name table has "INVALID" at
// entry 0 and names each state by its identifier. A name lookup of a value
// outside its table answers "INVALID" and reads nothing beyond the table.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct qor_state {
  int32_t value;
  norwyn_condvar cv;
  norwyn_spinlock lock;
};

// One row of a transition table (8 bytes).
struct qor_state_transition_row {
  uint32_t from_mask;  // bit n: applies when the value is n (modulo 32)
  uint16_t target;     // QOR_STATE_KEEP keeps the current value
  uint16_t result;     // signed result; QOR_STATE_TABLE_END ends the table
};
static_assert(sizeof(qor_state_transition_row) == 8, "transition row is 8 bytes");
static_assert(__builtin_offsetof(qor_state_transition_row, target) == 4, "target at 4");
static_assert(__builtin_offsetof(qor_state_transition_row, result) == 6, "result at 6");

#define QOR_STATE_KEEP 0xFFFFU
#define QOR_STATE_TABLE_END 0xFFFFU
#define QOR_STATE_BIT(s) (1U << ((s) % 32))

// Sets up the lock and condition variable under `name` and stores `initial`.
void qor_state_init(qor_state *state, const char *name, int32_t initial);
void qor_state_destroy(qor_state *state);
// Unlocked snapshot of the value.
int32_t qor_state_value(const qor_state *state);

// Table-driven change; answers the row's result (-1 when no row applies),
// or callback(result, argument), called with the lock held, when given.
int qor_state_transition(qor_state *state, const qor_state_transition_row *table, int (*callback)(int result, void *arg),
                         void *argument);

// Moves to `target`: with n > 0 only from one of the n listed values, with
// n = 0 only from a different value. 1 when done (or a listed value already
// equalled the target), 0 when refused.
int qor_transition_state(qor_state *state, int32_t target, int n, ...);
// The same with an argument list of n ints; stores the value found first
// in *old when old is not NULL.
int qor_transition_state_va(qor_state *state, int32_t *old, int32_t target, int n, va_list ap);

// 1 when the value is one of the n listed (under the lock); 0 for n = 0.
int qor_state_in_one_of(qor_state *state, int n, ...);
// The same without the lock (a snapshot).
int __qor_state_in_one_of(qor_state *state, int n, va_list ap);
// 1 when the value equals none of the n listed (without the lock); 1 for n = 0.
int qor_state_not_in_one_of(qor_state *state, int n, ...);

// Sleeps until the value is one of the n listed; returns 1 with the state's
// lock held (interrupts saved): release it with norwyn_spin_unlock_irqrestore.
// `text` names the awaited states for diagnostics.
int __qor_wait_on_states(qor_state *state, int n, const char *text, ...);
// The waiting form that passes the listed names as the text.
#define qor_wait_on_states(state, n, ...) __qor_wait_on_states((state), (n), #__VA_ARGS__, __VA_ARGS__)

// Counter use: add or take one under the lock and wake every waiter.
void qor_state_up(qor_state *state);
void qor_state_down(qor_state *state);

// ---- state enumerations ----
#define QOR_DEV_STATES(X)                 \
  X(QOR_DEV_STARTING)                     \
  X(QOR_DEV_ATTACHING)                    \
  X(QOR_DEV_RUNNING)                      \
  X(QOR_DEV_QUIESCING_BDEV)               \
  X(QOR_DEV_QUIESCING_DATA_CHANNEL)       \
  X(QOR_DEV_CHECKPOINTING_METADATA)       \
  X(QOR_DEV_QUIESCING_METADATA_CHANNEL)   \
  X(QOR_DEV_STOPPED)                      \
  X(QOR_DEV_UNRECOVERABLE_ERROR)

#define QOR_CLIENT_STATES(X)     \
  X(QOR_CLIENT_DETACHED)         \
  X(QOR_CLIENT_ATTACHING)        \
  X(QOR_CLIENT_ABORT_ATTACH)     \
  X(QOR_CLIENT_SCANNING_METADATA) \
  X(QOR_CLIENT_SCANNING_DATA)    \
  X(QOR_CLIENT_ATTACHED)         \
  X(QOR_CLIENT_DETACHING)        \
  X(QOR_CLIENT_STOPPING)         \
  X(QOR_CLIENT_STOPPED)          \
  X(QOR_CLIENT_FAILED)

#define NORWYN_CHANNEL_STATES(X)  \
  X(NORWYN_CHANNEL_INITIALIZING)  \
  X(NORWYN_CHANNEL_MINIMAL_MODE)  \
  X(NORWYN_CHANNEL_RUNNING)       \
  X(NORWYN_CHANNEL_BAD)

#define QOR_LOG_STATES(X)       \
  X(QOR_LOG_SETUP)              \
  X(QOR_LOG_READING_EBS)        \
  X(QOR_LOG_LINKING_EBS)        \
  X(QOR_LOG_SCANNING)           \
  X(QOR_LOG_RUNNING)            \
  X(QOR_LOG_COMPACTING)         \
  X(QOR_LOG_AGENTS_QUIESCING)   \
  X(QOR_LOG_AGENTS_STOPPED)     \
  X(QOR_LOG_STOPPED)            \
  X(QOR_LOG_UNRECOVERABLE_ERROR)

#define QOR_LEB_FUNC_STATES(X) \
  X(QOR_LEB_FUNC_UNKNOWN)      \
  X(QOR_LEB_FUNC_ERASED)       \
  X(QOR_LEB_FUNC_WRITING)      \
  X(QOR_LEB_FUNC_CLOSED)       \
  X(QOR_LEB_FUNC_CORRUPT)      \
  X(QOR_LEB_FUNC_RETIRED)      \
  X(QOR_LEB_FUNC_USELESS)

#define QOR_LEB_PROC_STATES(X)          \
  X(QOR_LEB_PROC_NORMAL)                \
  X(QOR_LEB_PROC_PENDING_NORMAL_SCAN)   \
  X(QOR_LEB_PROC_PENDING_URGENT_SCAN)   \
  X(QOR_LEB_PROC_SCAN)                  \
  X(QOR_LEB_PROC_PENDING_NORMAL_GROOM)  \
  X(QOR_LEB_PROC_PENDING_URGENT_GROOM)  \
  X(QOR_LEB_PROC_GROOM)                 \
  X(QOR_LEB_PROC_DATA_INTEGRITY_FAIL)   \
  X(QOR_LEB_PROC_BRICK)

#define QOR_GRM_STATES(X)    \
  X(QOR_GRM_INIT)            \
  X(QOR_GRM_BUSY)            \
  X(QOR_GRM_WAITING)         \
  X(QOR_GRM_SHUTTING_DOWN)   \
  X(QOR_GRM_STOPPED)

#define QOR_GCS_STATES(X) \
  X(QOR_GCS_INIT)         \
  X(QOR_GCS_RUNNING)      \
  X(QOR_GCS_ENDING)

#define QOR_DF_STATES(X)    \
  X(QOR_DF_INIT)            \
  X(QOR_DF_BUSY)            \
  X(QOR_DF_WAITING)         \
  X(QOR_DF_SHUTTING_DOWN)   \
  X(QOR_DF_STOPPED)

#define QOR_DCS_STATES(X) \
  X(QOR_DCS_INIT)         \
  X(QOR_DCS_RUNNING)      \
  X(QOR_DCS_ENDING)

#define QOR_STATE_ENUM_ENTRY(name) name,
#define QOR_STATE_ENUM(type, list, count)                  \
  enum type { type##_INVALID_ = 0, list(QOR_STATE_ENUM_ENTRY) count };

// Each enumeration, its count of names (entry 0 included) and name table.
QOR_STATE_ENUM(qor_dev_state, QOR_DEV_STATES, QOR_DEV_STATE_NAMES)
QOR_STATE_ENUM(qor_client_state, QOR_CLIENT_STATES, QOR_CLIENT_STATE_NAMES)
QOR_STATE_ENUM(norwyn_channel_state, NORWYN_CHANNEL_STATES, NORWYN_CHANNEL_STATE_NAMES)
QOR_STATE_ENUM(qor_log_state, QOR_LOG_STATES, QOR_LOG_STATE_NAMES)
QOR_STATE_ENUM(qor_leb_func_state, QOR_LEB_FUNC_STATES, QOR_LEB_FUNC_STATE_NAMES)
QOR_STATE_ENUM(qor_leb_proc_state, QOR_LEB_PROC_STATES, QOR_LEB_PROC_STATE_NAMES)
QOR_STATE_ENUM(qor_grm_state, QOR_GRM_STATES, QOR_GRM_STATE_NAMES)
QOR_STATE_ENUM(qor_gcs_state, QOR_GCS_STATES, QOR_GCS_STATE_NAMES)
QOR_STATE_ENUM(qor_df_state, QOR_DF_STATES, QOR_DF_STATE_NAMES)
QOR_STATE_ENUM(qor_dcs_state, QOR_DCS_STATES, QOR_DCS_STATE_NAMES)

extern const char *const qor_dev_state_names[QOR_DEV_STATE_NAMES];
extern const char *const qor_client_state_names[QOR_CLIENT_STATE_NAMES];
extern const char *const norwyn_channel_state_names[NORWYN_CHANNEL_STATE_NAMES];
extern const char *const qor_log_state_names[QOR_LOG_STATE_NAMES];
extern const char *const qor_leb_func_state_names[QOR_LEB_FUNC_STATE_NAMES];
extern const char *const qor_leb_proc_state_names[QOR_LEB_PROC_STATE_NAMES];
extern const char *const qor_grm_state_names[QOR_GRM_STATE_NAMES];
extern const char *const qor_gcs_state_names[QOR_GCS_STATE_NAMES];
extern const char *const qor_df_state_names[QOR_DF_STATE_NAMES];
extern const char *const qor_dcs_state_names[QOR_DCS_STATE_NAMES];

// Bounded lookup in any name table of `count` entries.
const char *qor_state_name(const char *const *table, uint32_t count, int64_t value);

const char *qor_dev_state_name(int64_t value);
const char *qor_client_state_name(int64_t value);
const char *norwyn_channel_state_name(int64_t value);
const char *qor_log_state_name(int64_t value);
const char *qor_leb_func_state_name(int64_t value);
const char *qor_leb_proc_state_name(int64_t value);
const char *qor_grm_state_name(int64_t value);
const char *qor_gcs_state_name(int64_t value);
const char *qor_df_state_name(int64_t value);
const char *qor_dcs_state_name(int64_t value);
