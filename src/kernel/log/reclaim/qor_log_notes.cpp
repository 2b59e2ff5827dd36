// EB notes, erase notes and the format stamp; see qor_log_notes.h.
#include "kernel/log/reclaim/qor_log_notes.h"

#include <cerrno>
#include <cstring>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"

namespace {

// Builds EB notes, erase notes and the format stamp and appends each to the log stream as one
// zero-padded sector, blocking until the pipeline reports the result. The note writers pass on
// only the opcode, address and bytes behind the built header, since the pipeline lays down the
// header itself. Waiter and completion callback share a sync_wait on the waiter's stack.
struct sync_wait {
  norwyn_spinlock lock;
  norwyn_condvar cv;
  int done;
  int status;
};

// Broadcasts before unlocking: once the lock is free the waiter may see done, return and take the
// condvar and lock with it.
void sync_done(void *cookie, int status) {
  auto *w = static_cast<sync_wait *>(cookie);
  norwyn_spin_lock_irqsave(&w->lock);
  w->status = status;
  w->done = 1;
  norwyn_condvar_broadcast(&w->cv);
  norwyn_spin_unlock_irqrestore(&w->lock);
}

// Appends `body` (the record's bytes after its packet header) as one unit:
// the body zero-filled to a sector.
int append_unit(const qor_log_channel *ch, uint8_t opcode, uint64_t addr, const void *body, uint32_t body_len) {
  const uint32_t sector = ch->sector_size;
  if (sector == 0 || sector % 8 != 0 || body_len > sector) return -EINVAL;
  auto *buf = static_cast<uint8_t *>(kqor_malloc(sector));
  if (buf == nullptr) return -ENOMEM;
  std::memset(buf, 0, sector);
  if (body_len) std::memcpy(buf, body, body_len);
  const int rc = qor_log_append_record_sync(ch, opcode, addr, buf, sector);
  // The append waits for completion, so the pipeline has finished with the buffer by now.
  kqor_free(buf, sector);
  return rc;
}

}  // namespace

int qor_log_append_record_sync(const qor_log_channel *ch, uint8_t opcode, uint64_t addr, const void *data,
                               uint32_t len) {
  if (ch == nullptr || ch->ops == nullptr || ch->ops->append_record == nullptr) return -ENODEV;
  if (len == 0 || len % 8 != 0) return -EINVAL;
  sync_wait w{};
  norwyn_init_spin(&w.lock, "qor_log_sync_append");
  norwyn_condvar_init(&w.cv, "qor_log_sync_append_cv");
  // The mask keeps the low 56 bits; 0xfffffffffc0000 + EB fits and passes unchanged.
  int rc = ch->ops->append_record(ch->pipe, opcode, addr & 0x00FFFFFFFFFFFFFFull, data, len, sync_done, &w);
  // A queueing error must mean sync_done never runs, because w dies on return.
  if (rc == 0) {
    norwyn_spin_lock_irqsave(&w.lock);
    while (!w.done) norwyn_condvar_wait(&w.cv, &w.lock);
    rc = w.status;
    norwyn_spin_unlock_irqrestore(&w.lock);
  }
  norwyn_condvar_destroy(&w.cv);
  norwyn_destroy_spin(&w.lock);
  return rc;
}

int qor_log_write_eb_note(const qor_log_channel *ch, uint16_t eb, const qor_eb_row *row, int after_erase) {
  uint8_t banks[64] = {};
  uint32_t words[8] = {};
  if (ch && ch->ops && ch->ops->lebmap_values) ch->ops->lebmap_values(ch->pipe, eb, banks, words);
  qor_eb_note note;
  qor_eb_note_build(&note, eb, row ? row->erase_count : 0, after_erase, row ? row->time_stamp : 0, words);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&note);
  return append_unit(ch, note.header.opcode, qor_packet_addr(&note.header), bytes + sizeof note.header,
                     sizeof note - sizeof note.header);
}

// The pre-scan reads the last erase note with a map as naming an EB under reclaim, and one without
// as clearing it, so reclaim passes 1 before the erase and 0 after.
int qor_log_write_erase_note(const qor_log_channel *ch, uint16_t eb, const qor_eb_row *row, int with_map) {
  uint8_t banks[64] = {};
  uint32_t words[8] = {};
  if (with_map && ch && ch->ops && ch->ops->lebmap_values) ch->ops->lebmap_values(ch->pipe, eb, banks, words);
  qor_erase_note note;
  qor_erase_note_build(&note, eb, row ? row->erase_count : 0, row ? row->time_stamp : 0, with_map ? banks : nullptr);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&note);
  return append_unit(ch, note.header.opcode, qor_packet_addr(&note.header), bytes + sizeof note.header,
                     sizeof note - sizeof note.header);
}

int qor_log_write_format_stamp(const qor_log_channel *ch) {
  return append_unit(ch, QOR_LOG_OP_FORMAT_STAMP, QOR_LOG_FORMAT_STAMP_ADDR, nullptr, 0);
}
