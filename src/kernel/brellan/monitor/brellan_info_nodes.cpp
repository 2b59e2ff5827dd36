// Card information nodes and PCIe status counters; see brellan_info_nodes.h.
#include "kernel/brellan/monitor/brellan_info_nodes.h"

#include <cstdarg>

#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/card/brellan_devinit.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Publishes a card's state as read-only text nodes and samples its PCIe status counters.
// brellan_info_nodes_create registers the device as the private pointer of its nodes, which the
// show functions get back as `d` and cast with D, so the nodes must be removed before the device
// goes away. The soft_ecc_corrections node differs from the plain show functions: its kEccSeq
// callbacks walk a private snapshot line by line. The PCIe part keeps a baseline and a ring of
// three timed snapshots in the card counters, and needs brellan_pcie_counters_init before the
// first sample.
const char *const kNamesKind2[BRELLAN_PCIE_COUNTERS] = {
    "Bad TLP",         "Bad DLLP",      "Replay timeout", "Replay rollover", "Reserved",
    "Rx TLP missing",  "Protocol error", "Clock lock loss", "PLL lock loss",  "PHY not ready",
    "Rx disparity",    "Rx 8b10b",      "Rx sym unlock"};
const char *const kNamesOther[BRELLAN_PCIE_COUNTERS] = {
    "Malformed TLP", "BAR miss",      "Unsupported message", "Internal overflow", "NAKed TLP",
    "Replayed TLP",  "Reserved",      "Clock lock loss",     "PLL lock loss",     "PHY not ready",
    "Rx disparity",  "Rx 8b10b",      "Rx sym unlock"};

// Node output: the text goes to the handle; a show answers 0 (its text's
// length is the handle's business).
int pr(kqor_info_data *h, const char *format, ...) __attribute__((format(printf, 2, 3)));
int pr(kqor_info_data *h, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kqor_info_vprintf(h, format, ap);
  va_end(ap);
  return 0;
}

norwyn_nand_device *D(void *p) { return static_cast<norwyn_nand_device *>(p); }
brellan_card_counters &C(void *p) { return D(p)->counters; }
norwyn_nand_device *master(norwyn_nand_device *dev) { return brellan_mid_cache_dev(dev); }

// The counters are consecutive 32-bit registers, so counter 3 is read at the base plus 12. They
// are read one after another and may move in between; `now` is stored as the caller gave it.
void snapshot(norwyn_nand_device *dev, brellan_pcie_snapshot *s, uint64_t now) {
  s->time = now;
  for (uint32_t i = 0; i < BRELLAN_PCIE_COUNTERS; i++)
    s->counters[i] = brellan_ctrl_read(&dev->pipeline.csr, BRELLAN_PCIE_COUNTER_BASE + 4 * i);
}

