// Usage and temperature history; see qor_nv_data.h.
#include "kernel/brellan/monitor/qor_nv_data.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/log/leb/qor_eb_opener.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/kqor_uaccess.h"
#include "kernel/port/util/kqor_string.h"

namespace {

constexpr uint32_t kHeaderKind = 132;
constexpr uint32_t kHeaderVersionOffset = 10;
constexpr uint32_t kHeaderSequenceOffset = 176;
constexpr uint32_t kFlagScanned = 0x2, kFlagFormatted = 0x4;

qor_nv_state *state_of(norwyn_nand_device *dev) { return static_cast<qor_nv_state *>(dev->nv_data); }

// logical_read is not tested here: qor_nv_data_valid checks it later, after the oldest form, which
// ends before that field, has been accepted.
bool counters_ok(const qor_nv_data *r) {
  return r->phys_written <= QOR_NV_COUNTER_LIMIT && r->logical_written <= QOR_NV_COUNTER_LIMIT &&
         r->phys_read <= QOR_NV_COUNTER_LIMIT;
}

// The live record must carry the current version at both ends. Fresh and normalised records do, so
// a mismatch means the record in memory is not usable, and the callers then leave it alone.
bool guards_ok(const qor_nv_data *r) { return r->version == QOR_NV_VERSION && r->tail == QOR_NV_VERSION; }

// Gives degrees C from the low 16 bits of the temperature register, or 0 when the controller is
// not mapped. Code 38,750 gives 38,750 x 504 >> 16 = 298, less 273 = 25. The largest product,
// 65,535 x 504, still fits in 32 bits.
int die_temp_c(norwyn_nand_device *dev) {
  if (dev->pipeline.csr.ctrl == nullptr) return 0;
  uint32_t code = brellan_ctrl_read(&dev->pipeline.csr, 0x510) & 0xFFFF;
  return int((code * 504) >> 16) - 273;
}

int8_t clamp8(int v) { return int8_t(v < -128 ? -128 : v > 127 ? 127 : v); }

// Reads a little-endian value byte by byte, so p needs no alignment; p[7] ends up as the top byte.
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace

// The record lives inside the opener image in s->buffer, so the pointer is good only as long as
// the state is, and a write to the whole buffer also replaces the record.
qor_nv_data *qor_nv_record(qor_nv_state *s) { return reinterpret_cast<qor_nv_data *>(s->buffer + QOR_NV_OPENER_OFFSET); }

// Decides whether a stored record may be used. The upper version byte must match the current one,
// a sequence of all ones is refused, and versions between the 01 and 03 constants are refused too.
// It has to run before qor_nv_data_normalise, which overwrites the version and tail tested here.
bool qor_nv_data_valid(const qor_nv_data *r) {
  if ((r->version >> 8) != (QOR_NV_VERSION >> 8) || r->sequence == ~0ull || !counters_ok(r)) return false;
  if (r->version == QOR_NV_VERSION_01) return true;  // tables are rebuilt by the normalisation
  if (r->version < QOR_NV_VERSION_03 || r->version > QOR_NV_VERSION) return false;
  if (r->logical_read > QOR_NV_COUNTER_LIMIT) return false;
  if (r->version != QOR_NV_VERSION_03 && (r->flags & ~0xFu) != 0) return false;
  // The tables are read with the fixed shapes only, whatever the version.
  if ((r->tail >> 8) != (QOR_NV_VERSION >> 8) || r->tail < QOR_NV_VERSION_03) return false;
  return r->usage_capacity == QOR_NV_USAGE_CAPACITY && r->usage_entry_size == QOR_NV_USAGE_ENTRY &&
         r->usage_count <= QOR_NV_USAGE_CAPACITY && r->temp_capacity == QOR_NV_TEMP_CAPACITY &&
         r->temp_entry_size == QOR_NV_TEMP_ENTRY && r->temp_count <= QOR_NV_TEMP_CAPACITY;
}

// Builds an empty record of the current version. first_use and target_time stay zero, which
// qor_nv_data_init takes as the sign to fill them in.
void qor_nv_data_fresh(qor_nv_data *r, uint64_t now, uint64_t phys_written, uint64_t phys_read) {
  kqor_memset(r, 0, sizeof *r);
  r->version = QOR_NV_VERSION;
  r->sequence = 1;
  r->origin = now;
  r->update = now;
  r->phys_written = phys_written;
  r->phys_read = phys_read;
  r->header_size = QOR_NV_HEADER_SIZE;
  r->usage_capacity = QOR_NV_USAGE_CAPACITY;
  r->usage_entry_size = QOR_NV_USAGE_ENTRY;
  r->temp_capacity = QOR_NV_TEMP_CAPACITY;
  r->temp_entry_size = QOR_NV_TEMP_ENTRY;
  r->tail = QOR_NV_VERSION;
}

// Brings a record that passed qor_nv_data_valid to the current version in place. Later forms keep
// their tables; only the oldest one is rebuilt around its saved head.
void qor_nv_data_normalise(qor_nv_data *r) {
  if (r->version == QOR_NV_VERSION_01) {
    // The oldest form holds version to physical bytes read (52 bytes).
    uint8_t head[52];
    kqor_memcpy(head, r, sizeof head);
    qor_nv_data_fresh(r, 0, 0, 0);
    kqor_memcpy(r, head, sizeof head);
  }
  r->header_size = QOR_NV_HEADER_SIZE;
  // The restored head brings the old version number back with it, so the version is set after the
  // copy. With the tail it makes guards_ok hold.
  r->version = QOR_NV_VERSION;
  r->tail = QOR_NV_VERSION;
}

// ---- table maintenance ----

namespace {

// Makes room in a full usage table by dropping entries that follow the last kept one by less than
// T. With T = 10, times 0, 4, 9 and 12 become 0 and 12. Only the oldest three quarters are
// thinned, so recent history keeps its detail, and the first entry always stays. If a round drops
// fewer than a quarter of the capacity, the next one uses five times the gap.
void thin_usage(qor_nv_data *r) {
  uint32_t count = r->usage_count, cap = QOR_NV_USAGE_CAPACITY, quota = cap / 4, drops = 0;
  uint64_t T = QOR_NV_THIN_START;
  for (int round = 0; round < 32 && drops < quota; round++, T *= 5) {
    uint32_t k = 0, i = 1;
    for (; i < count * 3 / 4 && drops < quota; i++) {
      if (uint64_t(r->usage[i].time - r->usage[k].time) >= T)
        r->usage[++k] = r->usage[i];
      else
        drops++;
    }
    // Once the quota is met or the old part is done, the remaining entries move down unchanged. k
    // + 1 never passes i, so the copy in place does not overwrite an entry before it is read.
    uint32_t n = k + 1;
    for (; i < count; i++) r->usage[n++] = r->usage[i];
    for (uint32_t z = n; z < count; z++) kqor_memset(&r->usage[z], 0, sizeof r->usage[z]);
    count = n;
  }
  r->usage_count = uint16_t(count);
}

// The counterpart of thin_usage for temperatures: neighbours are joined instead of dropped, so the
// covered time has no holes. With T = 600, durations of 100 and 200 become one entry of 300 that
// ends where the second ended and keeps the higher maximum of each sensor.
void merge_temps(qor_nv_data *r) {
  uint32_t count = r->temp_count, cap = QOR_NV_TEMP_CAPACITY, quota = cap / 4, merges = 0;
  uint64_t T = QOR_NV_THIN_START;
  for (int round = 0; round < 32 && merges < quota; round++, T *= 5) {
    uint32_t k = 0, i = 1;
    for (; i < count * 3 / 4 && merges < quota; i++) {
      qor_nv_temp_entry &a = r->temps[k];
      // b is read in place while a may be the entry right before it; i is always above k, so they
      // are never the same entry.
      const qor_nv_temp_entry &b = r->temps[i];
      if (uint64_t(a.duration) + b.duration < T) {
        a.end = b.end;
        a.duration += b.duration;
        if (b.fpga_max > a.fpga_max) a.fpga_max = b.fpga_max;
        if (b.board_max > a.board_max) a.board_max = b.board_max;
        a.fpga_avg = int8_t((a.fpga_avg + b.fpga_avg) / 2);
        a.board_avg = int8_t((a.board_avg + b.board_avg) / 2);
        merges++;
      } else {
        r->temps[++k] = b;
      }
    }
    uint32_t n = k + 1;
    for (; i < count; i++) r->temps[n++] = r->temps[i];
    for (uint32_t z = n; z < count; z++) kqor_memset(&r->temps[z], 0, sizeof r->temps[z]);
    count = n;
  }
  r->temp_count = uint16_t(count);
}

}  // namespace

// Records one pair of readings at time now. The usage and temperature tables each have their own
// minimum gap, so a call may add to both, to one or to neither. The caller must have put current
// counters in the record and, for the live record, must hold nv_lock.
void qor_nv_data_append(qor_nv_data *r, uint64_t now, int fpga_c, int board_c) {
  int prev_fpga = r->last_fpga_temp, prev_board = r->last_board_temp;
  // The last readings are replaced even when no entry is added, so the next temperature entry
  // compares with the latest reading and not with the one at the previous entry.
  r->last_fpga_temp = clamp8(fpga_c);
  r->last_board_temp = clamp8(board_c);
  r->update = now;
  // Table times are 32-bit seconds counted from origin; readers add origin back to get wall clock
  // time.
  uint32_t t = uint32_t(now) - uint32_t(r->origin);

  bool add_usage = true;
  if (r->usage_count > 0 && r->usage_count <= QOR_NV_USAGE_CAPACITY &&
      t - r->usage[r->usage_count - 1].time < QOR_NV_USAGE_MIN_GAP)
    add_usage = false;
  if (add_usage) {
    if (r->usage_count > QOR_NV_USAGE_CAPACITY) {
      kqor_err("%s: Error, detected too many entries in usage table.\n", "qor_nv_data");
      r->usage_count = 0;
    }
    // Thinning must come before the index is taken below, because a full table has no entry at
    // usage_count.
    if (r->usage_count == QOR_NV_USAGE_CAPACITY) thin_usage(r);
    qor_nv_usage_entry &e = r->usage[r->usage_count++];
    e.time = t;
    e.phys_read = r->phys_read;
    e.logical_written = r->logical_written;
    e.phys_written = r->phys_written;
  }

  // This return ends the whole function, which is why the usage table is handled first.
  if (r->temp_count > 0 && r->temp_count <= QOR_NV_TEMP_CAPACITY &&
      t - r->temps[r->temp_count - 1].end < QOR_NV_TEMP_MIN_GAP)
    return;
  if (r->temp_count > QOR_NV_TEMP_CAPACITY) {
    kqor_err("%s: Error, detected too many entries in temperature history table.\n", "qor_nv_data");
    r->temp_count = 0;
  }
  if (r->temp_count == QOR_NV_TEMP_CAPACITY) merge_temps(r);
  // An entry covers the time since the previous one ended. Previous end 1,000 and t = 1,600 give a
  // duration of 600; the first entry reaches back to origin.
  uint32_t prev_end = r->temp_count ? r->temps[r->temp_count - 1].end : 0;
  qor_nv_temp_entry &e = r->temps[r->temp_count++];
  e.end = t;
  e.duration = t - prev_end;
  // Maximum and average come from two readings only, this one and the last. 51 after 40 gives a
  // maximum of 51 and an average of 45, as the division drops the fraction.
  e.fpga_max = clamp8(fpga_c > prev_fpga ? fpga_c : prev_fpga);
  e.fpga_avg = clamp8((fpga_c + prev_fpga) / 2);
  e.board_max = clamp8(board_c > prev_board ? board_c : prev_board);
  e.board_avg = clamp8((board_c + prev_board) / 2);
}

// ---- media scan ----

int qor_nv_data_scan(norwyn_nand_device *dev, const qor_nv_media_ops *media, uint8_t *dest) {
  kqor_memset(dest, 0, QOR_NV_OPENER_SIZE);
  if (media == nullptr || media->eb_count == nullptr || media->read_opener == nullptr) return -2;
  auto *hdr = static_cast<uint8_t *>(kqor_malloc(QOR_NV_OPENER_SIZE));
  if (hdr == nullptr) {
    kqor_err("%s: Error allocating memory for NV data buffer\n", brellan_dev_name(dev));
    return -ENOMEM;
  }
  // Two searches share one pass. candidate follows the highest record sequence, while dest
  // collects the opener with the highest header sequence. If block 3 has record 9 and header 40,
  // and block 7 has record 8 and header 41, dest ends up with the opener of block 7 and the record
  // of block 3.
  uint32_t n = media->eb_count(media->ctx);
  int64_t candidate = -1;
  uint64_t best_seq = 0, best_header_seq = 0;
  bool have_header = false;
  for (uint32_t eb = 0; eb < n; eb++) {
    // eb_usable is optional; without it every block is tried. A block that cannot be read is
    // passed over and does not end the scan.
    if (media->eb_usable && !media->eb_usable(media->ctx, eb)) continue;
    if (media->read_opener(media->ctx, eb, hdr) != 0) continue;
    uint16_t hv = uint16_t(hdr[kHeaderVersionOffset] | hdr[kHeaderVersionOffset + 1] << 8);
    if (hdr[0] != kHeaderKind || hv < 4) continue;
    const auto *rec = reinterpret_cast<const qor_nv_data *>(hdr + QOR_NV_OPENER_OFFSET);
    if (!qor_nv_data_valid(rec)) continue;
    // The test for a negative candidate lets a first record with sequence 0 win. On equal
    // sequences the earlier block is kept.
    if (candidate < 0 || rec->sequence > best_seq) {
      candidate = eb;
      best_seq = rec->sequence;
    }
    uint64_t hs = get64(hdr + kHeaderSequenceOffset);
    if (hs != ~0ull && (!have_header || hs > best_header_seq)) {
      kqor_memcpy(dest, hdr, QOR_NV_OPENER_SIZE);
      best_header_seq = hs;
      have_header = true;
    }
  }
  // -2 means that no record was found or that it could not be read back. dest may still hold an
  // opener image then, which qor_nv_data_init keeps while it starts a fresh record inside it.
  int rc = -2;
  if (candidate >= 0) {
    // hdr was reused for every later block, so the winning opener has to be read again, and it is
    // validated again because this is a new read.
    if (media->read_opener(media->ctx, uint32_t(candidate), hdr) != 0) {
      kqor_err("%s: Error reading NV data\n", brellan_dev_name(dev));
    } else {
      auto *rec = reinterpret_cast<qor_nv_data *>(hdr + QOR_NV_OPENER_OFFSET);
      if (!qor_nv_data_valid(rec)) {
        kqor_err("%s: NV data version problem\n", brellan_dev_name(dev));
      } else {
        if (rec->version != QOR_NV_VERSION_01) rec->flags &= ~kFlagScanned;
        qor_nv_data_normalise(rec);
        // Only the record part of dest is replaced; the opener bytes around it stay those of the
        // newest header.
        kqor_memcpy(dest + QOR_NV_OPENER_OFFSET, rec, QOR_NV_SIZE);
        rc = 0;
      }
    }
  }
  kqor_free(hdr, QOR_NV_OPENER_SIZE);
  return rc;
}

// ---- life of the record ----

int qor_nv_data_init(norwyn_nand_device *dev, const qor_nv_media_ops *media) {
  auto *s = static_cast<qor_nv_state *>(kqor_malloc(sizeof(qor_nv_state)));
  if (s == nullptr) {
    kqor_err("%s: Failed to allocate memory for NV data\n", brellan_dev_name(dev));
    return -ENOMEM;
  }
  // The live counters start at zero here, so the additions further down leave a loaded record's
  // totals as they were stored.
  kqor_memset(s, 0, sizeof *s);
  if (media) s->media = *media;
  s->fpga_temp = die_temp_c;
  s->board_temp = brellan_get_board_temp_c;
  s->lifespan_days = dev->lifetime.lifespan_days;
  uint64_t now = norwyn_getwallclocktime();
  qor_nv_data *r = qor_nv_record(s);
  int rc = media ? qor_nv_data_scan(dev, &s->media, s->buffer) : -2;
  if (rc == -ENOMEM) {
    kqor_free(s, sizeof *s);
    return rc;
  }
  if (rc == 0) {
    // The scan prefers the highest sequence, so the live record moves one past the stored one and
    // its next copy on the media outranks it.
    r->sequence++;
    r->phys_written += s->live_phys_written;
    r->phys_read += s->live_phys_read;
    // The live counters continue from the stored totals. Later updates copy them over the record,
    // and without this step the totals would fall back to zero.
    s->live_phys_written = r->phys_written;
    s->live_phys_read = r->phys_read;
  } else {
    if (!dev->pipeline.lebmap_absent && media != nullptr) kqor_err("%s: No NV data available\n", brellan_dev_name(dev));
    kqor_info("%s: Init NV data\n", brellan_dev_name(dev));
    qor_nv_data_fresh(r, now, s->live_phys_written, s->live_phys_read);
  }
  bool no_first_use = r->first_use == 0;
  if (no_first_use) {
    r->first_use = now;
    r->target_time = 0;
  }
  // The target is counted from first use, not from now: a lifespan of 1,000 days puts it
  // 86,400,000 seconds later. The product is widened to 64 bits first, and a lifespan of 0 selects
  // the default. A stored target other than zero is kept when first_use was known.
  if (no_first_use || r->target_time == 0)
    r->target_time = r->first_use + (s->lifespan_days ? uint64_t(s->lifespan_days) * 86400 : QOR_NV_DEFAULT_LIFESPAN_S);
  s->ready = true;
  // The state is published last, after the record is complete and ready is set. Nothing here sets
  // up nv_lock, which the other functions take.
  dev->nv_data = s;
  return 0;
}

void qor_nv_data_free(norwyn_nand_device *dev) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return;
  // qor_nv_data_copy_for_opener and qor_nv_data_service load the pointer under this lock, so they
  // find either a live state or null.
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  dev->nv_data = nullptr;
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  kqor_free(s, sizeof *s);
}

