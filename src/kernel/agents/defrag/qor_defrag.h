// Read defragmentation of a data log, as carried by this driver: inactive.
// Data a read finds scattered over the log would be gathered and rewritten
// together by a defragger thread with a selector beside it; the state that
// would hold them exists only when one of the build-time switches below
// is non-zero, and all of them are zero.
//
// Contract:
// - qor_defrag_init(log, &state) answers 0 and leaves *state null while
//   every switch is off: no buffer, thread or information node is made.
//   Attach calls it after the gc's initialisation.
// - qor_defrag_attach_check(log, state) answers 0 and does nothing else;
//   attach calls it after the gc has started.
// - qor_defrag_destroy(&state) frees a state when there is one and clears
//   the pointer; with none it does nothing. Detach and attach's clean-up
//   call it, any number of times.
// - qor_defrag_active() answers whether any switch is on (never, here).
#pragma once

struct qor_log;
struct qor_defrag;

// The build-time switches: opportunistic read defragmentation, the
// defrag selector, and the defragger's rewrite path.
#define QOR_DEFRAG_OPPORTUNISTIC 0
#define QOR_DEFRAG_SELECTOR 0
#define QOR_DEFRAG_REWRITE 0

int qor_defrag_active(void);
int qor_defrag_init(struct qor_log *log, struct qor_defrag **state);
int qor_defrag_attach_check(struct qor_log *log, struct qor_defrag *state);
void qor_defrag_destroy(struct qor_defrag **state);