int show_dma0(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%s %d %d\n", "write", int(C(d).dma[0][0]), int(C(d).dma[0][1]));
}
int show_dma1(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%s %d %d\n", "read", int(C(d).dma[1][0]), int(C(d).dma[1][1]));
}
int show_program(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "programs issued: %20lu\npage pads:       %20lu\npage pad bytes:  %20lu\n",
                          (unsigned long)C(d).programs, (unsigned long)C(d).page_pads,
                          (unsigned long)C(d).page_pad_bytes);
}
int show_firmware(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%d\n", int(D(d)->pipeline.firmware_revision));
}
int show_bus_id(void *d, uint32_t, kqor_info_data *h) {
  // A device without a PCI device behind it answers with its own name.
  return pr(h, "%s\n", D(d)->pci_dev ? kqor_pci_name(D(d)->pci_dev) : brellan_dev_name(D(d)));
}
// The labels fix the order of the six values, so the totals and the interval differences must both
// keep the slot order of the ecc counters.
void print_ecc(kqor_info_data *h, const uint64_t v[6]) {
  kqor_info_printf(h, "ecc errors: %lu\n", (unsigned long)v[0]);
  kqor_info_printf(h, "ecc bits corrected: %lu\n", (unsigned long)v[1]);
  kqor_info_printf(h, "total equalization retry: %lu\n", (unsigned long)v[2]);
  kqor_info_printf(h, "total equalization retry attempts: %lu\n", (unsigned long)v[3]);
  kqor_info_printf(h, "total parity substitutions: %lu\n", (unsigned long)v[4]);
  kqor_info_printf(h, "total parity sub attempts: %lu\n", (unsigned long)v[5]);
}
int show_ecc(void *d, uint32_t, kqor_info_data *h) {
  print_ecc(h, C(d).ecc);
  return 0;
}
// Reading this node changes state: it prints the growth since the previous read and moves the mark
// in ecc_printed, which readers of the card share. A counter at 100 on one read and 130 on the
// next prints 30 the second time.
int show_interval_ecc(void *d, uint32_t, kqor_info_data *h) {
  brellan_card_counters &c = C(d);
  uint64_t delta[6];
  for (int i = 0; i < 6; i++) {
    // The counter is read once and the same value is used for the difference and the new mark, so
    // an error counted in between shows up in the next interval and is not lost.
    uint64_t now = c.ecc[i];
    delta[i] = now - c.ecc_printed[i];
    c.ecc_printed[i] = now;
  }
  print_ecc(h, delta);
  return 0;
}
int show_enumerated(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%s\n", D(d)->pipeline.bus_enumerated ? "yes" : "no");
}
int show_upsets(void *d, uint32_t, kqor_info_data *h) {
  const uint32_t *u = D(d)->pipeline.upset_counts;
  return pr(h, "SBEU  : %d\nSBEU-F: %d\nMBEU  : %d\n", int(u[0]), int(u[1]), int(u[2]));
}
int show_offline(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%u\n", C(d).offline_cpu_completions);
}
int show_free_requests(void *d, uint32_t, kqor_info_data *h) {
  brellan_req_engine *e = &D(d)->pipeline.reqs;
  uint32_t now = 0, low = 0;
  // The request lock is used only once the pool is ready; before that both numbers print as 0.
  // Reading the two under one lock keeps them consistent with each other.
  if (e->pool_ready) {
    norwyn_spin_lock_irqsave(&e->req_lock);
    now = e->req_free_count;
    low = e->req_free_low;
    norwyn_spin_unlock_irqrestore(&e->req_lock);
  }
  return pr(h, "current %u, min %u\n", now, low);
}
int show_alloced(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%lu\n", (unsigned long)D(d)->memstat.current);
}
int show_high(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%lu\n", (unsigned long)D(d)->memstat.peak);
}
int show_irqs(void *, uint32_t, kqor_info_data *h) { return pr(h, "not available.\n"); }

// Power monitor chip of the master pipeline.
int show_shunt(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%d\n", int(brellan_power_chip_shunt_uv(master(D(d)))));
}
int show_bus_mv(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%d\n", int(brellan_power_chip_bus_mv(master(D(d)))));
}
int show_power(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%d\n", int(brellan_power_chip_power_mw(master(D(d)))));
}
int show_current(void *d, uint32_t, kqor_info_data *h) {
  // The cast to 16 bits keeps the sign of the current: low bits of 0xFFF6 print as -10.
  return pr(h, "%d\n", int(int16_t(brellan_power_chip_current_ma(master(D(d))))));
}
int show_shunt_peaks(void *d, uint32_t, kqor_info_data *h) {
  uint32_t a = 0, b = 0;
  brellan_power_chip_shunt_peaks_uv(master(D(d)), &a, &b);
  // The second output of the call is printed first, and show_bus_peaks keeps the same order.
  return pr(h, "%d %d\n", int(b), int(a));
}
int show_bus_peaks(void *d, uint32_t, kqor_info_data *h) {
  uint32_t a = 0, b = 0;
  brellan_power_chip_bus_peaks_mv(master(D(d)), &a, &b);
  return pr(h, "%d %d\n", int(b), int(a));
}
int show_peak_power(void *d, uint32_t, kqor_info_data *h) {
  return pr(h, "%d\n", int(brellan_power_chip_peak_power_mw(master(D(d)))));
}
int show_events(void *d, uint32_t, kqor_info_data *h) {
  // Without a monitor object both lines still appear, with zeros.
  brellan_smp *s = brellan_smp_of(D(d));
  kqor_info_printf(h, "%lu\n", (unsigned long)(s ? s->throttle_events : 0));
  return pr(h, "%ld\n", (long)(s ? s->last_throttle_time : 0));
}