namespace {

// Needs nv_lock held and temperatures already read. The live counters go in first, because the
// append copies them into the usage entry. A commit sets the formatted flag only on a record whose
// scanned flag is set.
void update_locked(qor_nv_state *s, bool commit, int fpga, int board) {
  qor_nv_data *r = qor_nv_record(s);
  r->phys_written = s->live_phys_written;
  r->phys_read = s->live_phys_read;
  if (commit && (r->flags & kFlagScanned)) r->flags |= kFlagFormatted;
  qor_nv_data_append(r, norwyn_getwallclocktime(), fpga, board);
}

}  // namespace

void qor_nv_data_update(norwyn_nand_device *dev, bool commit) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr || !s->ready) return;
  // The temperatures are read before the lock: a register read may sleep.
  int fpga = s->fpga_temp(dev), board = s->board_temp(dev);
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  update_locked(s, commit, fpga, board);
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
}

// Reading is not passive: it refreshes the counters and may add history entries before the copy.
// dest must hold QOR_NV_SIZE bytes and is left untouched when -2 is returned.
int qor_nv_data_read(norwyn_nand_device *dev, uint8_t *dest) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr || !s->ready) return -2;
  int fpga = s->fpga_temp(dev), board = s->board_temp(dev);
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  int rc = -2;
  if (guards_ok(r)) {
    update_locked(s, false, fpga, board);
    kqor_memcpy(dest, r, QOR_NV_SIZE);
    rc = 0;
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return rc;
}

