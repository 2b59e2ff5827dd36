/*
 * Prints a pipeline's state to the log: firmware identity, registers, software counters, PCIe
 * counters and configuration space. A full dump gathers a context with a copy of the ring
 * progress, walks a table of register lines if the four windows are mapped, and ends with the
 * parts that can do without them. Text specs of bit ranges drive the decoding, so a plain register
 * needs a table row and no code. The locked entry and the channel hook share one spin lock, while
 * the walks over all devices hold the device list lock.
 */
#include "kernel/brellan/diag/brellan_dump.h"

#include <cstdio>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/brellan/nand/brellan_timing.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

// When set, this supplies the ring snapshot in place of the installed ring. ring_state zeroes the
// output before the call, so a field the function leaves alone prints as 0.
void (*brellan_dump_ring_state_fn)(brellan_pipeline *pl, brellan_dump_rings *out);

namespace {

// One locked dump at a time: two dumps would interleave their lines.
norwyn_spinlock *dump_lock() {
  static norwyn_spinlock lock;
  // The static initialiser runs the lock's init once, on the first call, before a caller gets the
  // address. The comma expression only turns that call into a value.
  static const bool ready = (norwyn_init_spin(&lock, "qor_dump"), true);
  (void)ready;
  return &lock;
}

enum cond_kind { ALL, EIGHT, NOT_K2, DQ };
enum window_kind { C, D0, D1, P };
// Output that one register with one field spec cannot express. A LINE_CALL row names it and
// dump_special prints it.
enum special_kind {
  MSI, POWER, TIMING, PACKET_TAGS, BANK_COUNTERS, BANK_STATUS, BANK_STATUS_ST, BANK_STATUS_ST2, CMD_FIFO,
  ADDRESS_QUEUES, DATA_QUEUES, CMD_FIFO_COUNTS, CMD_REMAINING, CMD_HOST, CMPL_HOST, DMA_WRITE,
  CMD_ENGINE_CONTROL, DMA_READ, RBER
};
// LINE_MORE reads nothing: it decodes further fields of the value the latest LINE_REG row read, so
// it has to come after its register in the table.
enum line_kind { LINE_REG, LINE_MORE, LINE_TEXT, LINE_CALL };

// One table row. The macros fill the members a kind does not use with placeholders, so win C and
// special MSI mean nothing on rows such as LINE_TEXT; only a LINE_CALL row's special is looked at.
struct reg_line {
  line_kind kind;
  cond_kind cond;
  window_kind win;
  uint32_t offset;
  const char *label;
  const char *fields;
  special_kind special;
};

// The order of the rows in the .def file is the order of the printed lines.
const reg_line kLines[] = {
#define REG(c, w, o, l, f) {LINE_REG, c, w, o, l, f, MSI},
#define MORE(c, l, f) {LINE_MORE, c, C, 0, l, f, MSI},
#define TEXT(c, t) {LINE_TEXT, c, C, 0, t, "", MSI},
#define CALL(c, id) {LINE_CALL, c, C, 0, "", "", id},
#include "kernel/brellan/diag/brellan_dump_regs.def"
#undef REG
#undef MORE
#undef TEXT
#undef CALL
};

enum dma_kind { DMA_REG, DMA_DEC, DMA_CTRL, DMA_FIFO, DMA_ENG };
// label is used as a printf format with the engine name as its one argument, so it may hold at
// most one %s, and a literal percent sign must be doubled.
struct dma_line {
  dma_kind kind;
  uint32_t offset;
  const char *label;
  const char *fields;
  bool hi;
};
const dma_line kDmaLines[] = {
#define DREG(o, l, f) {DMA_REG, o, l, f, false},
#define DDEC(o, l) {DMA_DEC, o, l, "", false},
#define DCTRL(o) {DMA_CTRL, o, "", "", false},
#define DFIFO(o, l, h) {DMA_FIFO, o, l, "", h},
#define DENG(o) {DMA_ENG, o, "eng state", "", false},
#include "kernel/brellan/diag/brellan_dump_dma.def"
#undef DREG
#undef DDEC
#undef DCTRL
#undef DFIFO
#undef DENG
};

// What one dump hands to its printers. It is cleared with memset, so the members must stay plain
// data. banks and eight come from a register, which is why brellan_dump_state fills them in only
// after it has checked the windows.
struct dump_ctx {
  brellan_pipeline *pl;
  const char *name;
  bool eight;
  bool kind2;
  bool data_queues;
  uint32_t banks;
  brellan_dump_rings rings;
};

const char *pl_name(const brellan_pipeline *pl) { return pl->dev ? brellan_dev_name(pl->dev) : KQOR_NO_DEV_NAME; }

// Takes bits hi to lo, both included, down to bit 0: bits(0x00030200, 17, 10) shifts by 10 and
// masks eight bits, giving 0xC0. A width of 32 returns v at once, because shifting 1u by 32 is
// undefined. hi must not be below lo.
uint32_t bits(uint32_t v, uint32_t hi, uint32_t lo) {
  const uint32_t width = hi - lo + 1;
  return width >= 32 ? v : (v >> lo) & ((1u << width) - 1u);
}

volatile uint8_t *window(const brellan_pipeline *pl, window_kind w) {
  switch (w) {
    case C: return pl->csr.ctrl;
    case D0: return pl->csr.dma0;
    case D1: return pl->csr.dma1;
    case P: return pl->csr.pcie;
  }
  return nullptr;
}

// Only the controller window can need the indirect path. There each read takes the module-wide
// lock and waits 50 us, so the length of a dump grows with the number of controller rows.
uint32_t read_reg(const brellan_pipeline *pl, window_kind w, uint32_t offset) {
  if (w == C) return brellan_ctrl_read(&pl->csr, offset);
  return kqor_csr_read_direct(window(pl, w) + offset);
}

// Appends the fields of `spec` ("name:hi-lo[x|w]|...") decoded from v.
void append_fields(char *out, size_t size, uint32_t v, const char *spec) {
  // Text already in out is kept and size is that of the whole buffer, so the callers can print a
  // label first and add the fields behind it.
  size_t used = strlen(out);
  const char *p = spec;
  while (*p && used + 1 < size) {
    const char *end = strchr(p, '|');
    if (!end) end = p + strlen(p);
    // The search runs backwards from the end of the entry, so the last colon separates the name
    // from the bit range and a name may contain colons itself.
    const char *colon = end;
    while (colon > p && *colon != ':') colon--;
    unsigned hi = 0, lo = 0;
    char mode = 0;
    const char *q = colon + 1;
    while (q < end && *q >= '0' && *q <= '9') hi = hi * 10 + unsigned(*q++ - '0');
    // A single number is a one-bit field: "full:1" gives hi and lo 1. With a dash lo starts again
    // from 0 and takes the second number, so "state:3-0x" gives hi 3, lo 0 and the mode x.
    lo = hi;
    if (q < end && *q == '-') {
      lo = 0;
      q++;
      while (q < end && *q >= '0' && *q <= '9') lo = lo * 10 + unsigned(*q++ - '0');
    }
    // x prints hex, w hex padded to six digits, and no letter decimal.
    if (q < end) mode = *q;
    const uint32_t f = bits(v, hi, lo);
    const int n = int(colon - p);
    int w;
    if (mode == 'x')
      w = snprintf(out + used, size - used, " %.*s=0x%x", n, p, f);
    else if (mode == 'w')
      w = snprintf(out + used, size - used, " %.*s=0x%06x", n, p, f);
    else
      w = snprintf(out + used, size - used, " %.*s=%u", n, p, f);
    if (w < 0) return;
    used += size_t(w);
    // snprintf returns the length it wanted, not what fitted. Reaching size means the text was
    // cut, and going on would make size - used wrap to a huge value.
    if (used >= size) return;
    p = *end ? end + 1 : end;
  }
}

void print_reg(const char *name, const char *label, uint32_t v, const char *fields) {
  char line[512];
  const size_t len = strlen(label);
  // A label that brings its own colon gets no equals sign. Testing len first keeps an empty label
  // from being indexed before its start.
  if (len && label[len - 1] == ':')
    snprintf(line, sizeof line, "%s   0x%08x", label, v);
  else
    snprintf(line, sizeof line, "%s = 0x%08x", label, v);
  append_fields(line, sizeof line, v, fields);
  kqor_info("%s: %s\n", name, line);
}

void print_more(const char *name, const char *label, uint32_t v, const char *fields) {
  char line[512];
  snprintf(line, sizeof line, "    %s:", label);
  append_fields(line, sizeof line, v, fields);
  kqor_info("%s: %s\n", name, line);
}

const char *const kDmaFifo = "empty:0|full:1|ovr_cnt:9-2|und_cnt:17-10|wd_cnt:27-18";

// Control and status bits share one register. Both lines are decoded from a single read, so they
// describe the same moment even while the engine runs.
void dump_engine_control(const dump_ctx &c, window_kind w, uint32_t offset) {
  const uint32_t v = read_reg(c.pl, w, offset);
  print_reg(c.name, "ctrl", v, "IEnable:0|IActive:1|Start:8|Stop:9");
  print_reg(c.name, "stat", v, "Running:10|Complete:11|Error:12|SWStop:13|HWStop:14|AlignErr:15");
}

// Prints the same rows for either DMA engine: D0 is the write side, s2c, and any other window is
// taken as the read side, c2s. The window decides the base address, the name put into the labels
// and the fields that differ.
void dump_dma_engine(const dump_ctx &c, window_kind w) {
  const bool write = w == D0;
  const char *engine = write ? "s2c" : "c2s";
  kqor_info("%s: DMA %s %s:\n", c.name, write ? "WRITE" : "READ", engine);
  for (const dma_line &d : kDmaLines) {
    char label[64];
    snprintf(label, sizeof label, d.label, engine);
    // dump_engine_control does its own read for DMA_CTRL rows, so reading here as well would
    // access the register twice.
    const uint32_t v = d.kind == DMA_CTRL ? 0 : read_reg(c.pl, w, d.offset);
    switch (d.kind) {
      case DMA_REG: print_reg(c.name, label, v, d.fields); break;
      case DMA_DEC: kqor_info("%s: %s = %u\n", c.name, label, v); break;
      case DMA_CTRL: dump_engine_control(c, w, d.offset); break;
      case DMA_FIFO: {
        char spec[160];
        snprintf(spec, sizeof spec, "pfull:28|%s%s", kDmaFifo, d.hi && write ? "|adrhi_non0:28" : "");
        print_reg(c.name, label, v, spec);
        break;
      }
      case DMA_ENG:
        print_reg(c.name, label, v, write ? "state:3-0x|q_ready:4|cmd_rdy:5|tx_ready:6"
                                          : "state:3-0x|data_ready:4|cmd_rdy:5|tx_ready:6");
        break;
    }
  }
}

// One byte of a bank queue register: the bank's flags and counts.
void dump_queue_bytes(const dump_ctx &c, const char *kind, uint32_t reg, uint32_t first) {
  const uint32_t v = read_reg(c.pl, C, reg);
  for (uint32_t j = 0; j < 4; ++j) {
    // Byte j belongs to bank first + j: with first 4, bits 23 to 16 (j = 2) describe bank 6. All
    // four lines come from one read, and the raw value appears on the first of them only.
    const uint32_t b = bits(v, 8 * j + 7, 8 * j);
    char raw[24] = "";
    if (j == 0) snprintf(raw, sizeof raw, " 0x%08x", v);
    kqor_info("%s: %s queue bank%u status:%s pfull=%u empty=%u full=%u und_cnt=%u ovr_cnt=%u\n", c.name, kind,
              first + j, raw, bits(b, 2, 2), bits(b, 0, 0), bits(b, 1, 1), bits(b, 4, 3), bits(b, 7, 5));
  }
}

// Per-bank register groups: banks 0-3, and 4-7 with eight banks.
const uint32_t kStatusRegs[8] = {0x700, 0x760, 0x764, 0x768, 0x76C, 0x770, 0x774, 0x778};
const uint32_t kStatusStRegs[8] = {0x730, 0x754, 0x758, 0x75C, 0x790, 0x794, 0x798, 0x79C};
const uint32_t kStatusSt2Regs[8] = {0x7BC, 0x7C0, 0x7C4, 0x7C8, 0x7CC, 0x7D0, 0x7D4, 0x7D8};
const uint32_t kCmdFifoRegs[8] = {0x704, 0x710, 0x740, 0x744, 0x780, 0x784, 0x788, 0x78C};

// The index into regs is the bank number; a table is needed because the offsets do not all follow
// one stride. c.eight holds only for a bank count of 8, and any other count prints the first four
// banks.
void dump_bank_group(const dump_ctx &c, const uint32_t regs[8],
                     void (*printer)(brellan_pipeline *, uint32_t, uint32_t)) {
  const uint32_t n = c.eight ? 8 : 4;
  for (uint32_t b = 0; b < n; ++b) printer(c.pl, b, read_reg(c.pl, C, regs[b]));
}

// The tags wrap at their masks, so they are compared for inequality and not for order: completed
// 0xFFFFFF with submitted 0 is one command outstanding. Both sides must be masked to the same
// width first.
const char *pending(uint32_t a, uint32_t b) { return a != b ? " ***PENDING***" : ""; }

// The engine's issue counters change under its issue lock while requests
// go out: a dump copies them under that lock, and prints zeros when the
// lock is busy (a dump may come from a path that holds it).
brellan_hw_counters hw_snapshot(brellan_pipeline *pl) {
  brellan_hw_counters hw{};
  if (norwyn_spin_trylock_irqsave(&pl->reqs.issue_lock)) {
    hw = pl->reqs.hw;
    norwyn_spin_unlock_irqrestore(&pl->reqs.issue_lock);
  }
  return hw;
}

// The submitted side is a fresh counter snapshot for each call, while the completed side in
// c.rings was copied when the dump began. On a busy card a tag can therefore show as pending
// although it has completed since. If the issue lock was busy the submitted figures are 0.
void dump_special(const dump_ctx &c, special_kind id) {
  brellan_pipeline *pl = c.pl;
  const brellan_hw_counters hw = hw_snapshot(pl);
  switch (id) {
    case MSI:
      kqor_info("%s: MSI adr hi 0x%08x adr lo 0x%08x data 0x%08x\n", c.name, read_reg(pl, P, 0x5C),
                read_reg(pl, P, 0x58), read_reg(pl, P, 0x60));
      break;
    case POWER:
      kqor_info("%s: Powercut %s\n", c.name, (read_reg(pl, C, 0xC10) & 1) ? "enabled" : "disabled");
      kqor_info("%s: Brownout %s\n", c.name, (read_reg(pl, C, 0xC00) & 1) ? "enabled" : "disabled");
      break;
    case TIMING:
      // The channel prints its bus timing once it is set up.
      if (pl->nand.name) brellan_dump_nand_timing(&pl->nand, pl->geom.total_pads);
      break;
    case PACKET_TAGS: {
      // Packet tags are compared in 23 bits, the bank tags below in 24. A bit above the tag's
      // width would otherwise show up as a pending packet.
      const uint32_t done = c.rings.packet_done & 0x7FFFFF, sub = hw.pkt_seq & 0x7FFFFF;
      kqor_info("%s: %s:       complete SW:%08u submitted: SW:%08u%s\n", c.name, "P", done, sub, pending(done, sub));
      break;
    }
    case BANK_COUNTERS:
      for (uint32_t b = 0; b < c.banks; ++b) {
        // The completed tag is read directly even on a card with indirect reads, while the
        // submitted one goes through read_reg. The pending mark rests on the two software values;
        // the hardware ones are printed beside them for comparison.
        const uint32_t hw_done = brellan_ctrl_read_direct(&pl->csr, 4 * b) & 0xFFFFFF;
        const uint32_t hw_sub = read_reg(pl, C, 0x200 + 4 * b) & 0xFFFFFF;
        const uint32_t sw_done = c.rings.bank_done[b] & 0xFFFFFF, sw_sub = hw.cmd_seq[b] & 0xFFFFFF;
        kqor_info("%s: bank%u:       complete HW:%08u SW:%08u submitted: HW:%08u SW:%08u%s\n", c.name, b, hw_done,
                  sw_done, hw_sub, sw_sub, pending(sw_done, sw_sub));
      }
      break;
    case BANK_STATUS: dump_bank_group(c, kStatusRegs, brellan_dump_bank_status); break;
    case BANK_STATUS_ST: dump_bank_group(c, kStatusStRegs, brellan_dump_bank_status_st); break;
    case BANK_STATUS_ST2: dump_bank_group(c, kStatusSt2Regs, brellan_dump_bank_status_st2); break;
    case CMD_FIFO: dump_bank_group(c, kCmdFifoRegs, brellan_dump_cmd_fifo_status); break;
    case ADDRESS_QUEUES:
      dump_queue_bytes(c, "address", 0x70C, 0);
      if (c.eight) dump_queue_bytes(c, "address", 0x718, 4);
      break;
    case DATA_QUEUES:
      dump_queue_bytes(c, "data", 0x1844, 0);
      if (c.eight) dump_queue_bytes(c, "data", 0x1848, 4);
      break;
    case CMD_FIFO_COUNTS:
      kqor_info("%s: cmd_fifo_wr_cnt_in = %u cmd_fifo_wr_cnt_out = %u\n", c.name, read_reg(pl, D0, 0x140),
                read_reg(pl, D0, 0x144));
      break;
    case CMD_REMAINING: kqor_info("%s: CMD remaining byte count = %u\n", c.name, read_reg(pl, D0, 0x130)); break;
    case CMD_HOST: {
      // The counters are reduced to slots of the ring, and a slot takes 8 bytes: with rung 5 the
      // printed address is the ring's base + 40.
      const uint32_t rung = hw.cmd_ring_rung % BRELLAN_DUMP_HCQ_ENTRIES;
      kqor_info("%s: CMD host at 0x%lx length 0x%x currently at slot %d-%d addr 0x%lx\n", c.name,
                (unsigned long)c.rings.cmd_ring_addr, BRELLAN_DUMP_RING_BYTES, int(rung),
                int(hw.cmd_ring_index % BRELLAN_DUMP_HCQ_ENTRIES), (unsigned long)(c.rings.cmd_ring_addr + 8ull * rung));
      break;
    }
    case CMPL_HOST: {
      const uint64_t at = 4ull * c.rings.cmpl_next;
      kqor_info("%s: CMPL host at 0x%lx length 0x%x currently at slot %ld addr 0x%lx\n", c.name,
                (unsigned long)c.rings.cmpl_ring_addr, BRELLAN_DUMP_RING_BYTES, long(at),
                (unsigned long)(c.rings.cmpl_ring_addr + at));
      break;
    }
    case DMA_WRITE: dump_dma_engine(c, D0); break;
    case CMD_ENGINE_CONTROL: dump_engine_control(c, D0, 0x104); break;
    case DMA_READ: dump_dma_engine(c, D1); break;
    case RBER: kqor_info("%s: completed RBER reports %u.\n", c.name, c.rings.rber_completed); break;
  }
}

bool cond_holds(const dump_ctx &c, cond_kind k) {
  switch (k) {
    case ALL: return true;
    case EIGHT: return c.eight;
    case NOT_K2: return !c.kind2;
    case DQ: return c.data_queues;
  }
  return false;
}

void dump_registers(dump_ctx &c) {
  // Kept across rows so that LINE_MORE decodes the very value its register line printed; a second
  // read could return something else.
  uint32_t last = 0;
  for (const reg_line &l : kLines) {
    // A skipped LINE_REG row leaves last unchanged, so a LINE_MORE row needs the same condition as
    // its register or it decodes an earlier one.
    if (!cond_holds(c, l.cond)) continue;
    switch (l.kind) {
      case LINE_REG:
        last = read_reg(c.pl, l.win, l.offset);
        print_reg(c.name, l.label, last, l.fields);
        break;
      case LINE_MORE: print_more(c.name, l.label, last, l.fields); break;
      case LINE_TEXT: kqor_info("%s: %s\n", c.name, l.label); break;
      case LINE_CALL: dump_special(c, l.special); break;
    }
  }
}

// Copies the ring's addresses and progress for one dump. The output is zeroed first, so every
// early return leaves a usable snapshot: without a ring the addresses and tags are 0 and
// brellan_dump_hcq lists no entries.
void ring_state(brellan_pipeline *pl, brellan_dump_rings *out) {
  memset(out, 0, sizeof *out);
  if (brellan_dump_ring_state_fn) {
    brellan_dump_ring_state_fn(pl, out);
    return;
  }
  // The ring installs itself as the engine's ring context and points back
  // at the engine; anything else there is not a ring.
  const brellan_ring *ring = static_cast<const brellan_ring *>(pl->reqs.hooks.ring_ctx);
  if (!ring || ring->e != &pl->reqs) return;
  out->cmd_entries = ring->cmd;
  out->cmd_ring_addr = ring->cmd_bus;
  out->cmpl_ring_addr = ring->cring_bus;
  // The completion side: the progress the completion ring service has
  // published (the interrupt path writes it while the dump reads).
  const brellan_cring *c = ring->service;
  // The service must point back at this ring, as the ring had to at the engine. If it does not,
  // the command side is already filled in and the completion side stays 0.
  if (!c || c->ring != ring) return;
  out->cmpl_next = __atomic_load_n(&c->cring_next, __ATOMIC_RELAXED);
  // Each value is loaded on its own, so together they need not describe one instant. The masks are
  // those dump_special applies before comparing.
  out->packet_done = __atomic_load_n(&c->pkt_done, __ATOMIC_ACQUIRE) & 0x7FFFFFu;
  // Stops at the smaller of the eight banks a dump shows and BRELLAN_MAX_BANKS; entries beyond
  // that keep their 0.
  for (uint32_t b = 0; b < 8 && b < BRELLAN_MAX_BANKS; ++b)
    out->bank_done[b] = __atomic_load_n(&c->bank_cmd_done[b], __ATOMIC_ACQUIRE) & 0xFFFFFFu;
  out->rber_completed = __atomic_load_n(&c->rber_seen, __ATOMIC_ACQUIRE) & 0xFFFFFFu;
}

// Reads no register itself, so it can run before the windows have been checked.
void gather(dump_ctx &c, brellan_pipeline *pl) {
  memset(&c, 0, sizeof c);
  c.pl = pl;
  c.name = pl_name(pl);
  c.kind2 = pl->controller_kind_2 != 0;
  ring_state(pl, &c.rings);
}

void config_space(brellan_pipeline *pl, const char *name) {
  kqor_info("%s: Dumping PCIe configuration space:\n", name);
  kqor_pci_dev *pdev = pl->dev ? pl->dev->pci_dev : nullptr;
  if (!pdev) return;
  for (uint32_t off = 0; off < BRELLAN_DUMP_CONFIG_BYTES; off += 16) {
    uint32_t d[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
      if (kqor_pci_read_config_dword(pdev, int(off + 4 * i), &d[i]) != 0) d[i] = 0;
    // A dword that could not be read counts as 0, so a row left out means that its 16 bytes were
    // zero, unreadable or a mix of both.
    if (!d[0] && !d[1] && !d[2] && !d[3]) continue;
    kqor_info("%s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", name, off, d[0], d[1], d[2], d[3]);
  }
}

}  // namespace

// Checks that the window pointers are set, which brellan_csr_windows_setup does for all four or
// for none. It does not tell whether the card still answers.
bool brellan_dump_regs_accessible(const brellan_pipeline *pl) {
  return pl->csr.ctrl && pl->csr.dma0 && pl->csr.dma1 && pl->csr.pcie;
}

// Decodes a value the caller has already read and accesses no register. The parameters are those
// dump_bank_group expects of a printer, so the four functions of this shape have to change
// together.
void brellan_dump_bank_status(brellan_pipeline *pl, uint32_t bank, uint32_t v) {
  const char *n = pl_name(pl);
  kqor_info("%s: bank%u status:   0x%08x nand_statusR=0x%02x bank_rtr=%u cmd_async_full=%u cmd_async_empty=%u\n", n,
            bank, v, bits(v, 7, 0), bits(v, 8, 8), bits(v, 9, 9), bits(v, 10, 10));
  kqor_info("%s:     bank_latch=%u bank_cmd=%u bank_cmd_cnt=%u\n", n, bits(v, 11, 11), bits(v, 16, 12), bits(v, 30, 17));
}

void brellan_dump_bank_status_st(brellan_pipeline *pl, uint32_t bank, uint32_t v) {
  const char *n = pl_name(pl);
  kqor_info("%s: bank%u status_st: 0x%08x state=%u sizeR=%u size2R=%u\n", n, bank, v, bits(v, 7, 0), bits(v, 25, 18),
            bits(v, 31, 26));
  kqor_info("%s:     flag1=%u drnd=%u splane=%u int=%u\n", n, bits(v, 8, 8), bits(v, 9, 9), bits(v, 10, 10),
            bits(v, 11, 11));
  kqor_info("%s:     prerd=%u rd=%u wr=%u er=%u blk80_i=%u blk80_o=%u\n", n, bits(v, 14, 14), bits(v, 15, 15),
            bits(v, 16, 16), bits(v, 17, 17), bits(v, 13, 13), bits(v, 12, 12));
}

void brellan_dump_bank_status_st2(brellan_pipeline *pl, uint32_t bank, uint32_t v) {
  kqor_info("%s: bank%u status_st2: 0x%08x pstream=%u blk_o=%u blk_i=%u idle_o=%u idle_i=%u\n", pl_name(pl), bank, v,
            bits(v, 15, 0), bits(v, 16, 16), bits(v, 17, 17), bits(v, 18, 18), bits(v, 19, 19));
}

// The word count sits in the low ten bits and the flags at the top, unlike the DMA FIFO registers,
// so the kDmaFifo spec does not fit here.
void brellan_dump_cmd_fifo_status(brellan_pipeline *pl, uint32_t bank, uint32_t v) {
  kqor_info("%s: cmd fifo bank%u status:    0x%08x pfull=%u empty=%u full=%u und_cnt=%u ovr_cnt=%u wd_cnt=%u\n",
            pl_name(pl), bank, v, bits(v, 28, 28), bits(v, 26, 26), bits(v, 27, 27), bits(v, 17, 10),
            bits(v, 25, 18), bits(v, 9, 0));
}

void brellan_dump_firmware_version(brellan_pipeline *pl) {
  const char *n = pl_name(pl);
  const uint32_t version = brellan_ctrl_read(&pl->csr, 0x1208);
  uint32_t revision = brellan_ctrl_read(&pl->csr, 0xD0);
  const uint32_t vcs = brellan_ctrl_read(&pl->csr, 0x120C);
  const uint32_t platform = brellan_ctrl_read(&pl->csr, 0x1224);
  // Two values in 0xD0 are replaced by the one from 0x120C: 105900 by that value plus 100000, so
  // 6000 there prints as 106000, and the indirect marker by the value unchanged. The flag bits
  // tested below then come from 0x120C too.
  if (revision == 105900u)
    revision = vcs + 100000u;
  else if (revision == BRELLAN_INDIRECT_MARKER)
    revision = vcs;
  // The version word packs three ten-bit numbers: 0x00301402 prints as 3.5.2. The revision is cut
  // to its low 30 bits because the top two are flags.
  kqor_info("%s: Firmware version %d.%d.%d %u (0x%x 0x%x)\n", n, int(bits(version, 29, 20)), int(bits(version, 19, 10)),
            int(bits(version, 9, 0)), bits(revision, 29, 0), version, revision);
  kqor_info("%s: Platform version %d %s\n", n, int(platform), "");
  if (revision & 0xC0000000u) {
    kqor_info("%s: Firmware POISONED\n", n);
    if (revision & 0x80000000u) kqor_info("%s:     * Repository out of sync\n", n);
    if (revision & 0x40000000u) kqor_info("%s:     * Uncommitted source changes\n", n);
  }
  kqor_info("%s: Firmware VCS version %d [0x%x]\n", n, int(bits(vcs, 29, 0)), vcs);
  // The uid is 160 bits in five registers, with the leading digits at the highest offset.
  kqor_info("%s: Firmware VCS uid 0x%08x%08x%08x%08x%08x\n", n, brellan_ctrl_read(&pl->csr, 0x1220),
            brellan_ctrl_read(&pl->csr, 0x121C), brellan_ctrl_read(&pl->csr, 0x1218),
            brellan_ctrl_read(&pl->csr, 0x1214), brellan_ctrl_read(&pl->csr, 0x1210));
}

// 0x1410 to 0x1440 in steps of 4 makes 13 registers, and leaving out 0x1428 gives the 12 that out
// holds; changing either bound must keep that count. From out[6] on, which takes 0x142C, an index
// is one lower than the register's distance from 0x1410 suggests.
void brellan_read_pci_status_counters(brellan_pipeline *pl, uint32_t out[12]) {
  uint32_t i = 0;
  for (uint32_t reg = 0x1410; reg <= 0x1440; reg += 4) {
    if (reg == 0x1428) continue;
    out[i++] = brellan_ctrl_read(&pl->csr, reg);
  }
}

// Prints a table with one row per counter and five value columns: the baseline, the three
// snapshots and the live registers. The first row gives each column's age in seconds, worked out
// from microsecond times, with 0 for the live one.
void brellan_dump_pci_status_counters(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  const char *n = pl_name(pl);
  const brellan_card_counters &k = dev->counters;
  const uint64_t now = norwyn_getmicrotime();
  const bool regs = brellan_dump_regs_accessible(pl);
  kqor_info("%s: PCI Status Counters\n", n);
  char line[164];
  int used = snprintf(line, sizeof line, "time (sec)          :%8lu",
                      (unsigned long)((now - k.pcie_baseline.time) / 1000000u));
  // Snapshots in ring order, oldest first (the one after the newest).
  uint32_t order[3];
  // With pcie_index 1 the order is 2, 0, 1. The counter rows below use the same order, so they
  // line up with the ages.
  for (uint32_t i = 0; i < 3; ++i) order[i] = (k.pcie_index + 1 + i) % 3;
  for (uint32_t i = 0; i < 3 && used < int(sizeof line); ++i) {
    const brellan_pcie_snapshot &s = k.pcie_slots[order[i]];
    // Time 0 marks a slot without a snapshot. Its age prints as None, but its counters are still
    // printed in the rows below.
    if (s.time)
      used += snprintf(line + used, sizeof line - size_t(used), ",%8lu", (unsigned long)((now - s.time) / 1000000u));
    else
      used += snprintf(line + used, sizeof line - size_t(used), ",  None");
  }
  if (used < int(sizeof line)) snprintf(line + used, sizeof line - size_t(used), ",%8d", 0);
  kqor_info("%s: %s\n", n, line);
  const char *const *names = brellan_pcie_counter_names(dev);
  for (uint32_t c = 0; c < BRELLAN_PCIE_COUNTERS; ++c) {
    used = snprintf(line, sizeof line, "%-20s:%8d", names ? names[c] : "", int(k.pcie_baseline.counters[c]));
    for (uint32_t i = 0; i < 3 && used < int(sizeof line); ++i)
      used += snprintf(line + used, sizeof line - size_t(used), ",%8d", int(k.pcie_slots[order[i]].counters[c]));
    // Without mapped windows the live column is 0 and the stored columns still print.
    const uint32_t cur = regs ? brellan_ctrl_read(&pl->csr, BRELLAN_PCIE_COUNTER_BASE + 4 * c) : 0;
    if (used < int(sizeof line)) snprintf(line + used, sizeof line - size_t(used), ",%8d", int(cur));
    kqor_info("%s: %s\n", n, line);
  }
}

// Goes through PCI configuration space and not the BAR, so it needs a PCI device but no mapped
// windows.
void brellan_dump_pcie_link_counters(brellan_pipeline *pl) {
  kqor_pci_dev *pdev = pl->dev ? pl->dev->pci_dev : nullptr;
  if (!pdev) return;
  struct field {
    const char *name;
    uint32_t hi, lo;
  };
  static const field k2_0[] = {{"clock lock count", 7, 0}, {"pll lock count", 15, 8}, {"link up count", 23, 16},
                               {"unsupported request", 24, 24}, {"ecrc error", 25, 25}, {"malformed tlp", 26, 26},
                               {"rx overflow", 27, 27}, {"flow control proto error", 28, 28},
                               {"poisoned tlp", 29, 29}, {"fatal error", 30, 30}, {"bar got reset", 31, 31}};
  static const field k2_1[] = {{"replay rollover", 7, 0}, {"replay timeout", 15, 8}, {"bad dllp count", 23, 16},
                               {"trn_lnk_up_n", 24, 24}, {"LINK UPR", 25, 25}, {"pll lock", 26, 26},
                               {"clock lock", 27, 27}};
  static const field o_0[] = {{"clock lock count", 7, 0}, {"pll lock count", 15, 8}, {"link up count", 23, 16},
                              {"device status", 29, 24}, {"bar got reset", 31, 31}};
  static const field o_1[] = {{"replay TLP", 7, 0}, {"naked TLP", 15, 8}, {"malformed TLP", 23, 16},
                              {"trn_lnk_up_n", 24, 24}, {"LINK UPR", 25, 25}, {"pll lock", 26, 26},
                              {"clock lock", 27, 27}};
  struct block {
    uint32_t dword;
    const field *f;
    uint32_t n;
  };
  const bool k2 = pl->controller_kind_2 != 0;
  // The counts 11, 5, 7 and 7 are the lengths of the tables above and bound the print loop, so
  // adding a field means raising its count here.
  const block blocks[2] = {k2 ? block{0x14C, k2_0, 11} : block{0x104, o_0, 5},
                           k2 ? block{0x150, k2_1, 7} : block{0x108, o_1, 7}};
  for (uint32_t b = 0; b < 2; ++b) {
    uint32_t v;
    // v has no initial value, so a failed read skips the block; the other one is still tried.
    if (kqor_pci_read_config_dword(pdev, int(blocks[b].dword), &v) != 0) continue;
    kqor_info("Aggregate Count %u: 0x%08x\n", b, v);
    for (uint32_t i = 0; i < blocks[b].n; ++i)
      kqor_info("    %s: %u\n", blocks[b].f[i].name, bits(v, blocks[b].f[i].hi, blocks[b].f[i].lo));
  }
}

void brellan_dump_hcq(brellan_pipeline *pl, uint32_t n) {
  const char *name = pl_name(pl);
  brellan_dump_rings rings;
  ring_state(pl, &rings);
  kqor_info("%s: %s:\n", name, "HCQ");
  if (!rings.cmd_entries) return;
  // Keeps the listing to one lap of the ring and the slot calculation below from going under 0.
  if (n > BRELLAN_DUMP_HCQ_ENTRIES) n = BRELLAN_DUMP_HCQ_ENTRIES;
  // cmd_ring_index is one past the newest entry. If the issue lock was busy the snapshot is all
  // zeros, and the listing then starts from the ring's last slot.
  const uint32_t producer = hw_snapshot(pl).cmd_ring_index % BRELLAN_DUMP_HCQ_ENTRIES;
  for (uint32_t i = 0; i < n; ++i) {
    // Walks back from the newest entry. Adding the ring size first keeps the unsigned subtraction
    // from wrapping: producer 0 with i 0 gives the last slot.
    const uint32_t at = (producer + BRELLAN_DUMP_HCQ_ENTRIES - 1 - i) % BRELLAN_DUMP_HCQ_ENTRIES;
    const uint32_t value = rings.cmd_entries[at].value, offset = rings.cmd_entries[at].offset;
    kqor_info("%s: %4d: %08x <- %08x (%10d)\n", name, -1 - int(i), offset, value, int(value));
  }
}

// Prints what the driver itself keeps, with no register access of its own. The issue lock is only
// tried, but the flush lock is waited for, so a caller must not hold the flush lock.
void brellan_dump_software_state(brellan_pipeline *pl) {
  const char *n = pl_name(pl);
  brellan_req_engine &e = pl->reqs;
  brellan_dump_rings rings;
  ring_state(pl, &rings);
  const uint32_t f = __atomic_load_n(&pl->flags, __ATOMIC_RELAXED);
  kqor_info("%s: == software status 0x%x %s%s%s%s%s==\n", n, f,
            (f & (1u << BRELLAN_PF_WORKER_EXITED_BIT)) ? " worker1_exited" : "",
            (f & (1u << BRELLAN_PF_SMP_RUNNING_BIT)) ? "" : " smp_worker_exited",
            (f & (1u << BRELLAN_PF_WORK_QUEUED_BIT)) ? " needs_issue" : "",
            (f & (1u << BRELLAN_PF_FLUSH_PAD_WANTED_BIT)) ? " needs_sync" : "",
            (f & (1u << BRELLAN_PF_COMPLETIONS_PENDING_BIT)) ? " needs_completion" : "");
  // The sensor poll takes the upset counts with atomic exchanges.
  const uint32_t jf = __atomic_load_n(&pl->upset_counts[0], __ATOMIC_RELAXED);
  kqor_info("%s: total %s errors: %lu\n", n, "jf", (unsigned long)jf);
  char line[256];
  // One line of a label and eight figures; value is called with the bank number. It prints from
  // the shared line buffer, so a call must be finished before line is used again.
  auto eight = [&](const char *label, auto value) {
    int used = snprintf(line, sizeof line, "%s", label);
    for (uint32_t b = 0; b < 8 && used < int(sizeof line); ++b)
      used += snprintf(line + used, sizeof line - size_t(used), " %u", value(b));
    kqor_info("%s: %s\n", n, line);
  };
  const brellan_hw_counters hw = hw_snapshot(pl);
  eight("command_tags:", [&](uint32_t b) { return hw.cmd_seq[b] & 0xFFFFFFu; });
  eight("command_completion_tag:", [&](uint32_t b) { return rings.bank_done[b] & 0xFFFFFFu; });
  eight("nand_last_command_b:", [&](uint32_t) { return 0u; });
  eight("nand_last_plane_b:", [&](uint32_t) { return 0u; });
  {
    int used = snprintf(line, sizeof line, "nand_last_addr_b:");
    for (uint32_t b = 0; b < 8 && used < int(sizeof line); ++b)
      used += snprintf(line + used, sizeof line - size_t(used), " %u:%u", 0u, 0u);
    kqor_info("%s: %s\n", n, line);
  }
  kqor_info("%s: append_point:  %d:%d (sync_needed=%d time=%ld (1sec=%lu))\n", n, int(e.append_pos.eb),
            int(e.append_pos.pos), int((f >> BRELLAN_PF_FLUSH_PAD_WANTED_BIT) & 1), 0l, (unsigned long)norwyn_HZ());

  // Held through all the flush printing, so that the positions and the records listed from them
  // belong together.
  norwyn_spin_lock_irqsave(&e.flush_lock);
  // Four positions in the ring of flush records, from the newest stage to the oldest. The line
  // below prints them as reserved, needed, requested and completed, each with the sequence number
  // of its record.
  const uint32_t idx[4] = {e.flush_open, e.flush_sealed, e.flush_issued, e.flush_done};
  auto seq_at = [&](uint32_t i) { return e.flush[i % BRELLAN_FLUSH_RECORDS].seq; };
  kqor_info("%s: flush_sequence=%u flush_reserved=%u(%u) flush_needed=%u(%u) flush_requested=%u(%u) "
            "flush_completed=%u(%u) max=%u\n",
            n, e.flush_seq, seq_at(idx[0]), idx[0], seq_at(idx[1]), idx[1], seq_at(idx[2]), idx[2], seq_at(idx[3]),
            idx[3], BRELLAN_FLUSH_RECORDS);
  struct span {
    const char *label;
    uint32_t from, to;
    bool named;
  };
  // Each span lies between two neighbouring stages and holds the records that have reached the one
  // but not yet the next.
  const span spans[3] = {{"flushes reserved", idx[1], idx[0], true},
                         {"flushes pending request", idx[2], idx[1], true},
                         {"flushes pending completion", idx[3], idx[2], false}};
  for (const span &s : spans) {
    // The distance is taken around the ring: with N records, from N - 2 and to 1 gives 3. Equal
    // positions count as an empty span.
    const uint32_t count = (s.to + BRELLAN_FLUSH_RECORDS - s.from) % BRELLAN_FLUSH_RECORDS;
    if (s.named)
      kqor_info("%s: %s %d:\n", n, s.label, int(count));
    else
      kqor_info("%s %d:\n", s.label, int(count));
    for (uint32_t i = 0; i < count; ++i) {
      // to is one past the span, so the newest record is the one before it. In the example above
      // the records listed are 0, N - 1 and N - 2.
      const uint32_t at = (s.to + BRELLAN_FLUSH_RECORDS - 1 - i) % BRELLAN_FLUSH_RECORDS;
      const brellan_flush_record &r = e.flush[at];
      kqor_info("%s:    %d:%d(%d) failed=%d completed=%d bank=%d tag=%u seq=%u index=%u\n", n, int(r.eb),
                int(r.page), int(r.phys_page), int(r.has_failures), int(r.done), int(r.bank), r.cmd_seq, r.seq, at);
    }
  }
  norwyn_spin_unlock_irqrestore(&e.flush_lock);

  for (uint32_t r = 0; r < BRELLAN_RES_COUNT; ++r)
    kqor_info("%s: %s %d %s\n", n, "Max resources", int(e.res_max[r]), brellan_res_name(r));
  // Shows what is in use, the maximum less what is still available: 64 with 60 available prints 4.
  for (uint32_t r = 0; r < BRELLAN_RES_COUNT; ++r)
    kqor_info("%s: %s %d %s\n", n, "Resources", int(e.res_max[r] - e.res_avail[r]), brellan_res_name(r));
  for (int t = 0; t < BRELLAN_REQ_TYPES; ++t) {
    const brellan_type_stats &s = e.tstats[t];
    kqor_info("%s: %s requests total inserted: %lu total completed: %lu bytes: %lu foreground: %lu groomer: %lu\n", n,
              brellan_request_type_name(t), (unsigned long)s.submitted, (unsigned long)s.completed,
              (unsigned long)s.bytes, (unsigned long)s.host_bytes, (unsigned long)s.groomer_bytes);
  }
  brellan_dump_hcq(pl, 8);
}

// Takes no lock against other dumps; brellan_dump_state_locked and brellan_dump_channel do that
// around it. A null reason prints no heading, and error only chooses the log level of that
// heading.
void brellan_dump_state(brellan_pipeline *pl, bool error, const char *reason) {
  dump_ctx c;
  gather(c, pl);
  if (reason) {
    if (error)
      kqor_err("%s: %s\n", c.name, reason);
    else
      kqor_info("%s: %s\n", c.name, reason);
  }
  // Unmapped windows drop the firmware and register parts as a whole; the software state and the
  // rest follow either way.
  if (brellan_dump_regs_accessible(pl)) {
    uint32_t banks = brellan_ctrl_read(&pl->csr, 0xD8) >> 16;
    // The count comes from the register's top 16 bits, so 0x00080000 means 8. A card that has
    // dropped off the bus reads as all ones, which would give 65535 and run past the per-bank
    // arrays.
    if (banks > 8) banks = 8;
    c.banks = banks;
    c.eight = banks == 8;
    brellan_dump_firmware_version(pl);
    dump_registers(c);
  }
  brellan_dump_software_state(pl);
  if (pl->dev) brellan_dump_pci_status_counters(pl->dev);
  config_space(pl, c.name);
}

void brellan_dump_state_locked(brellan_pipeline *pl) {
  norwyn_spinlock *lock = dump_lock();
  // Interrupts stay off on this processor until the whole dump is printed, including the settle
  // wait of each indirect read.
  norwyn_spin_lock_irqsave(lock);
  brellan_dump_state(pl, false, nullptr);
  norwyn_spin_unlock_irqrestore(lock);
}

// The control device's link-counter request names itself by this reason.
#define BRELLAN_DUMP_LINK_REASON "PCIe link counters requested."

// The reason also selects what is printed: the exact link-counter text gives those counters alone,
// without the dump lock. Any other reason, null included, gives the full dump with its heading
// logged as an error.
void brellan_dump_channel(brellan_pipeline *pl, const char *reason) {
  if (reason && strcmp(reason, BRELLAN_DUMP_LINK_REASON) == 0) {
    kqor_err("%s: %s\n", pl_name(pl), reason);
    brellan_dump_pcie_link_counters(pl);
    return;
  }
  norwyn_spinlock *lock = dump_lock();
  norwyn_spin_lock_irqsave(lock);
  brellan_dump_state(pl, true, reason);
  norwyn_spin_unlock_irqrestore(lock);
}

// The channel code reaches the dump through this pointer, so it has to be set before a channel's
// dump request can end up here.
void brellan_dump_install(void) { brellan_channel_dump = brellan_dump_channel; }

namespace {
// Runs the callback on each listed device with the list lock held and interrupts off, so the
// callback must not take that lock itself. The list is a ring that ends at its own head; the null
// test covers a head that was never linked.
void walk_devices(void (*each)(norwyn_nand_device *dev)) {
  norwyn_spin_lock_irqsave(&brellan_device_list_lock);
  for (brellan_list_link *l = brellan_device_list.next; l && l != &brellan_device_list; l = l->next) {
    norwyn_nand_device *dev = brellan_device_of_link(l);
    kqor_info("Brellan @ %p\n", static_cast<void *>(dev));
    each(dev);
  }
  norwyn_spin_unlock_irqrestore(&brellan_device_list_lock);
}
}  // namespace

void brellan_dump_all(void) {
  walk_devices([](norwyn_nand_device *dev) { brellan_dump_state(&dev->pipeline, false, nullptr); });
}

// Leaves the registers alone, unlike brellan_dump_all, which reads them on every device whose
// windows are mapped.
void brellan_dump_all_software_state(void) {
  walk_devices([](norwyn_nand_device *dev) { brellan_dump_software_state(&dev->pipeline); });
}