// ---- soft_ecc_corrections: one line per pad, the totals, the events ----

constexpr uint32_t kHistRows = 33;

// One reader's private copy of the correction histogram. Positions 0 to pads - 1 are the pad
// lines, position pads is the totals line and pads + 1 the events line. `totals` points into the
// `rows` allocation and must not be freed on its own.
struct EccSnapshot {
  uint32_t levels, pads;
  uint64_t *rows;    // kHistRows x levels
  uint64_t *totals;  // levels
  uint64_t total_bits;
  uint64_t position;
};

void snapshot_free(EccSnapshot *s) {
  if (s == nullptr) return;
  // kqor_free takes the size, so this must match the computation in ecc_start. With 4 levels it is
  // 34 x 4 = 136 cells, or 1088 bytes; zero levels still count as one so that the allocation is
  // not empty.
  size_t cells = size_t(kHistRows + 1) * (s->levels ? s->levels : 1);
  kqor_free(s->rows, cells * sizeof(uint64_t));
  kqor_free(s, sizeof *s);
}

void *ecc_start(void *d, int64_t *position, kqor_info_data *) {
  norwyn_nand_device *dev = D(d);
  // Pads are capped at 32 because rows 0 to 31 hold pads and row 32 holds the events.
  uint32_t pads = dev->pipeline.geom.total_pads < 32 ? dev->pipeline.geom.total_pads : 32;
  // With 16 pads the valid positions are 0 to 17; beyond that a null return ends the listing.
  if (*position < 0 || uint64_t(*position) > pads + 1) return nullptr;
  auto *s = static_cast<EccSnapshot *>(kqor_malloc(sizeof(EccSnapshot)));
  if (s == nullptr) return nullptr;
  const brellan_card_counters &c = dev->counters;
  // A card without a histogram gets zero levels, and its lines then show just the label and a
  // total of 0.
  s->levels = c.correction_histogram ? c.correction_levels : 0;
  s->pads = pads;
  size_t cells = size_t(kHistRows + 1) * (s->levels ? s->levels : 1);
  s->rows = static_cast<uint64_t *>(kqor_malloc(cells * sizeof(uint64_t)));
  if (s->rows == nullptr) {
    kqor_free(s, sizeof *s);
    return nullptr;
  }
  kqor_memset(s->rows, 0, cells * sizeof(uint64_t));
  // The totals use the extra row behind the 33 copied ones, already cleared by the memset above.
  s->totals = s->rows + size_t(kHistRows) * s->levels;
  s->total_bits = 0;
  // The sums below are built from this copy and not from the live counters, so the pad lines and
  // the totals of one snapshot agree even while corrections go on. A later start takes a new
  // snapshot.
  for (uint32_t r = 0; r < kHistRows && s->levels; r++)
    for (uint32_t l = 0; l < s->levels; l++) s->rows[r * s->levels + l] = c.correction_histogram[r * s->levels + l];
  for (uint32_t p = 0; p < pads; p++)
    for (uint32_t l = 0; l < s->levels; l++) {
      s->totals[l] += s->rows[p * s->levels + l];
      // Index l stands for l + 1 bits, so a count of 5 at index 2 adds 15 to the bit total. The
      // events row is left out of both sums.
      s->total_bits += uint64_t(l + 1) * s->rows[p * s->levels + l];
    }
  s->position = uint64_t(*position);
  return s;
}

void *ecc_next(void *, void *it, int64_t *position) {
  auto *s = static_cast<EccSnapshot *>(it);
  ++*position;
  // Past the events line the snapshot is freed and null returned, so ecc_stop has nothing left to
  // free.
  if (uint64_t(*position) > s->pads + 1) {
    snapshot_free(s);
    return nullptr;
  }
  s->position = uint64_t(*position);
  return s;
}

void ecc_stop(void *, void *it, kqor_info_data *) {
  // The last next() freed the snapshot; an early stop frees it here.
  if (it != nullptr) snapshot_free(static_cast<EccSnapshot *>(it));
}