// Replaces the live record with a supplied one of QOR_NV_SIZE bytes. Checking and normalising
// happen on a private copy, so a rejected record (-EINVAL) never reaches the live one and the lock
// is held only for the final copy.
int qor_nv_data_set_history(norwyn_nand_device *dev, const uint8_t *record) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) {
    kqor_err("%s: active history buffer null, skipped setting the new data.\n", brellan_dev_name(dev));
    return -EFAULT;
  }
  auto *copy = static_cast<qor_nv_data *>(kqor_malloc(QOR_NV_SIZE));
  if (copy == nullptr) return -ENOMEM;
  kqor_memcpy(copy, record, QOR_NV_SIZE);
  int rc = -EINVAL;
  if (qor_nv_data_valid(copy)) {
    qor_nv_data_normalise(copy);
    norwyn_spin_lock_irqsave(&dev->nv_lock);
    kqor_memcpy(qor_nv_record(s), copy, QOR_NV_SIZE);
    // The live counters must follow the new record, or the next update would write the old totals
    // back over it.
    s->live_phys_written = copy->phys_written;
    s->live_phys_read = copy->phys_read;
    norwyn_spin_unlock_irqrestore(&dev->nv_lock);
    rc = 0;
  }
  kqor_free(copy, QOR_NV_SIZE);
  return rc;
}

