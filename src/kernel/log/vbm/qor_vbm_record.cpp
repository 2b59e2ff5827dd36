// The validity-bitmap record header.
#include "kernel/log/vbm/qor_vbm_record.h"

#include <cerrno>

// Fills a record's 16-byte header, and checks one read back by its zero fields and EB, leaving the
// position unjudged.
void qor_vbm_header_fill(struct qor_vbm_record_header *h, uint16_t eb, uint64_t position) {
  h->zero0 = 0;
  h->eb = eb;
  h->zero4 = 0;
  h->position = position;
}

int qor_vbm_header_check(const struct qor_vbm_record_header *h, uint16_t eb) {
  if (h->zero0 != 0 || h->zero4 != 0 || h->eb != eb) return -EIO;
  return 0;
}
