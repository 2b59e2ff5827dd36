// Loading the metadata checkpoint at attach, and the fresh-format test;
// see qor_checkpoint.h.
#include <cerrno>
#include <cstring>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/bitmap/qor_sparse_bitmap.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/checkpoint/qor_checkpoint_records.h"
#include "kernel/log/checkpoint/qor_log_pages.h"
#include "kernel/log/checkpoint/qor_mdload.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_state.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// A reader over the log's pages through the channel.
struct reader_box {
  // The log file is created over the address of src, so both sit in one heap object and are
  // released together.
  struct qor_log_page_source src;
  struct qor_log_file file;
  // Tells close_reader that file was set up and has to be destroyed.
  bool created;
};

int open_reader(struct qor_log *log, reader_box **out) {
  *out = nullptr;
  reader_box *r = (reader_box *)kqor_malloc(sizeof(*r));
  if (!r) return -ENOMEM;
  memset(r, 0, sizeof(*r));
  // The page source has to be filled before the log file is created on it. On either error the box
  // is freed here and *out stays null, so the caller has nothing to close.
  int rc = qor_log_channel_pages(log, &r->src);
  if (!rc) rc = qor_log_file_create(&r->file, &log->lebs, &r->src);
  if (rc) {
    kqor_free(r, sizeof(*r));
    return rc;
  }
  // A checkpoint is loaded only whole: a page of it that cannot be read
  // fails the load (and the attach rescans), it is not passed over.
  r->file.strict = 1;
  r->created = true;
  *out = r;
  return 0;
}

void close_reader(reader_box *r) {
  if (!r) return;
  if (r->created) qor_log_file_destroy(&r->file);
  kqor_free(r, sizeof(*r));
}

// Set bits among the first `units` bits of an EB's bitmap.
uint32_t eb_popcount(struct qor_log_lebs *lebs, uint16_t eb, uint32_t units) {
  const uint64_t first = (uint64_t)eb * lebs->layout.vbm_stride;
  uint32_t n = 0;
  // Whole words can be read from u = 0 because an EB's first bit is at the start of a leaf, hence
  // of a word.
  for (uint32_t u = 0; u < units; u += 32) {
    uint32_t *w = nullptr;
    qor_sparse_bitmap_word(lebs->vbm, first + u, &w);
    // An absent word adds nothing to the count.
    if (!w) continue;
    uint32_t v = __atomic_load_n(w, __ATOMIC_RELAXED);
    // Masks off bits past the last data unit: with 70 units the third word has 6 left and the mask
    // is 0x3f. A full word skips this, as a shift by 32 would be undefined.
    if (units - u < 32) v &= (1u << (units - u)) - 1;
    n += (uint32_t)__builtin_popcount(v);
  }
  return n;
}

