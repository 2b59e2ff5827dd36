// State objects: table-driven and listed transitions, waits, counters, and
// the name tables of every state enumeration.
#include "kernel/port/util/kqor_state.h"

namespace {

// Reads all n arguments even after a match, so on return the caller's ap is used up and fit only
// for va_end. With n of 0 or less it reads none and answers false.
bool in_list(int32_t value, int n, va_list ap) {
  bool found = false;
  for (int i = 0; i < n; i++)
    if (va_arg(ap, int) == value) found = true;
  return found;
}

// Callers hold state->lock, which makes the plain read and the store one step against other
// writers. The release store pairs with the acquire load in qor_state_value, which takes no lock.
// Storing an equal value wakes nobody.
void store_and_wake(qor_state *state, int32_t value) {
  if (state->value == value) return;
  __atomic_store_n(&state->value, value, __ATOMIC_RELEASE);
  norwyn_condvar_broadcast(&state->cv);
}

}  // namespace

void qor_state_init(qor_state *state, const char *name, int32_t initial) {
  norwyn_init_spin(&state->lock, name);
  norwyn_condvar_init(&state->cv, name);
  __atomic_store_n(&state->value, initial, __ATOMIC_RELEASE);
}

void qor_state_destroy(qor_state *state) {
  norwyn_condvar_destroy(&state->cv);
  norwyn_destroy_spin(&state->lock);
}

// The result can be out of date as soon as it is returned; a decision that must hold needs the
// lock.
int32_t qor_state_value(const qor_state *state) { return __atomic_load_n(&state->value, __ATOMIC_ACQUIRE); }

int qor_state_transition(qor_state *state, const qor_state_transition_row *table, int (*callback)(int result, void *arg),
                         void *argument) {
  norwyn_spin_lock_irqsave(&state->lock);
  int result = -1;
  // The cast keeps the shift count in 0..31 for negative values too: -1 selects bit 31. Values 32
  // apart share a bit, so 33 matches the same rows as 1.
  uint32_t bit = 1U << ((uint32_t)state->value % 32);
  for (const qor_state_transition_row *row = table; row->result != QOR_STATE_TABLE_END; row++) {
    if (!(row->from_mask & bit)) continue;
    // The field is unsigned, so the cast restores the sign: 0xFFFE answers -2. A row cannot answer
    // -1, because 0xFFFF ends the table, so -1 here means that no row matched.
    result = (int16_t)row->result;
    if (row->target != QOR_STATE_KEEP) store_and_wake(state, (int16_t)row->target);
    break;
  }
  // The callback also runs when no row matched, then with -1, and after any new value is stored.
  // It must not call functions that take this state's lock.
  if (callback) result = callback(result, argument);
  norwyn_spin_unlock_irqrestore(&state->lock);
  return result;
}

int qor_transition_state_va(qor_state *state, int32_t *old, int32_t target, int n, va_list ap) {
  norwyn_spin_lock_irqsave(&state->lock);
  int32_t current = state->value;
  // Stored before the decision, so the caller learns the current value even when the move is
  // refused.
  if (old) *old = current;
  // With value 3 and target 3, an empty list refuses and answers 0, while the list {3} allows it
  // and answers 1, although store_and_wake then changes nothing.
  bool allowed = n > 0 ? in_list(current, n, ap) : current != target;
  if (allowed) store_and_wake(state, target);
  norwyn_spin_unlock_irqrestore(&state->lock);
  return allowed ? 1 : 0;
}

int qor_transition_state(qor_state *state, int32_t target, int n, ...) {
  va_list ap;
  va_start(ap, n);
  int r = qor_transition_state_va(state, nullptr, target, n, ap);
  va_end(ap);
  return r;
}

int __qor_state_in_one_of(qor_state *state, int n, va_list ap) {
  if (n <= 0) return 0;
  return in_list(qor_state_value(state), n, ap) ? 1 : 0;
}

int qor_state_in_one_of(qor_state *state, int n, ...) {
  va_list ap;
  va_start(ap, n);
  norwyn_spin_lock_irqsave(&state->lock);
  // Taking the lock makes this wait for a running qor_state_transition, its callback included,
  // which the unlocked forms do not.
  int r = n > 0 && in_list(state->value, n, ap) ? 1 : 0;
  norwyn_spin_unlock_irqrestore(&state->lock);
  va_end(ap);
  return r;
}

int qor_state_not_in_one_of(qor_state *state, int n, ...) {
  va_list ap;
  va_start(ap, n);
  // One snapshot is compared with the whole list, so a change during the scan cannot mix two
  // values into the answer.
  int r = n > 0 && in_list(qor_state_value(state), n, ap) ? 0 : 1;
  va_end(ap);
  return r;
}

