// The sequence index of a data log.
#include "kernel/log/leb/qor_leb_seq_index.h"

#include <cerrno>

#include "kernel/port/shim/vmalloc_esx.h"

// Numbers the chain from its head into two arrays, then finds sequences by binary search over the
// EBs in position order. The old arrays go first, so a failed build leaves no index and finds
// answer position 0 with all ones. The search needs sequences that rise along the chain.
int qor_log_seq_index_build(struct qor_log_lebs *lebs) {
  qor_log_seq_index_free(lebs);
  const size_t n = (size_t)lebs->eb_span + 1;
  lebs->seq_pos_by_eb = (uint16_t *)kqor_vmalloc(n * sizeof(uint16_t));
  lebs->seq_eb_by_pos = (uint16_t *)kqor_vmalloc(n * sizeof(uint16_t));
  if (!lebs->seq_pos_by_eb || !lebs->seq_eb_by_pos) {
    qor_log_seq_index_free(lebs);
    return -ENOMEM;
  }
  for (size_t i = 0; i < n; i++) lebs->seq_pos_by_eb[i] = lebs->seq_eb_by_pos[i] = QOR_LEB_NONE;
  uint32_t pos = 0;
  for (uint16_t eb = lebs->head; eb != QOR_LEB_NONE && pos < lebs->leb_count; eb = lebs->lebs[eb].next, pos++) {
    lebs->seq_pos_by_eb[eb] = (uint16_t)pos;
    lebs->seq_eb_by_pos[pos] = eb;
  }
  return 0;
}

void qor_log_seq_index_free(struct qor_log_lebs *lebs) {
  const size_t n = (size_t)lebs->eb_span + 1;
  if (lebs->seq_pos_by_eb) kqor_vfree(lebs->seq_pos_by_eb, n * sizeof(uint16_t));
  if (lebs->seq_eb_by_pos) kqor_vfree(lebs->seq_eb_by_pos, n * sizeof(uint16_t));
  lebs->seq_pos_by_eb = lebs->seq_eb_by_pos = nullptr;
}

// With sequences 64, 128 and 192, looking for 100 gives position 1 and 128. Looking for 500 gives
// position 2, because `hi` starts at the last position, not past it.
uint32_t qor_log_seq_index_find(const struct qor_log_lebs *lebs, uint64_t sequence, uint64_t *found) {
  const uint32_t count = lebs->leb_count;
  if (!lebs->seq_eb_by_pos || !count) {
    if (found) *found = ~0ull;
    return 0;
  }
  uint32_t lo = 0, hi = count - 1;
  if (count > 1) {
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (lebs->lebs[lebs->seq_eb_by_pos[mid]].sequence < sequence)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  if (found) *found = lebs->lebs[lebs->seq_eb_by_pos[lo]].sequence;
  return lo;
}
