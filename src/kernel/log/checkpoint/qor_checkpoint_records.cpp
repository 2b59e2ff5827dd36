// Builders of the checkpoint records.
#include "kernel/log/checkpoint/qor_checkpoint_records.h"

#include <cstring>

// Fills the start, version and end records of a checkpoint in memory the caller provides. Each
// builder clears the whole record before it sets the header and the fields, so reserved bytes end
// up zero; clearing later would wipe what was set. The arguments are stored unchecked.
void qor_checkpoint_start_build(struct qor_checkpoint_start *r, uint32_t time) {
  memset(r, 0, sizeof(*r));
  qor_packet_header_set(&r->header, QOR_LOG_OP_CHECKPOINT_START, QOR_SYS_LBA_CHECKPOINT_START);
  r->time = time;
}

void qor_checkpoint_version_build(struct qor_checkpoint_version *r, uint32_t version) {
  memset(r, 0, sizeof(*r));
  qor_packet_header_set(&r->header, QOR_LOG_OP_CHECKPOINT_VERSION, QOR_SYS_LBA_CHECKPOINT_VERSION);
  r->version = version;
}

void qor_checkpoint_end_build(struct qor_checkpoint_end *r, uint16_t first_eb, uint16_t start_eb,
                              uint64_t first_sequence) {
  memset(r, 0, sizeof(*r));
  qor_packet_header_set(&r->header, QOR_LOG_OP_CHECKPOINT_END, QOR_SYS_LBA_CHECKPOINT_END);
  r->first_eb = first_eb;
  r->start_eb = start_eb;
  r->first_sequence = first_sequence;
}