uint64_t qor_nv_data_get_target_time(norwyn_nand_device *dev) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return 0;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  uint64_t t = qor_nv_record(s)->target_time;
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return t;
}

// Returns 1 when the target changed and 0 when it was refused or there is no state. Zero asks for
// the default lifespan counted from first use. Another value must lie after both now and first use
// and less than QOR_NV_TARGET_WINDOW_S ahead; all these bounds are exclusive.
int qor_nv_data_set_target_time(norwyn_nand_device *dev, uint64_t v) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return 0;
  uint64_t now = norwyn_getwallclocktime();
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  int done = 0;
  if (v == 0) {
    if (r->first_use != 0 && now > r->first_use) {
      r->target_time =
          r->first_use + (s->lifespan_days ? uint64_t(s->lifespan_days) * 86400 : QOR_NV_DEFAULT_LIFESPAN_S);
      done = 1;
    }
  } else if (now < v && r->first_use < v && v < now + QOR_NV_TARGET_WINDOW_S) {
    r->target_time = v;
    done = 1;
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return done;
}

namespace {
// op 0 sets the mask, 1 clears it and any other value tests it. A test needs all bits of the mask:
// flags 0x2 against mask 0x6 gives 0. A missing state or a failed guard also gives 0, so that
// answer does not prove the bits are clear.
int flags_op(norwyn_nand_device *dev, uint32_t mask, int op) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return 0;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  int rc = 0;
  if (guards_ok(r)) {
    rc = 1;
    if (op == 0) r->flags |= mask;
    else if (op == 1) r->flags &= ~mask;
    else rc = (r->flags & mask) == mask;
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return rc;
}
}  // namespace