// The validity bitmap over the checkpoint's bitmap blocks. Every leaf must
// have come with the checkpoint: a missing one would be made zeroed, and an
// EB whose live units read as invalid would be reclaimed with its data.
int load_bitmap(struct qor_log *log, bool counts_loaded, const char *name) {
  struct qor_log_lebs *lebs = &log->lebs;
  // The same word count that creation of the bitmap arrives at, including its extra word, so
  // exactly the leaves it will look up are checked. For 2 EBs of 32768 bits that is 2049 words and
  // 3 leaves.
  const uint64_t words = (uint64_t)lebs->eb_span * lebs->layout.vbm_stride / 32 + 1;
  const uint64_t leaves = (words + 1023) / 1024;
  for (uint64_t leaf = 0; leaf < leaves; leaf++)
    if (!qor_mblk_is_cached(log, QOR_VBM_BLOCK_BASE + leaf)) {
      kqor_print(KQOR_INFO_PREFIX "%s: validity bitmap block %llu missing from the checkpoint\n", name,
                 (unsigned long long)leaf);
      return -EIO;
    }
  // Creation returns at once when a bitmap exists, so an old one would stay in use with its old
  // leaves.
  if (lebs->vbm) qor_log_vbm_destroy(lebs);
  int rc = qor_log_vbm_create(lebs);
  if (rc) return rc;
  // Walks only this log's EBs, although the bitmap spans the whole pipeline. The counter is 32
  // bits wide so that first_eb + eb_count cannot wrap.
  for (uint32_t e = lebs->first_eb; e < (uint32_t)lebs->first_eb + lebs->eb_count; e++) {
    const uint32_t bits = eb_popcount(lebs, (uint16_t)e, qor_log_eb_data_units(lebs, (uint16_t)e));
    struct qor_leb_record *r = &lebs->lebs[e];
    // Without loaded statistics there is nothing to compare against, so the count is taken from
    // the bits.
    if (!counts_loaded) {
      __atomic_store_n(&r->valid_units, bits, __ATOMIC_RELAXED);
      continue;
    }
    const uint32_t counted = __atomic_load_n(&r->valid_units, __ATOMIC_RELAXED);
    // Neither side is corrected to fit the other: a difference fails the whole load, and the
    // caller then drops everything.
    if (counted != bits) {
      kqor_print(KQOR_INFO_PREFIX "%s: EB %u counts %u valid units but its bitmap holds %u\n", name, e, counted,
                 bits);
      return -EIO;
    }
  }
  return 0;
}

int load_steps(struct qor_log *log, struct qor_mdtree *md, struct qor_log_file *f, uint16_t first_eb,
               uint16_t end_eb, const char *name) {
  kqor_print(KQOR_INFO_PREFIX "%s: Found metadata in EBs %d-%d, loading...\n", name, (int)first_eb, (int)end_eb);
  // This step has to come first, because it brings the metadata blocks into the cache that the
  // bitmap is built from below.
  int rc = qor_metadata_load_scan(log, f, first_eb, name);
  if (rc) return rc;
  rc = qor_mdtree_load_roots(md);
  if (rc) return rc;
  // A log without a statistics object still loads; load_bitmap then derives the counts itself.
  const bool stats = log->lebs.stats != nullptr;
  if (stats) {
    rc = qor_leb_stats_load(log->lebs.stats);
    if (rc) {
      kqor_print(KQOR_INFO_PREFIX "%s: per-LEB statistics not loaded (%d)\n", name, rc);
      // A positive code is turned into -EIO so that a failure here is reported as a negative
      // error.
      return rc < 0 ? rc : -EIO;
    }
  }
  return load_bitmap(log, stats, name);
}

// The pipeline's client and the log enter the metadata scan.
int enter_scan(struct qor_log *log) {
  const struct qor_log_pipe_ops *ops = log->channel.ops;
  // Both client-state hooks are optional; a channel without client_state skips the state check and
  // the change.
  if (ops->client_state) {
    const int32_t s = ops->client_state(log->channel.pipe);
    if (s != QOR_CLIENT_ATTACHING && s != QOR_CLIENT_SCANNING_METADATA) return -EINVAL;
    if (ops->set_client_state && s != QOR_CLIENT_SCANNING_METADATA)
      ops->set_client_state(log->channel.pipe, QOR_CLIENT_SCANNING_METADATA);
  }
  // The client's state has already been changed at this point, so a refused move leaves the client
  // in SCANNING_METADATA.
  if (qor_log_state_of(log) != QOR_LOG_SCANNING && !qor_log_move(log, QOR_LOG_SCANNING)) return -EINVAL;
  return 0;
}

}  // namespace