// n must be at least 1: with an empty list nothing can match and the loop does not end.
int __qor_wait_on_states(qor_state *state, int n, const char *text, ...) {
  norwyn_spin_lock_irqsave(&state->lock);
  for (;;) {
    va_list ap;
    // in_list uses up the arguments, so each pass has to start the list afresh after the last
    // named parameter, text.
    va_start(ap, text);
    bool found = n > 0 && in_list(state->value, n, ap);
    va_end(ap);
    // Leaves without unlocking, so the value that matched stays in place until the caller releases
    // the lock.
    if (found) break;
    norwyn_condvar_wait(&state->cv, &state->lock);
  }
  return 1;
}

// One more always differs from the old value, so store_and_wake does not take its early return and
// waiters are woken each time.
void qor_state_up(qor_state *state) {
  norwyn_spin_lock_irqsave(&state->lock);
  store_and_wake(state, state->value + 1);
  norwyn_spin_unlock_irqrestore(&state->lock);
}

void qor_state_down(qor_state *state) {
  norwyn_spin_lock_irqsave(&state->lock);
  store_and_wake(state, state->value - 1);
  norwyn_spin_unlock_irqrestore(&state->lock);
}

// ---- name tables ----

#define QOR_STATE_NAME_ENTRY(name) #name,
// Table and enumeration expand the same list, which keeps index and number equal. Three states
// give a count of 4, with "INVALID" at 0 and the states at 1 to 3.
#define QOR_STATE_NAME_TABLE(var, list, count) \
  const char *const var[count] = {"INVALID", list(QOR_STATE_NAME_ENTRY)};

QOR_STATE_NAME_TABLE(qor_dev_state_names, QOR_DEV_STATES, QOR_DEV_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_client_state_names, QOR_CLIENT_STATES, QOR_CLIENT_STATE_NAMES)
QOR_STATE_NAME_TABLE(norwyn_channel_state_names, NORWYN_CHANNEL_STATES, NORWYN_CHANNEL_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_log_state_names, QOR_LOG_STATES, QOR_LOG_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_leb_func_state_names, QOR_LEB_FUNC_STATES, QOR_LEB_FUNC_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_leb_proc_state_names, QOR_LEB_PROC_STATES, QOR_LEB_PROC_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_grm_state_names, QOR_GRM_STATES, QOR_GRM_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_gcs_state_names, QOR_GCS_STATES, QOR_GCS_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_df_state_names, QOR_DF_STATES, QOR_DF_STATE_NAMES)
QOR_STATE_NAME_TABLE(qor_dcs_state_names, QOR_DCS_STATES, QOR_DCS_STATE_NAMES)

const char *qor_state_name(const char *const *table, uint32_t count, int64_t value) {
  if (!table || count == 0) return "INVALID";
  // The comparison is made in 64 bits, before any narrowing, so a huge value cannot wrap into the
  // table. With count 4, both -1 and 4 answer entry 0.
  if (value < 0 || value >= (int64_t)count) return table[0];
  return table[value];
}

#define QOR_STATE_NAME_FN(fn, table, count) \
  const char *fn(int64_t value) { return qor_state_name(table, count, value); }

QOR_STATE_NAME_FN(qor_dev_state_name, qor_dev_state_names, QOR_DEV_STATE_NAMES)
QOR_STATE_NAME_FN(qor_client_state_name, qor_client_state_names, QOR_CLIENT_STATE_NAMES)
QOR_STATE_NAME_FN(norwyn_channel_state_name, norwyn_channel_state_names, NORWYN_CHANNEL_STATE_NAMES)
QOR_STATE_NAME_FN(qor_log_state_name, qor_log_state_names, QOR_LOG_STATE_NAMES)
QOR_STATE_NAME_FN(qor_leb_func_state_name, qor_leb_func_state_names, QOR_LEB_FUNC_STATE_NAMES)
QOR_STATE_NAME_FN(qor_leb_proc_state_name, qor_leb_proc_state_names, QOR_LEB_PROC_STATE_NAMES)
QOR_STATE_NAME_FN(qor_grm_state_name, qor_grm_state_names, QOR_GRM_STATE_NAMES)
QOR_STATE_NAME_FN(qor_gcs_state_name, qor_gcs_state_names, QOR_GCS_STATE_NAMES)
QOR_STATE_NAME_FN(qor_df_state_name, qor_df_state_names, QOR_DF_STATE_NAMES)
QOR_STATE_NAME_FN(qor_dcs_state_name, qor_dcs_state_names, QOR_DCS_STATE_NAMES)