int qor_nv_data_set_flags(norwyn_nand_device *dev, uint32_t mask) { return flags_op(dev, mask, 0); }
int qor_nv_data_clear_flags(norwyn_nand_device *dev, uint32_t mask) { return flags_op(dev, mask, 1); }
int qor_nv_data_test_flags(norwyn_nand_device *dev, uint32_t mask) { return flags_op(dev, mask, 2); }

int qor_nv_data_get_usage(norwyn_nand_device *dev, uint64_t out[8]) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return -1;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  int rc = -1;
  if (guards_ok(r)) {
    // Only the physical counters have live copies to bring in. No temperature is read and no
    // history entry is added, unlike in qor_nv_data_read.
    r->phys_written = s->live_phys_written;
    r->phys_read = s->live_phys_read;
    out[0] = r->origin;
    out[1] = r->phys_written;
    out[2] = r->logical_written;
    out[3] = r->phys_read;
    out[4] = r->logical_read;
    out[5] = r->attach_seconds;
    out[6] = r->target_time;
    out[7] = r->first_use;
    rc = 0;
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return rc;
}

// ---- the stored format record ----

void qor_nv_data_fill_eb_record(norwyn_nand_device *dev, uint8_t *opener, bool first) {
  qor_nv_state *s = state_of(dev);
  if (s == nullptr || !s->ready || opener == nullptr) return;
  const uint16_t version = uint16_t(opener[kHeaderVersionOffset] | opener[kHeaderVersionOffset + 1] << 8);
  // The scan ignores openers below version 4 as well, so a record placed in one would not be found
  // again.
  if (version < 4) return;
  const uint64_t now = norwyn_getwallclocktime();
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_data *r = qor_nv_record(s);
  r->update = now;
  kqor_memcpy(opener + QOR_NV_OPENER_OFFSET, r, QOR_NV_SIZE);
  // The opener's record bytes are the live record's: the whole image can
  // be taken.
  if (first) kqor_memcpy(s->buffer, opener, QOR_NV_OPENER_SIZE);
  // Raised after the copy: the opener carries the present number and the next copy gets a higher
  // one, which lets the scan tell them apart.
  r->sequence++;
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
}