int qor_log_check_metadata_sequence(struct qor_log *log, uint16_t start_eb, uint64_t sequence, uint16_t end_eb) {
  struct qor_log_lebs *lebs = &log->lebs;
  // Checked before the loop, since start_eb comes from the record on the log and indexes lebs
  // directly.
  if (start_eb >= lebs->eb_span || !qor_log_in_range(lebs, start_eb)) {
    kqor_print(KQOR_INFO_PREFIX "%s: Invalid start eb: %d\n", log->name, (int)start_eb);
    return -EINVAL;
  }
  uint16_t eb = start_eb;
  uint64_t expected = sequence;
  // Example: a start sequence of 128 requires 192 in the next EB and 256 in the one after.
  for (;;) {
    const uint64_t seq = lebs->lebs[eb].sequence;
    if (seq != expected) {
      kqor_print(KQOR_INFO_PREFIX "%s: Metadata sequence mismatch: eb: %d %llu != %llu start: %d end: %d\n", log->name,
                 (int)eb, (unsigned long long)seq, (unsigned long long)expected, (int)start_eb, (int)end_eb);
      return -EAGAIN;
    }
    // Tested after the comparison, so the sequence of end_eb itself is checked as well.
    if (eb == end_eb) return 0;
    const uint16_t next = qor_log_next_eb(lebs, eb);
    if (next == QOR_LEB_NONE) return 0;
    eb = next;
    expected = seq + 64;
  }
}

int qor_log_load_checkpoint(struct qor_log *log, struct qor_mdtree *md, const char *name) {
  if (!log || !md) return -EINVAL;
  if (!name) name = log->name;
  reader_box *r = nullptr;
  int rc = open_reader(log, &r);
  if (rc) return rc;
  uint64_t pos = 0;
  uint32_t opcode = 0, kind = 0;
  struct qor_checkpoint_end end;
  // end holds usable data only when an entry was found and its kind is 2, so its fields are not
  // read before the test below.
  rc = qor_log_find_last_entry(&r->file, &pos, reinterpret_cast<uint8_t *>(&end), &opcode, &kind);
  if (rc == -ENOENT || (!rc && kind != 2)) {
    close_reader(r);
    return -ENOENT;
  }
  // A failed read keeps its own code and is not reported as a log without a checkpoint.
  if (rc) {
    close_reader(r);
    return rc;
  }
  // The position of the end record gives the last EB of the checkpoint; the first one is named
  // inside the record.
  const uint16_t end_eb = qor_log_media_pos_eb(pos);
  // The sequence check runs before any state changes, so a mismatch leaves client and log states
  // as they were. No blocks have been read yet, so a failure of either call only needs the reader
  // closed.
  rc = qor_log_check_metadata_sequence(log, end.first_eb, end.first_sequence, end_eb);
  if (!rc) rc = enter_scan(log);
  if (rc) {
    close_reader(r);
    return rc;
  }
  rc = load_steps(log, md, &r->file, end.first_eb, end_eb, name);
  // load_steps is the last user of the reader, so it is closed on success and failure alike.
  close_reader(r);
  if (rc) {
    // Nothing may keep pointing into the blocks about to be freed: the
    // bitmap's leaves and the trees' roots go first.
    if (log->lebs.vbm) qor_log_vbm_destroy(&log->lebs);
    qor_mdtree_reset_roots(md);
    qor_mblk_free_all(log);
    kqor_print(KQOR_INFO_PREFIX "%s: checkpoint not loaded (%d); the log must be scanned\n", name, rc);
  }
  return rc;
}

bool qor_log_is_fresh_format(struct qor_log *log) {
  if (!log) return false;
  reader_box *r = nullptr;
  // A log that cannot be opened for reading is not called fresh, so an error is not mistaken for
  // an empty log.
  if (open_reader(log, &r)) return false;
  uint64_t pos = 0;
  uint32_t opcode = 0, kind = 0;
  // Only the opcode and kind matter here, so no buffer is passed for the entry's contents.
  const int rc = qor_log_find_last_entry(&r->file, &pos, nullptr, &opcode, &kind);
  close_reader(r);
  if (rc == -ENOENT) return true;
  // A last entry of kind 0 counts as fresh whatever its opcode; a read error gives false.
  return rc == 0 && (kind == 0 || opcode == QOR_LOG_OP_FORMAT_STAMP);
}
