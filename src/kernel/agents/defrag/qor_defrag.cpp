// Inactive read defragmentation; see qor_defrag.h.
#include "kernel/agents/defrag/qor_defrag.h"

#include <cerrno>

#include "kernel/port/shim/kqor_mem.h"

// What a state would hold; never made while the switches are off.
struct qor_defrag {
  struct qor_log *log;
};

int qor_defrag_active(void) {
  return (QOR_DEFRAG_OPPORTUNISTIC | QOR_DEFRAG_SELECTOR | QOR_DEFRAG_REWRITE) != 0;
}

int qor_defrag_init(struct qor_log *log, struct qor_defrag **state) {
  if (!state) return -EINVAL;
  *state = nullptr;
  (void)log;
  return 0;
}

int qor_defrag_attach_check(struct qor_log *, struct qor_defrag *) { return 0; }

void qor_defrag_destroy(struct qor_defrag **state) {
  if (!state || !*state) return;
  kqor_free(*state, sizeof(**state));
  *state = nullptr;
}
