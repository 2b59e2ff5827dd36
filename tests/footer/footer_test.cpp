// EB footers and indexes of a fast-rescan log: decoded from the media by a
// decoder of this file's own, replayed by the rescan against the page
// scan, and fallen back from EB by EB when a footer cannot serve.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../crash/crash_driver.h"
#include "../crash/crash_maps.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/checkpoint/qor_log_pages.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/logscan/qor_stream_channel.h"
#include "kernel/log/logscan/qor_stream_reader.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/log/rescan/qor_rescan_ops.h"
#include "temp_root.h"

namespace {

using crash::driver_rig;

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

uint64_t header_addr(const uint8_t *h) { return le(h + 1, 1) << 48 | le(h + 2, 2) << 32 | le(h + 4, 4); }

// ---- the media geometry a reader of the log needs ----
struct geometry {
  uint32_t opener, footer_area, unit, sector, eb_bytes;
  uint32_t footer_pos() const { return opener + (eb_bytes - opener - footer_area) / unit * unit; }
};

geometry geometry_of(qor_log *log) {
  const qor_log_layout &l = log->lebs.layout;
  return {l.opener_area, l.footer_area, l.unit_size, l.sector_size, l.eb_bytes};
}

std::vector<uint8_t> read_eb(qor_log *log, uint16_t eb, uint32_t off, uint32_t len) {
  std::vector<uint8_t> b(len);
  const int rc = log->channel.ops->read_eb(log->channel.pipe, eb, off, b.data(), len);
  EXPECT_EQ(rc, 0) << "EB " << eb << " +" << off;
  return b;
}

// ---- the decoder: the footer and index tables, byte by byte ----
struct index_run {
  uint32_t offset;   // EB offset of the run's first packet
  uint32_t packets;
  uint8_t opcode;
  uint64_t addr;
};

struct decoded_eb {
  bool footer = false;
  uint32_t flags = 0, indexes = 0, per_index = 0;
  std::vector<index_run> runs;
};

// Decodes the index written at `offset` in `packets` packets; adds its runs.
void decode_index(qor_log *log, const geometry &g, uint16_t eb, uint32_t seq, uint32_t offset, uint32_t packets,
                  const uint8_t *ring_before, decoded_eb *out) {
  const std::vector<uint8_t> raw = read_eb(log, eb, offset, packets * g.unit);
  std::vector<uint8_t> ix;
  for (uint32_t p = 0; p < packets; p++) {
    const uint8_t *h = &raw[p * g.unit];
    ASSERT_EQ(h[0], 0xA0) << "index packet opcode, EB " << eb << " index " << seq;
    ASSERT_EQ(header_addr(h), 0xffffffffff7a00ull + p) << "index packet address, EB " << eb;
    ix.insert(ix.end(), h + 8, h + g.unit);
  }
  const uint32_t P = g.unit - 8;
  EXPECT_EQ(ix[0], 1);
  EXPECT_EQ(ix[1], 1);
  EXPECT_EQ(le(&ix[2], 2), eb);
  EXPECT_EQ(le(&ix[4], 4), 0u);
  EXPECT_EQ(le(&ix[8], 4), ((out->per_index * P - 48) >> 3) + 1) << "capacity";
  const uint32_t entries = uint32_t(le(&ix[12], 4));
  ASSERT_LE(40 + 8ull * entries, ix.size());
  EXPECT_LE((40 + 8 * entries + P - 1) / P, packets) << "the index takes the packets its entries need";
  EXPECT_EQ(le(&ix[16], 4), g.unit) << "stride";
  EXPECT_LT(le(&ix[20], 4), offset + 1) << "started before it was written";
  EXPECT_EQ(memcmp(&ix[24], ring_before, 8), 0) << "chain link: the ring entry 32 indexes earlier";
  EXPECT_EQ(le(&ix[32], 2), seq);
  EXPECT_EQ(le(&ix[34], 2), 8u);
  uint32_t expected = 0;
  for (uint32_t j = 0; j < entries; j++) {
    uint64_t e = le(&ix[40 + 8 * j], 8);
    const uint8_t top = uint8_t(e >> 56);
    index_run r{};
    if (top >= 1 && top <= 0x7F) {  // compressed run of data packets
      r = {expected, top + 1u, 0x90, e & 0x00FFFFFFFFFFFFFFull};
    } else if (top == 0x8C) {       // position entry, then its packet entry
      r.offset = uint32_t(e);
      r.packets = uint32_t(e >> 32) & 0xFFFF;
      ASSERT_LT(j + 1, entries) << "position entry without its packet entry";
      e = le(&ix[40 + 8 * ++j], 8);
      r.opcode = uint8_t(e >> 56);
      r.addr = e & 0x00FFFFFFFFFFFFFFull;
    } else {                        // one packet at the expected position
      r = {expected, 1, top, e & 0x00FFFFFFFFFFFFFFull};
    }
    expected = r.offset + r.packets * g.unit;
    out->runs.push_back(r);
  }
}

decoded_eb decode_eb(qor_log *log, const geometry &g, uint16_t eb) {
  decoded_eb d;
  const std::vector<uint8_t> f = read_eb(log, eb, g.footer_pos(), 10016);
  if (f[0] != 0x85) return d;
  d.footer = true;
  const uint64_t addr = 0xfffffffaf60000ull + eb;
  EXPECT_EQ(f[1], uint8_t(addr >> 48));
  EXPECT_EQ(le(&f[2], 2), uint16_t(addr >> 32));
  EXPECT_EQ(le(&f[4], 4), uint32_t(addr));
  EXPECT_EQ(le(&f[8], 4), 0u);
  d.flags = uint32_t(le(&f[12], 4));
  EXPECT_EQ(le(&f[16], 2), 0u);
  d.indexes = uint32_t(le(&f[18], 2));
  d.per_index = uint32_t(le(&f[20], 2));
  if (d.indexes) { EXPECT_EQ(le(&f[22], 2), 32u) << "ring size"; }
  for (size_t i = 280; i < g.footer_area && i < f.size(); i++)
    if (f[i]) {
      ADD_FAILURE() << "footer byte " << i << " of EB " << eb << " is not zero";
      break;
    }
  // The ring holds the newest 32 indexes; each names the one 32 earlier
  // through its chain link, back to the first.
  std::map<uint32_t, std::vector<uint8_t>> ring_entry;  // by sequence
  for (uint32_t k = 0; k < 32 && k < d.indexes; k++) {
    const uint8_t *r = &f[24 + 8 * k];
    ring_entry[uint32_t(le(r, 2))] = std::vector<uint8_t>(r, r + 8);
  }
  std::vector<uint8_t> zero(8, 0);
  for (int64_t top = d.indexes - 1; top >= 0 && top + 32 >= d.indexes; top--) {
    // Walk one chain from its head in the ring down to its first index.
    auto it = ring_entry.find(uint32_t(top));
    if (it == ring_entry.end()) {
      ADD_FAILURE() << "EB " << eb << ": index " << top << " is not in the footer's ring";
      continue;
    }
    std::vector<uint8_t> ent = it->second;
    for (int64_t seq = top; seq >= 0; seq -= 32) {
      EXPECT_EQ(le(&ent[0], 2), uint64_t(seq));
      const uint32_t packets = uint32_t(le(&ent[2], 2)), offset = uint32_t(le(&ent[4], 4));
      const std::vector<uint8_t> link = read_eb(log, eb, offset + 8 + 24, 8);
      decode_index(log, g, eb, uint32_t(seq), offset, packets, seq >= 32 ? link.data() : zero.data(), &d);
      if (seq >= 32) ent = link;
    }
  }
  return d;
}

// ---- a workload whose every sector names itself ----
void fill(uint64_t lba, uint32_t gen, uint8_t *b) {
  for (uint32_t i = 0; i < crash::kSectorBytes / 8; i++) {
    const uint64_t w = lba * 0x9E3779B97F4A7C15ull ^ (uint64_t(gen) << 32 | i);
    memcpy(b + 8 * i, &w, 8);
  }
}

void workload(driver_rig &rig, uint32_t seed, uint32_t writes, uint32_t most = 126) {
  std::mt19937_64 g(seed);
  const uint64_t n = rig.sectors();
  ASSERT_GT(n, 4096u);
  std::vector<uint8_t> buf(128 * crash::kSectorBytes);
  uint64_t seq = 0;
  for (uint32_t w = 0; w < writes; w++) {
    const uint32_t count = 1 + uint32_t(g() % most);  // a write carries 126 sectors at most
    // Half sequential, half scattered over a hot set: runs of every length.
    const uint64_t lba = (w % 2) ? (seq += count) % (n - 128) : g() % 4096;
    for (uint32_t k = 0; k < count; k++) fill(lba + k, w, &buf[k * crash::kSectorBytes]);
    const int rc = rig.write(lba, count, buf.data());
    if (rc) {
      const std::string log = rig.log();
      FAIL() << "write " << w << " of " << count << " at " << lba << ": " << rc << "\n"
             << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    if (w % 97 == 0) { ASSERT_EQ(rig.trim(g() % 4096, 1 + uint32_t(g() % 64)), 0); }
  }
  ASSERT_EQ(rig.flush(), 0);
}

struct card {
  rux_test::temp_root root{"footer"};
  driver_rig rig;
  void up(bool ptrim, uint32_t writes, uint32_t most = 126) {
    std::string err;
    ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
    rig.want_persistent_trim(ptrim);
    ASSERT_EQ(rig.format(), 0) << rig.log();
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    ASSERT_EQ(rig.persistent_trim(), ptrim);
    workload(rig, 7, writes, most);
  }
  qor_log *log() { return &rig.storage_device()->log; }
  // The NAND as the card holds it now (no detach: an unclean stop), in a
  // new card directory.
  std::string crash_copy(const std::string &name) {
    const std::string to = root.path("/" + name);
    EXPECT_TRUE(crash::copy_card_files(root.path("/card"), to));
    std::string err;
    auto a = cardsim::NandArray::replay(rig.array().journal(), rig.journal_size(), rig.array().geometry(), to, &err);
    EXPECT_TRUE(a != nullptr) << err;
    return to;
  }
};

// EBs of the log in log order but the open tail.
std::vector<uint16_t> closed_ebs(qor_log *log) {
  std::vector<uint16_t> out;
  for (uint16_t eb = log->lebs.head; eb != QOR_LEB_NONE && eb != log->lebs.tail; eb = qor_log_next_eb(&log->lebs, eb))
    out.push_back(eb);
  return out;
}

TEST(FooterMedia, EveryClosedEbCarriesAFooterWhoseIndexesNameItsPackets) {
  card c;
  c.up(false, 700);
  if (HasFatalFailure()) return;
  qor_log *log = c.log();
  ASSERT_EQ(log->lebs.layout.fast_rescan, 1u);
  const geometry g = geometry_of(log);
  const std::vector<uint16_t> ebs = closed_ebs(log);
  ASSERT_GE(ebs.size(), 3u) << "the workload fills several EBs";
  uint64_t data_packets = 0;
  size_t with_footer = 0;
  for (uint16_t eb : ebs) {
    const decoded_eb d = decode_eb(log, g, eb);
    if (HasFailure()) return;
    // An EB closed before its last page (an append point moved on, or the
    // EB the log started in) has none; one filled to its end has one.
    if (!d.footer) continue;
    with_footer++;
    EXPECT_EQ(d.flags, 0u) << "EB " << eb << " dropped an index";
    ASSERT_GT(d.indexes, 0u) << "EB " << eb;
    // Every indexed packet is on the media where its entry says, with the
    // header the entry names (runs are cut at the footer: the rest of a
    // request split over two EBs is in the next EB's index).
    const std::vector<uint8_t> image = read_eb(log, eb, 0, g.footer_pos());
    std::map<uint32_t, uint64_t> seen;
    for (const index_run &r : d.runs) {
      for (uint32_t p = 0; p < r.packets; p++) {
        const uint32_t at = r.offset + p * g.unit;
        if (at >= g.footer_pos()) break;
        const uint8_t *h = &image[at];
        ASSERT_EQ(h[0] & 0xF7, r.opcode & 0xF7) << "EB " << eb << " +" << at;
        if ((r.opcode & 0xF0) == 0x90 || (r.opcode & 0xF0) == 0xA0) {
          ASSERT_EQ(header_addr(h), r.addr + p) << "EB " << eb << " +" << at;
        }
        EXPECT_TRUE(seen.emplace(at, r.addr + p).second) << "EB " << eb << " +" << at << " indexed twice";
        if ((r.opcode & 0xF0) == 0x90) data_packets++;
      }
    }
    // And every data packet of the EB is indexed: the page walk finds none
    // the index left out.
    for (uint32_t at = g.opener; at + g.unit <= g.footer_pos(); at += g.unit) {
      const uint8_t *h = &image[at];
      if ((h[0] & 0xF0) == 0x90 && !seen.count(at)) {
        // A unit inside another entry's bytes (a record longer than a
        // unit) can look like a header; a data packet is on the unit grid
        // and names a user address.
        if (header_addr(h) < (1ull << 48)) ADD_FAILURE() << "EB " << eb << " +" << at << " not indexed";
      }
    }
  }
  EXPECT_GE(with_footer, 3u);
  EXPECT_GT(data_packets, 10000u);
}

// The rescan at attach of a crash copy: its maps and how it read the EBs.
crash::map_snapshot rescan_of(const std::string &dir, uint32_t flags, std::string *log_out = nullptr) {
  driver_rig rig;
  std::string err;
  EXPECT_TRUE(rig.start(dir, &err)) << err;
  crash::map_watch watch;
  EXPECT_EQ(rig.attach(flags), 0) << rig.attach_log();
  if (log_out) *log_out = rig.attach_log();
  std::vector<crash::map_snapshot> maps = watch.take();
  EXPECT_EQ(maps.size(), 1u);
  return maps.empty() ? crash::map_snapshot{} : maps[0];
}

struct road_guard {
  ~road_guard() { qor_rescan_footer_road = 1; }
};

TEST(FooterRoad, TheRescanReplaysTheFootersAndMatchesThePageScan) {
  card c;
  c.up(false, 700);
  if (HasFatalFailure()) return;
  size_t closed = 0;
  for (uint16_t eb : closed_ebs(c.log())) closed += decode_eb(c.log(), geometry_of(c.log()), eb).footer;
  ASSERT_GE(closed, 3u);
  const std::string a = c.crash_copy("a"), b = c.crash_copy("b");
  c.rig.stop();  // one rig at a time in a process
  road_guard guard;
  const crash::map_snapshot footers = rescan_of(a, 0);
  EXPECT_FALSE(footers.from_checkpoint);
  EXPECT_EQ(footers.footer_ebs, closed) << "every EB with a footer is replayed from it";
  // The tail EB was open at the stop: it has no footer yet.
  EXPECT_GE(footers.fallback_ebs, 1u);
  qor_rescan_footer_road = 0;
  const crash::map_snapshot pages = rescan_of(b, 0);
  EXPECT_EQ(pages.footer_ebs + pages.fallback_ebs, 0u);
  EXPECT_FALSE(footers.extents.empty());
  EXPECT_EQ(crash::describe_difference(footers, pages), "");
}

TEST(FooterRoad, ALogWithPersistentTrimNeverTakesTheFooters) {
  card c;
  c.up(true, 300);
  if (HasFatalFailure()) return;
  ASSERT_GE(closed_ebs(c.log()).size(), 1u);
  const std::string a = c.crash_copy("a");
  c.rig.stop();
  const crash::map_snapshot s = rescan_of(a, 0);
  EXPECT_EQ(s.footer_ebs + s.fallback_ebs, 0u) << "the whole log was read entry by entry";
}

// ---- the scan's fallback, EB by EB, with tampered footer reads ----
enum class tamper { none, flag, torn_chunk, no_footer, bad_chain, newest_first, chunk_fails, chunk_refused };

// Chunk reads held back and started newest first from a thread of their
// own, so that they complete in another order than they were issued.
struct late_reads {
  struct read {
    int index;
    uint16_t eb;
    uint32_t off, units;
    uint64_t addr;
    uint8_t op;
    void *buf;
    void (*done)(void *, int);
    void *cookie;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<read> pending;
  int issued = 0, out_of_order = 0;
  bool quit = false;
  std::thread runner;
};

struct tampered {
  qor_stream_source inner{}, outer{};
  tamper how = tamper::none;
  uint16_t eb = QOR_LEB_NONE;
  uint32_t footer_pos = 0;
  late_reads late;

  void start_late() {
    late.quit = false;
    late.runner = std::thread([this] {
      std::unique_lock<std::mutex> lock(late.mu);
      for (;;) {
        late.cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return late.pending.size() >= 2 || late.quit; });
        if (late.pending.empty()) {
          if (late.quit) return;
          continue;
        }
        late_reads::read r = late.pending.back();
        late.pending.pop_back();
        for (const auto &o : late.pending) late.out_of_order += o.index < r.index;
        lock.unlock();
        const int rc = inner.read_packets(inner.ctx, r.eb, r.off, r.units, r.addr, r.op, r.buf, r.done, r.cookie);
        if (rc) r.done(r.cookie, rc);
        lock.lock();
      }
    });
  }
  void stop_late() {
    {
      std::lock_guard<std::mutex> lock(late.mu);
      late.quit = true;
      late.cv.notify_all();
    }
    if (late.runner.joinable()) late.runner.join();
  }
};

tampered *tamper_of(void *ctx) { return static_cast<tampered *>(ctx); }

int tampered_read(void *ctx, uint16_t eb, uint32_t off, void *buf, uint32_t len, uint32_t flags) {
  tampered *t = tamper_of(ctx);
  int rc = t->inner.read(t->inner.ctx, eb, off, buf, len, flags);
  if (rc || eb != t->eb || off != t->footer_pos) return rc;
  uint8_t *f = static_cast<uint8_t *>(buf);
  if (t->how == tamper::flag) f[12] |= 1;
  if (t->how == tamper::no_footer) memset(f, 0xFF, len);
  if (t->how == tamper::bad_chain) f[22] = 33;
  return 0;
}

int tampered_packets(void *ctx, uint16_t eb, uint32_t off, uint32_t units, uint64_t addr, uint8_t op, void *buf,
                     void (*done)(void *, int), void *cookie) {
  tampered *t = tamper_of(ctx);
  // A torn chunk: its packets' headers no longer match.
  if (t->how == tamper::torn_chunk && eb == t->eb) addr += 1;
  if (t->how == tamper::chunk_refused && eb == t->eb) return -EAGAIN;
  if (t->how == tamper::chunk_fails && eb == t->eb) {
    done(cookie, -EIO);
    return 0;
  }
  if (t->how == tamper::newest_first) {
    std::lock_guard<std::mutex> lock(t->late.mu);
    t->late.pending.push_back({t->late.issued++, eb, off, units, addr, op, buf, done, cookie});
    t->late.cv.notify_all();
    return 0;
  }
  return t->inner.read_packets(t->inner.ctx, eb, off, units, addr, op, buf, done, cookie);
}

// Unit -> logical address of every data and run-recorded system unit.
using enumeration = std::map<std::pair<uint16_t, uint32_t>, uint64_t>;

void note(enumeration *e, uint64_t position, uint64_t addr, uint32_t units, uint32_t unit) {
  const uint16_t eb = qor_log_media_pos_eb(position);
  const uint32_t off = qor_log_media_pos_offset(position);
  for (uint32_t u = 0; u < units; u++) (*e)[{eb, off + u * unit}] = addr + u;
}

struct scan_run {
  enumeration seen;
  uint32_t unit = 0;
};

int on_data(qor_log_scan *s, const qor_packet_header *h) {
  scan_run *r = static_cast<scan_run *>(s->ctx);
  const uint64_t at = s->position;
  uint32_t count = 0;
  const int rc = qor_rescan_skip_unit_run(s, &count, h);
  if (rc < 0) return rc;
  note(&r->seen, at, uint64_t(h->addr_hi) << 48 | uint64_t(h->addr_mid) << 32 | h->addr_lo, count, r->unit);
  return 0;
}

int on_metadata_block(qor_log_scan *s, const qor_packet_header *h) {
  uint32_t count = 0;
  const int rc = qor_rescan_skip_unit_run(s, &count, h);
  return rc < 0 ? rc : 0;
}

int record_run(qor_log_scan *s, uint64_t position, uint32_t, uint64_t addr, uint32_t units) {
  scan_run *r = static_cast<scan_run *>(s->ctx);
  note(&r->seen, position, addr, units, r->unit);
  return 0;
}

const qor_log_scan_ops kOps = {nullptr, nullptr, on_data, nullptr, nullptr, on_metadata_block,
                               nullptr, nullptr, nullptr};

// One whole-log scan of the attached log: the footer road through `t`, or
// the page scan.
enumeration scan_log(qor_log *log, tampered *t, bool footer_road, qor_log_scan *out) {
  qor_log_page_source pages{};
  EXPECT_EQ(qor_log_channel_pages(log, &pages), 0);
  qor_log_file reader{};
  EXPECT_EQ(qor_log_file_create(&reader, &log->lebs, &pages), 0);
  scan_run run;
  run.unit = log->lebs.layout.unit_size;
  qor_log_scan scan{};
  EXPECT_EQ(qor_log_scan_init(&scan, &reader, &kOps), 0);
  scan.ctx = &run;
  scan.record_run = record_run;
  scan.stream = footer_road ? &t->outer : nullptr;
  EXPECT_EQ(qor_log_scan_log(&scan, QOR_LOG_FILE_FROM_END, QOR_LOG_POS_NONE, footer_road), 0);
  *out = scan;
  qor_log_scan_destroy(&scan);
  qor_log_file_destroy(&reader);
  return run.seen;
}

TEST(FooterFallback, AnEbWhoseFooterCannotServeIsReadEntryByEntryToTheSameEnumeration) {
  card c;
  c.up(false, 500);
  if (HasFatalFailure()) return;
  qor_log *log = c.log();
  const std::vector<uint16_t> ebs = closed_ebs(log);
  ASSERT_GE(ebs.size(), 3u);
  uint16_t victim = QOR_LEB_NONE;
  for (uint16_t eb : ebs)
    if (victim == QOR_LEB_NONE && decode_eb(log, geometry_of(log), eb).footer) victim = eb;
  ASSERT_NE(victim, QOR_LEB_NONE) << "no EB with a footer";
  tampered t;
  ASSERT_EQ(qor_stream_channel_init(log, &t.inner), 0);
  t.outer = {tampered_read, tampered_packets, &t};
  qor_log_scan done{};
  const enumeration pages = scan_log(log, &t, false, &done);
  ASSERT_GT(pages.size(), 10000u);
  const struct {
    const char *name;
    tamper how;
    uint32_t extra_fallbacks;
  } cases[] = {{"every footer good", tamper::none, 0},
               {"a footer flagged unusable", tamper::flag, 1},
               {"a torn index chunk", tamper::torn_chunk, 1},
               {"no footer (cut before it)", tamper::no_footer, 1},
               {"33 chains", tamper::bad_chain, 1},
               {"a chunk read failing at its completion", tamper::chunk_fails, 1},
               {"a chunk read refused at submit", tamper::chunk_refused, 1}};
  uint32_t base = 0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    t.how = k.how;
    t.eb = victim;
    t.footer_pos = geometry_of(log).footer_pos();
    qor_log_scan s{};
    const enumeration footers = scan_log(log, &t, true, &s);
    if (k.how == tamper::none) {
      base = s.fallback_ebs;
      EXPECT_GE(s.footer_ebs, 1u);
    }
    EXPECT_EQ(s.fallback_ebs, base + k.extra_fallbacks);
    EXPECT_EQ(footers.size(), pages.size());
    EXPECT_TRUE(footers == pages) << "the footer road's enumeration differs from the page scan's";
  }
}

