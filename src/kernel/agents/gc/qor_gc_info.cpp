// The groomer's information nodes; see qor_gc_info.h.
#include "kernel/agents/gc/qor_gc_info.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/agents/groomer/qor_groomer_tune.h"
#include "kernel/core/kqor_info.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// The node list is expanded here into ids and again at kRows into rows, so ids, rows and
// NODE_COUNT share one order, and a node added to the list reaches both.
enum node_id {
#define QOR_GC_NODE(id, name, type, mode, rd, wr) NODE_##id,
#include "kernel/agents/gc/qor_gc_info_nodes.def"
#undef QOR_GC_NODE
  NODE_COUNT
};

const char *dev(const qor_gc *gc) { return kqor_dev_name(gc->log->bus_name); }
const char *log_name(const qor_gc *gc) { return gc->log->name; }
// May be null; the nodes that use the groomer test for that. Only the first groomer entry is shown
// through this directory.
qor_groomer *groomer(const qor_gc *gc) { return gc->groomer[0]; }

uint64_t rd_active_eb(qor_gc *gc) { return __atomic_load_n(&gc->active_eb, __ATOMIC_ACQUIRE); }
uint64_t rd_runway(qor_gc *gc) { return qor_gc_runway(gc); }
uint64_t rd_low_water(qor_gc *gc) { return qor_gc_low_water(gc); }
uint64_t rd_high_water(qor_gc *gc) { return qor_gc_high_water(gc); }
uint64_t rd_low_delta(qor_gc *gc) { return gc->low_water_delta; }
uint64_t rd_high_delta(qor_gc *gc) { return gc->high_water_delta; }
uint64_t rd_harder(qor_gc *gc) { return gc->groom_harder_threshold; }
uint64_t rd_consider_idle(qor_gc *gc) { return gc->consider_idle_rate; }
uint64_t rd_idle_groom(qor_gc *gc) { return gc->idle_groom_rate; }
uint64_t rd_buffer(qor_gc *gc) { return groomer(gc) ? groomer(gc)->buffer_kib : 0; }
uint64_t rd_oldest_interval(qor_gc *gc) { return gc->oldest_interval_ms; }
uint64_t rd_oldest_count(qor_gc *gc) { return gc->oldest_count; }
uint64_t rd_cache_1(qor_gc *gc) { return gc->cache_thresholds[0]; }
uint64_t rd_cache_2(qor_gc *gc) { return gc->cache_thresholds[1]; }
uint64_t rd_cache_3(qor_gc *gc) { return gc->cache_thresholds[2]; }
uint64_t rd_cache_4(qor_gc *gc) { return gc->cache_thresholds[3]; }
uint64_t rd_max_vbm(qor_gc *gc) { return groomer(gc) ? groomer(gc)->max_vbm_runs : 0; }