int ecc_show(void *, void *it, kqor_info_data *h) {
  auto *s = static_cast<EccSnapshot *>(it);
  const uint64_t *row;
  uint64_t total = 0;
  if (s->position < s->pads) {
    kqor_info_printf(h, "pad %u:", unsigned(s->position));
    row = s->rows + s->position * s->levels;
    for (uint32_t l = 0; l < s->levels; l++) total += uint64_t(l + 1) * row[l];
  } else if (s->position == s->pads) {
    kqor_info_printf(h, "totals:");
    row = s->totals;
    total = s->total_bits;
  } else {
    kqor_info_printf(h, "events:");
    row = s->rows + size_t(32) * s->levels;
    // Events are summed as plain counts, without the weight of l + 1 that the pad and totals lines
    // use.
    for (uint32_t l = 0; l < s->levels; l++) total += row[l];
  }
  for (uint32_t l = 0; l < s->levels; l++) kqor_info_printf(h, " %u=%lu", l + 1, (unsigned long)row[l]);
  return pr(h, " total=%lu\n", (unsigned long)total);
}

const kqor_info_seq_ops kEccSeq = {ecc_start, ecc_next, ecc_stop, ecc_show};

struct NodeDef {
  const char *name;
  kqor_info_show_fn show;
};

}  // namespace