// Short writes give every EB an index of several chunks, each heading a
// chain of its own: the chains are read side by side, and chunk reads
// that complete in another order than they were issued (newest first)
// replay every EB from its footer to the page scan's enumeration.
TEST(FooterRoad, ChainsReadSideBySideMayCompleteInAnyOrder) {
  card c;
  c.up(false, 3000, 31);
  if (HasFatalFailure()) return;
  qor_log *log = c.log();
  uint32_t most_chunks = 0;
  for (uint16_t eb : closed_ebs(log)) most_chunks = std::max(most_chunks, decode_eb(log, geometry_of(log), eb).indexes);
  ASSERT_GE(most_chunks, 2u) << "no EB's index takes more than one chunk";
  tampered t;
  ASSERT_EQ(qor_stream_channel_init(log, &t.inner), 0);
  t.outer = {tampered_read, tampered_packets, &t};
  qor_log_scan pages_scan{}, in_order{}, late{};
  const enumeration pages = scan_log(log, &t, false, &pages_scan);
  const enumeration footers = scan_log(log, &t, true, &in_order);
  t.how = tamper::newest_first;
  t.start_late();
  const enumeration reordered = scan_log(log, &t, true, &late);
  t.stop_late();
  EXPECT_GT(t.late.out_of_order, 0) << "no chunk read was started before an older one";
  EXPECT_GE(in_order.footer_ebs, 2u);
  EXPECT_EQ(late.footer_ebs, in_order.footer_ebs);
  EXPECT_EQ(late.fallback_ebs, in_order.fallback_ebs);
  EXPECT_TRUE(footers == pages) << "the footer road's enumeration differs from the page scan's";
  EXPECT_TRUE(reordered == pages) << "chunks completing out of order changed the enumeration";
}

}  // namespace