// A water-mark delta: refused below one EB's units, else stored under
// "qor_leb" and the reserve recomputed.
void set_delta(qor_gc *gc, uint64_t v, bool low) {
  qor_log *log = gc->log;
  const uint32_t per_eb = log->lebs.layout.units_per_eb;
  const char *which = low ? "low" : "high";
  // The lock covers just the setter. The messages and the reserve update come after the release.
  norwyn_spin_lock(&log->lebs.lock);
  const int rc = low ? qor_gc_set_low_water_delta(gc, v) : qor_gc_set_high_water_delta(gc, v);
  norwyn_spin_unlock(&log->lebs.lock);
  // A refusal returns here, before the reserve is touched. The message names units_per_eb as the
  // smallest value accepted.
  if (rc) {
    kqor_print(KQOR_INFO_PREFIX "%s: %s water delta %lu too small (minimum %u) for log %s\n", dev(gc), which,
               (unsigned long)v, per_eb, log_name(gc));
    return;
  }
  kqor_print(KQOR_INFO_PREFIX "%s: set %s water delta to %lu packets for log %s\n", dev(gc), which, (unsigned long)v,
             log_name(gc));
  if (log->created) qor_log_update_reserve(log);
}
void wr_low_delta(qor_gc *gc, uint64_t v) { set_delta(gc, v, true); }
void wr_high_delta(qor_gc *gc, uint64_t v) { set_delta(gc, v, false); }
// The limit is applied to the 64-bit value before it is narrowed: 150 becomes 98, and 0x100000005
// also becomes 98 instead of wrapping to 5.
void wr_harder(qor_gc *gc, uint64_t v) { qor_gc_set_groom_harder_threshold(gc, v > 98 ? 98 : uint32_t(v)); }
void wr_consider_idle(qor_gc *gc, uint64_t v) { gc->consider_idle_rate = uint32_t(v); }
void wr_idle_groom(qor_gc *gc, uint64_t v) { gc->idle_groom_rate = uint32_t(v); }
void wr_buffer(qor_gc *gc, uint64_t v) {
  if (groomer(gc)) qor_groomer_set_buffer_kib(groomer(gc), uint32_t(v));
}
void wr_oldest_interval(qor_gc *gc, uint64_t v) {
  gc->oldest_interval_ms = uint32_t(v);
  if (v > 100)
    kqor_print(KQOR_INFO_PREFIX "%s: set groom oldest leb interval to %ums for log %s\n", dev(gc), unsigned(v),
               log_name(gc));
  else
    kqor_print(KQOR_INFO_PREFIX "%s: oldest groom value should be greater than 1/10 second (100)\n", dev(gc));
}
void wr_oldest_count(qor_gc *gc, uint64_t v) {
  if (gc->log->lebs.info.cache_format) return;
  gc->oldest_count = uint32_t(v);
  // Zero is stored like any other count; just the message differs.
  if (v == 0)
    kqor_print(KQOR_INFO_PREFIX "%s: disable oldest groomer for log %s\n", dev(gc), log_name(gc));
  else
    kqor_print(KQOR_INFO_PREFIX "%s: set groom oldest leb count to %u for log %s\n", dev(gc), unsigned(v),
               log_name(gc));
}
// The index counts from 0 but the message counts from 1, to match the wr_cache_1 to wr_cache_4
// names; the callers pass 0 to 3.
void set_cache(qor_gc *gc, uint32_t i, uint64_t v) {
  gc->cache_thresholds[i] = uint32_t(v);
  kqor_print(KQOR_INFO_PREFIX "%s: set groom ditch threshold %u to %u for log %s\n", dev(gc), i + 1, unsigned(v),
             log_name(gc));
}
void wr_cache_1(qor_gc *gc, uint64_t v) { set_cache(gc, 0, v); }
void wr_cache_2(qor_gc *gc, uint64_t v) { set_cache(gc, 1, v); }
void wr_cache_3(qor_gc *gc, uint64_t v) { set_cache(gc, 2, v); }
void wr_cache_4(qor_gc *gc, uint64_t v) { set_cache(gc, 3, v); }
void wr_max_vbm(qor_gc *gc, uint64_t v) {
  // A value wider than 32 bits is passed on as 0, which lies outside the accepted 1..100. Plain
  // narrowing would turn 0x100000005 into 5 and let it through.
  if (groomer(gc)) qor_groomer_set_max_vbm_runs(groomer(gc), v > 0xFFFFFFFFull ? 0 : uint32_t(v));
}

// One value node. A null write makes the node read-only, answered with -EACCES; read is called
// without a test, so each row needs one.
struct node_row {
  const char *name;
  uint32_t type;
  uint32_t mode;
  uint64_t (*read)(qor_gc *);
  void (*write)(qor_gc *, uint64_t);
};

const node_row kRows[NODE_COUNT] = {
#define QOR_GC_NODE(id, name, type, mode, rd, wr) {name, type, mode, rd, wr},
#include "kernel/agents/gc/qor_gc_info_nodes.def"
#undef QOR_GC_NODE
};

}  // namespace

// What a value node gets as its data pointer. The handler receives one pointer, so this pairs the
// gc with the node's index in kRows.
struct qor_gc_info_binding {
  struct qor_gc *gc;
  uint32_t row;
};

// The value nodes hold pointers into bind, so this block must keep its address and stay allocated
// until the directory is gone.
struct qor_gc_info {
  struct kqor_info_node *dir;
  struct qor_gc_info_binding bind[NODE_COUNT];
};