void qor_nv_data_copy_for_opener(norwyn_nand_device *dev, uint8_t *out, uint32_t len) {
  // The pointer is tested before the lock is touched, because the lock may not be set up on a
  // device without NV data. It is loaded again under the lock, since the state may have gone in
  // between.
  if (dev == nullptr || out == nullptr || __atomic_load_n(&dev->nv_data, __ATOMIC_ACQUIRE) == nullptr) return;
  const uint64_t now = norwyn_getwallclocktime();
  // A shorter buffer gets only the front of the record; a longer one is not filled past the
  // record's end.
  const uint32_t n = len < QOR_NV_SIZE ? len : QOR_NV_SIZE;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_state *s = state_of(dev);
  if (s != nullptr && s->ready) {
    qor_nv_data *r = qor_nv_record(s);
    if (guards_ok(r)) {
      r->phys_written = s->live_phys_written;
      r->phys_read = s->live_phys_read;
      r->update = now;
      kqor_memcpy(out, r, n);
      r->sequence++;
      // No temperature is read on this path. The mark makes the next qor_nv_data_service call do
      // the history update instead.
      s->taken = true;
    }
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
}

// Untyped entry point for callers that hold only a pipeline pointer; a null pipeline does nothing,
// and a null device is caught by the callee.
void qor_nv_data_log_opener(void *pipeline, uint8_t *out, uint32_t len) {
  auto *pl = static_cast<brellan_pipeline *>(pipeline);
  if (pl != nullptr) qor_nv_data_copy_for_opener(pl->dev, out, len);
}

// Runs the update owed after a record was copied for an opener, and returns 1 if it did. Several
// copies between two calls lead to one update, since taken is a flag and not a count.
int qor_nv_data_service(norwyn_nand_device *dev) {
  // A device without NV data (minimal mode, before the history's start)
  // has no record to refresh, and its lock may not be set up.
  if (dev == nullptr || __atomic_load_n(&dev->nv_data, __ATOMIC_ACQUIRE) == nullptr) return 0;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  qor_nv_state *s = state_of(dev);
  const bool due = s != nullptr && s->ready && s->taken;
  // Cleared before the update, so a copy made while the update runs marks the record again and is
  // served by the next call.
  if (due) s->taken = false;
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  if (!due) return 0;
  // Called after the unlock because qor_nv_data_update reads the temperatures, which may sleep,
  // and then takes the same lock itself.
  qor_nv_data_update(dev, false);
  return 1;
}

// Leaves the two record flags in out alone, so qor_nv_data_get_format_info can set them first.
// Single bits are shifted down to 0 or 1: format_flags of 0x5 gives 1 for both flag_bit0 and
// flag_bit2.
void qor_nv_format_info_from_opener(const qor_eb_opener *op, qor_nv_format_info *out) {
  out->version = op->version;
  out->sectors = op->capacity_sectors;
  out->sector_size = op->sector_size;
  kqor_memcpy(out->uuid, op->volume_id, sizeof out->uuid);
  out->flag_bit0 = op->format_flags & 1u;
  out->flag_bit2 = (op->format_flags >> 2) & 1u;
  out->format_byte = op->fast_rescan;
  out->format_bit0 = op->feature_bits & 1u;
  out->format_bit1 = (op->feature_bits >> 1) & 1u;
}

int qor_nv_data_get_format_info(norwyn_nand_device *dev, qor_nv_format_info *out) {
  kqor_memset(out, 0, sizeof *out);
  qor_nv_state *s = state_of(dev);
  if (s == nullptr || !s->ready) return -1;
  int rc = -1;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  const qor_nv_data *r = qor_nv_record(s);
  // These two come from the record and are filled in even when the buffer holds no usable opener
  // and the result is -1.
  out->endurance_meter_reset = (r->flags & kFlagFormatted) ? 1 : 0;
  out->nv_scan_skipped = (r->flags & kFlagScanned) ? 1 : 0;
  const auto *op = reinterpret_cast<const qor_eb_opener *>(s->buffer);
  // A buffer that never received an opener is still zero at the front, so it fails the opcode
  // test.
  if (op->opcode == kHeaderKind && op->version >= 4 && op->version != 0xFFFF) {
    qor_nv_format_info_from_opener(op, out);
    rc = 0;
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return rc;
}

// ---- range queries ----

namespace {
// End 500 with duration 200 starts at 300. A duration longer than the end would wrap below zero,
// so such an entry is treated as starting at its own end.
uint32_t temp_start(const qor_nv_temp_entry &e) { return e.duration > e.end ? e.end : e.end - e.duration; }
}  // namespace

// Finds the run of entries lying wholly between start and end, in wall clock time, where 0 leaves
// that side open. Kinds 1 to 3 use the usage table, 4 and 5 the temperature table. With origin
// 1,000, times 10, 20, 30, 40 and the range 1,015 to 1,035, first is 1, count is 2, and the result
// spans 1,020 to 1,030. The tables must be in time order.
int qor_nv_range_search(const qor_nv_data *r, uint32_t kind, uint64_t start, uint64_t end, qor_nv_range *out) {
  kqor_memset(out, 0, sizeof *out);
  if (kind < 1 || kind > 5) return -EINVAL;
  const uint64_t O = r->origin;
  const bool usage = kind <= 3;
  uint32_t count = usage ? r->usage_count : r->temp_count;
  uint32_t cap = usage ? QOR_NV_USAGE_CAPACITY : QOR_NV_TEMP_CAPACITY;
  if (count > cap) count = cap;
  // Set before the range checks, so a caller that gets -ERANGE still learns the table's size.
  out->table_count = count;
  if (count == 0 || (start != 0 && end != 0 && start > end)) return -ERANGE;
  // A usage entry is a single moment, so both ends are its time; a temperature entry has a real
  // start and end.
  auto lo = [&](uint32_t i) -> uint64_t { return usage ? r->usage[i].time : temp_start(r->temps[i]); };
  auto hi = [&](uint32_t i) -> uint64_t { return usage ? r->usage[i].time : r->temps[i].end; };
  uint64_t s = start ? (start >= O ? start - O : 0) : lo(0);
  uint64_t e = end ? (end >= O ? end - O : 0) : hi(count - 1);
  // An end before origin was turned into 0 above, which could still match an entry at time 0, so
  // it is refused here.
  if (end != 0 && end < O) return -ERANGE;
  uint32_t first = count;
  for (uint32_t i = 0; i < count; i++)
    if (lo(i) >= s) {
      first = i;
      break;
    }
  if (first == count) return -ERANGE;
  int64_t last = -1;
  // Walks back from the newest entry and stops at first, so i never drops below zero.
  for (uint32_t i = count; i-- > first;)
    if (hi(i) <= e) {
      last = i;
      break;
    }
  // Reached when the range falls between two entries, or inside one temperature entry that does
  // not fit whole.
  if (last < int64_t(first)) return -ERANGE;
  out->first = first;
  out->count = uint32_t(last) - first + 1;
  out->start = O + lo(first);
  out->end = O + hi(uint32_t(last));
  return 0;
}

int qor_nv_data_query_history(norwyn_nand_device *dev, uint32_t kind, uint64_t start, uint64_t end,
                              qor_nv_range *out) {
  if (kind < 1 || kind > 5) {
    kqor_err("%s: Unknown history type %d\n", brellan_dev_name(dev), int(kind));
    kqor_memset(out, 0, sizeof *out);
    return -EINVAL;
  }
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return -ERANGE;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  int rc = qor_nv_range_search(qor_nv_record(s), kind, start, end, out);
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  return rc;
}

// Copies up to max entries to user memory and returns their number or a negative error. With 10
// matches and max 4 it returns 4, sets remaining to 6 and moves *start to the fifth match, so the
// caller can repeat the call. When all fit, *start is unchanged. With max 0 it only counts.
int qor_nv_data_get_history(norwyn_nand_device *dev, uint32_t kind, uint64_t *start, uint64_t end,
                            uint32_t *remaining, void *user, uint32_t max, qor_nv_range *copied) {
  if (remaining) *remaining = 0;
  if (copied) kqor_memset(copied, 0, sizeof *copied);
  if (kind < 1 || kind > 5) return -EINVAL;
  qor_nv_state *s = state_of(dev);
  if (s == nullptr) return -ERANGE;
  // The staging buffer holds at most a whole table: the caller's count
  // never sizes it.
  const uint32_t limit = QOR_NV_USAGE_CAPACITY;
  if (max > limit) max = limit;
  const uint32_t bytes = limit * QOR_NV_ENTRY_OUT;
  // Entries are gathered here under the spin lock and copied out after it, because a copy to user
  // memory can fault and sleep.
  auto *stage = static_cast<uint8_t *>(kqor_malloc(bytes));
  if (stage == nullptr) return -ENOMEM;
  // Usage entries do not fill all their output bytes; the rest reach the caller as zeros.
  kqor_memset(stage, 0, bytes);
  qor_nv_range range;
  norwyn_spin_lock_irqsave(&dev->nv_lock);
  const qor_nv_data *r = qor_nv_record(s);
  int rc = qor_nv_range_search(r, kind, *start, end, &range);
  uint32_t n = 0;
  if (rc == 0) {
    n = range.count < max ? range.count : max;
    for (uint32_t j = 0; j < n; j++) {
      uint8_t *o = stage + j * QOR_NV_ENTRY_OUT;
      uint32_t i = range.first + j;
      uint64_t a, b = 0;
      if (kind <= 3) {
        const qor_nv_usage_entry &e = r->usage[i];
        a = r->origin + e.time;
        b = kind == QOR_NV_KIND_PHYS_READ ? e.phys_read : kind == QOR_NV_KIND_PHYS_WRITTEN ? e.phys_written : e.logical_written;
        kqor_memcpy(o, &a, 8);
        kqor_memcpy(o + 8, &b, 8);
      } else {
        const qor_nv_temp_entry &e = r->temps[i];
        a = r->origin + temp_start(e);
        b = r->origin + e.end;
        kqor_memcpy(o, &a, 8);
        kqor_memcpy(o + 8, &b, 8);
        o[16] = uint8_t(kind == QOR_NV_KIND_FPGA_TEMP ? e.fpga_max : e.board_max);
        o[17] = uint8_t(kind == QOR_NV_KIND_FPGA_TEMP ? e.fpga_avg : e.board_avg);
      }
    }
    if (copied) {
      copied->first = range.first;
      copied->count = n;
      copied->table_count = range.table_count;
      if (n > 0) {
        uint64_t first_time, last_time;
        kqor_memcpy(&first_time, stage, 8);
        // A usage entry's time is its first word, while a temperature entry's end is its second,
        // hence the offset of 8.
        kqor_memcpy(&last_time, stage + (n - 1) * QOR_NV_ENTRY_OUT + (kind <= 3 ? 0 : 8), 8);
        copied->start = first_time;
        copied->end = last_time;
      }
    }
    if (remaining) *remaining = range.count - n;
    if (n < range.count) {
      uint32_t i = range.first + n;
      *start = r->origin + (kind <= 3 ? r->usage[i].time : temp_start(r->temps[i]));
    }
  }
  norwyn_spin_unlock_irqrestore(&dev->nv_lock);
  if (rc == 0 && n > 0 && kqor_copy_to_user(user, stage, size_t(n) * QOR_NV_ENTRY_OUT) != 0) rc = -EFAULT;
  kqor_free(stage, bytes);
  return rc != 0 ? rc : int(n);
}