int brellan_board_info_show(void *d, uint32_t, kqor_info_data *h) {
  norwyn_nand_device *dev = D(d);
  const brellan_pipeline *pl = &dev->pipeline;
  // The raw capacity in 64 bits: EBs x pages x page bytes exceeds 32 bits.
  uint64_t bytes = uint64_t(pl->geom.eb_count) * pl->geom.block_pages * pl->geom.page_size;
  kqor_info_printf(h, "Norwyn %s\n", dev->product_name);
  // Adding half a GiB before the shift rounds to the nearest one: 1.5 GiB prints as 2.
  kqor_info_printf(h, "   Size:         %d GBytes unformatted\n", int((bytes + (1ull << 29)) >> 30));
  kqor_info_printf(h, "   Product:      %s\n", dev->product_name);
  kqor_info_printf(h, "   SN:           %s\n", dev->serial_text);
  kqor_info_printf(h, "   Curr FW Ver:  %d\n", int(brellan_firmware_revision(&pl->csr)));
  uint32_t type = pl->nand_part_flag, em = pl->identity.enhanced_mlc;
  const char *text = type == 0 ? "SLC" : type == 1 ? "MLC" : "unknown";
  if (em == 0)
    kqor_info_printf(h, "   NAND type:    %s (%d)\n", text, int(type));
  else
    kqor_info_printf(h, "   NAND type:    %s (em-%d)\n", "SLC", int(type));
  uint32_t t = brellan_ctrl_read(&pl->csr, BRELLAN_SYSMON_TEMP);
  // The register carries the average in its low 16 bits and the maximum in its high 16 bits.
  int avg = brellan_sysmon_temp_c(t & 0xFFFF), max = int16_t(brellan_sysmon_temp_c(t >> 16));
  kqor_info_printf(h, "   Internal temp: %d C avg, %d C max\n", avg, max);
  uint32_t limit = 0, release = 0;
  brellan_get_core_temp_limits(dev, &limit, &release);
  if (avg >= int(release))
    kqor_info_printf(h, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
  return 0;
}

int brellan_info_nodes_create(norwyn_nand_device *dev) {
  // With no parent directory the nodes are simply left out and the call still succeeds.
  if (brellan_info_dir == nullptr) return 0;
  int rc = kqor_info_create_dir(brellan_info_dir, dev->dev_name, &dev->info_dir);
  if (rc != 0) {
    // The pointer is cleared on failure so that brellan_info_nodes_remove skips this directory.
    dev->info_dir = nullptr;
    return rc;
  }
  const NodeDef nodes[] = {
      {"dma0", show_dma0},
      {"dma1", show_dma1},
      {"program", show_program},
      {"firmware_version", show_firmware},
      {"bus_id", show_bus_id},
      {"board_info", brellan_board_info_show},
      {"ecc", show_ecc},
      {"interval-ecc", show_interval_ecc},
      {"bus_enumerated", show_enumerated},
      {"fpga_upsets", show_upsets},
      {"completions_queued_for_offline_cpu", show_offline},
      {"free_requests", show_free_requests},
  };
  // A text node that cannot be made does not fail the call; only the directories decide the return
  // code.
  for (const NodeDef &n : nodes) {
    kqor_info_create_text(dev->info_dir, n.name, 0444, n.show, dev);
    // The sequence node is tied to the bus_enumerated entry and is created right after it, so
    // removing that entry from the table would drop soft_ecc_corrections too.
    if (n.show == show_enumerated)
      kqor_info_create_seqf(dev->info_dir, "soft_ecc_corrections", 0444, &kEccSeq, dev);
  }
  // On an error here or in the power monitor directory, what was already created stays in place
  // until brellan_info_nodes_remove is called.
  if ((rc = kqor_info_create_dir(dev->info_dir, "mem_stats", &dev->mem_stats_node)) != 0) {
    dev->mem_stats_node = nullptr;
    return rc;
  }
  kqor_info_create_text(dev->mem_stats_node, "alloced_bytes", 0444, show_alloced, dev);
  kqor_info_create_text(dev->mem_stats_node, "high_bytes", 0444, show_high, dev);
  if (dev->power_monitor_present) {
    if ((rc = kqor_info_create_dir(dev->info_dir, "power_monitor", &dev->power_monitor_node)) != 0) {
      dev->power_monitor_node = nullptr;
      return rc;
    }
    const NodeDef power[] = {
        {"shunt_microvolts", show_shunt},        {"bus_millivolts", show_bus_mv},
        {"power_milliwatts", show_power},        {"current_milliamps", show_current},
        {"shunt_peaks_microvolts", show_shunt_peaks}, {"bus_peaks_millivolts", show_bus_peaks},
        {"power_peak_milliwatts", show_peak_power},   {"event_counter", show_events},
    };
    for (const NodeDef &n : power) kqor_info_create_text(dev->power_monitor_node, n.name, 0444, n.show, dev);
  }
  kqor_info_create_text(dev->info_dir, "irqs", 0444, show_irqs, dev);
  return 0;
}

void brellan_info_nodes_remove(norwyn_nand_device *dev) {
  // The subdirectories go before the directory that contains them. Clearing the pointers
  // afterwards makes a second call do nothing.
  if (dev->power_monitor_node) kqor_info_remove_node(&dev->power_monitor_node);
  if (dev->mem_stats_node) kqor_info_remove_node(&dev->mem_stats_node);
  if (dev->info_dir) kqor_info_remove_node(&dev->info_dir);
  dev->power_monitor_node = dev->mem_stats_node = dev->info_dir = nullptr;
}

void brellan_pcie_counters_init(norwyn_nand_device *dev) {
  brellan_card_counters &c = dev->counters;
  kqor_memset(&c.pcie_baseline, 0, sizeof c.pcie_baseline);
  kqor_memset(c.pcie_slots, 0, sizeof c.pcie_slots);
  c.pcie_index = 0;
  // The baseline is read before the control register is written and carries time 0. The cleared
  // slots also have time 0, so the first sample is due once `now` exceeds the sample interval, and
  // it lands in slot 1.
  snapshot(dev, &c.pcie_baseline, 0);
  brellan_ctrl_write(&dev->pipeline.csr, BRELLAN_PCIE_COUNTER_CONTROL, 0x80000000u);
}

void brellan_pcie_counters_sample(norwyn_nand_device *dev, uint64_t now) {
  brellan_card_counters &c = dev->counters;
  // The age of the newest slot limits the rate: calls may come more often, and an age of exactly
  // the interval is still too early.
  if (now - c.pcie_slots[c.pcie_index].time <= BRELLAN_PCIE_SAMPLE_US) return;
  // The index runs 0, 1, 2, 0, so a new sample overwrites the oldest of the three and pcie_index
  // points at the newest.
  c.pcie_index = (c.pcie_index + 1) % 3;
  snapshot(dev, &c.pcie_slots[c.pcie_index], now);
}

// The table has BRELLAN_PCIE_COUNTERS entries in the order of the snapshot counters, so one index
// serves both. The strings are static and must not be freed.
const char *const *brellan_pcie_counter_names(norwyn_nand_device *dev) {
  return dev->pipeline.controller_kind_2 ? kNamesKind2 : kNamesOther;
}