namespace {

// Serves the value nodes through their binding. The write part runs before the read part, so a
// call that carries both reads back the value as it stands after the write.
int value_handler(void *data, uint32_t command, kqor_info_value *get, kqor_info_value *set) {
  auto *b = static_cast<qor_gc_info_binding *>(data);
  const node_row &row = kRows[b->row];
  const uint32_t width = row.type == KQOR_INFO_U64 ? 8 : 4;
  if (set && set->buffer && (command & KQOR_INFO_CMD_WRITE)) {
    if (!row.write) return -EACCES;
    uint64_t v = 0;
    // At most the node's width is copied over a zeroed v, so a short buffer leaves the upper bytes
    // 0: with two bytes 05 00, v is 5. This relies on little-endian order.
    std::memcpy(&v, set->buffer, set->count < width ? set->count : width);
    row.write(b->gc, v);
  }
  if (get && get->buffer) {
    const uint64_t v = row.read(b->gc);
    // Four-byte nodes copy from the narrowed value, so the low half is returned whatever the byte
    // order. The copy is cut to the caller's buffer.
    const uint32_t v32 = uint32_t(v);
    std::memcpy(get->buffer, width == 8 ? static_cast<const void *>(&v) : static_cast<const void *>(&v32),
                get->count < width ? get->count : width);
  }
  return 0;
}

int show_internals(void *data, uint32_t, kqor_info_data *h) {
  qor_groomer *g = groomer(static_cast<qor_gc *>(data));
  if (!g) return kqor_info_printf(h, "no groomer\n") < 0 ? -EIO : 0;
  char buf[1024];
  qor_groomer_internals(g, buf, sizeof buf);
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  kqor_info_printf(h, "%s", buf);
  return 0;
}

int show_stats(void *data, uint32_t, kqor_info_data *h) {
  const qor_gc *gc = static_cast<qor_gc *>(data);
  kqor_info_printf(h, "Blocks Erased: %d Bytes: %lu\n", int(gc->blocks_erased), (unsigned long)gc->bytes_erased);
  kqor_info_printf(h, "Data copied: %lu\n", (unsigned long)gc->data_copied);
  return 0;
}

int show_state(void *data, uint32_t, kqor_info_data *h) {
  qor_groomer *g = groomer(static_cast<qor_gc *>(data));
  // Without a groomer the node still answers, with the stopped state's name.
  kqor_info_printf(h, "%s\n", g ? qor_groomer_state_name(g) : "QOR_GRM_STOPPED");
  return 0;
}

int show_effectiveness(void *data, uint32_t, kqor_info_data *h) {
  const qor_gc *gc = static_cast<qor_gc *>(data);
  static const uint32_t windows[4] = {1, 10, 100, 1000};
  for (uint32_t i = 0; i < 4; i++) {
    kqor_info_printf(h, "last %u sample%s: ", windows[i], windows[i] == 1 ? "" : "s");
    // A window is shown once it has enough samples: with 50 samples, the windows of 1 and 10 print
    // a value and those of 100 and 1000 print "insufficient data".
    if (gc->effect_samples < windows[i]) {
      kqor_info_printf(h, "insufficient data\n");
    } else {
      const uint32_t v = gc->effect_avg[i];
      // The averages are kept in hundredths, and the two-digit fraction keeps its leading zero:
      // 705 prints as 7.05.
      kqor_info_printf(h, "%d.%02d\n", int(v / 100), int(v % 100));
    }
  }
  return 0;
}

}  // namespace

// Each step runs only while rc is 0, so the first error skips the rest and is the one returned.
// *out stays null unless every node was made.
int qor_gc_info_create(struct kqor_info_node *log_dir, struct qor_gc *gc, struct qor_gc_info **out) {
  *out = nullptr;
  auto *info = static_cast<qor_gc_info *>(kqor_malloc(sizeof(qor_gc_info)));
  if (!info) return -ENOMEM;
  // Zeroing leaves dir null until the directory exists, which is how qor_gc_info_remove knows
  // whether there is one to remove.
  std::memset(info, 0, sizeof(*info));
  int rc = kqor_info_create_dir(log_dir, "groomer", &info->dir);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "internals", 0444, show_internals, gc);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "stats", 0444, show_stats, gc);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "state", 0444, show_state, gc);
  if (rc == 0) rc = kqor_info_create_text(info->dir, "effectiveness", 0444, show_effectiveness, gc);
  for (uint32_t i = 0; rc == 0 && i < NODE_COUNT; i++) {
    // The binding is filled before its node is created, so a read that arrives as soon as the node
    // exists finds it complete.
    info->bind[i] = qor_gc_info_binding{gc, i};
    const node_row &row = kRows[i];
    rc = kqor_info_create_proc(info->dir, row.name, row.type, row.mode, value_handler, &info->bind[i],
                               row.type == KQOR_INFO_U64 ? 8 : 4);
  }
  if (rc) {
    // The normal removal also undoes a partial build, whether or not the directory was made.
    qor_gc_info_remove(&info);
    return rc;
  }
  *out = info;
  return 0;
}

void qor_gc_info_remove(struct qor_gc_info **pinfo) {
  qor_gc_info *info = *pinfo;
  if (!info) return;
  // The directory goes before the memory: its value nodes point into info->bind, and freeing first
  // would leave their handlers with dangling pointers.
  if (info->dir) kqor_info_remove_node(&info->dir);
  kqor_free(info, sizeof(*info));
  *pinfo = nullptr;
}
