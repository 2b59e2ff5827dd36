// Moves of the data log's state (QOR_LOG_SETUP ... UNRECOVERABLE_ERROR, the
// names in kqor_state.h).
//
// Contract: qor_log_move changes the state to a target only from the states
// qor_log_moves.def allows for it, under the state object's lock with a
// broadcast; 1 done, 0 refused (the state is left as it was). A target
// without a row (SETUP, UNRECOVERABLE_ERROR) is never reached by a move:
// failure goes through qor_log_fail, SETUP is set at destruction.
#pragma once

#include <cstdint>

struct qor_log;

// Bit n set: the target may be reached from state n.
uint32_t qor_log_move_sources(int32_t target);
int qor_log_move(struct qor_log *log, int32_t target);
