// The log scan over hand-built EB images: the per-entry dispatch to the
// callback table, the footer road against the entry-by-entry road (same
// callbacks whether the footer is used, damaged or missing), discard
// windows, stop positions, rewinding over space, and the end of a log torn
// by power loss. Footers and index chunks come from this file's own encoder,
// written from the record tables.
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../log/eb_image.h"
#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/logscan/qor_log_scan.h"
#include "kernel/log/logscan/qor_stream_reader.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// The footer has a fixed place behind the opener area and the EB's units, so close() writes it
// there however few entries the EB holds.
constexpr uint32_t kFooterPos = kOpenerArea + kUnits * kUnit;
// The 123 is (1024 - 40) / 8: a chunk's payload starts with 40 header bytes and holds 8-byte
// entries after them. close() does not check this limit, so its per_chunk must not exceed it.
constexpr uint32_t kChunkUnits = 2; // index chunk: 2 sectors, 123 entries

// What a callback saw: slot, EB, offset, logical address (or a record byte).
struct Event {
  char slot;
  uint16_t eb;
  uint32_t offset;
  uint64_t addr;
  bool operator==(const Event &o) const = default;
};
// gtest prints mismatched events through this. The stream is set back to decimal because std::hex
// would otherwise stay on for later numbers.
std::ostream &operator<<(std::ostream &os, const Event &e) {
  return os << e.slot << "@" << e.eb << "+" << e.offset << ":" << std::hex << e.addr << std::dec;
}

// One run the index describes.
struct Run {
  // The offset is the byte position of the run's first unit in the EB, the kind is its packet
  // opcode, and the units carry consecutive addresses from addr on.
  uint32_t offset;
  uint8_t kind;
  uint64_t addr;
  uint32_t units;
};

// An EB with entries, its index chunks and footer, encoded from the tables.
struct FooterEb {
  EbWriter w;
  std::vector<Run> runs;
  explicit FooterEb(uint16_t eb) : w(eb) {}
  void data(uint64_t addr, uint32_t units, uint8_t op = 0x90) {
    // Taken before the loop, because writing entries moves w.at and the run must name its first
    // packet.
    const uint32_t at = w.at;
    for (uint32_t i = 0; i < units; i++) w.entry(op, addr + i);
    runs.push_back({at, op, addr, units});
  }
  void sys(uint64_t addr) {
    // The run is noted before the packet is written, while w.at is still the packet's own offset.
    runs.push_back({w.at, 0xA0, addr, 1});
    w.entry(0xA0, addr);
  }
  // Index entries: a position entry where the running position jumps,
  // compressed data runs, single-unit entries.
  std::vector<std::vector<uint64_t>> entries(uint32_t per_chunk) const {
    std::vector<std::vector<uint64_t>> chunks(1);
    // The position a reader of the chunk has reached. It starts at 0 for each chunk, and entries
    // lie behind the opener area, so the first run of a chunk gets a position entry.
    uint64_t running = 0;
    for (const Run &r : runs) {
      std::vector<uint64_t> e;
      // A compressed entry keeps units - 1 in its top byte. Units from 2 to 128 give 1 to 127,
      // below the kinds, which start at 0x80; one unit would give 0 and 129 would give 0x80. Five
      // units at 1000 become 4 << 56 | 1000.
      const bool compressible = (r.kind & 0xF0) == 0x90 && r.units >= 2 && r.units <= 128;
      if (r.offset == running && compressible && chunks.back().size() + 1 <= per_chunk) {
        e.push_back((uint64_t)(r.units - 1) << 56 | r.addr);
      } else if (r.offset == running && r.units == 1 && r.kind >= 0x80 && chunks.back().size() + 1 <= per_chunk) {
        e.push_back((uint64_t)r.kind << 56 | r.addr);
      } else {
        // The position entry holds the offset in its low 32 bits and the unit count from bit 32;
        // the entry after it holds the kind and first address. This form also serves runs too long
        // to compress, such as 130 units.
        e.push_back((uint64_t)0x8C << 56 | (uint64_t)r.units << 32 | r.offset);
        e.push_back((uint64_t)r.kind << 56 | r.addr);
      }
      // A pair is not split over two chunks. A run that does not fit opens a new chunk and is
      // written with its position again, because the running position restarts there. At 40
      // entries per chunk, adjoining single units take 2 + 38 entries, so a chunk describes 39 of
      // them.
      if (chunks.back().size() + e.size() > per_chunk) {
        chunks.emplace_back();
        running = 0;
        e = {(uint64_t)0x8C << 56 | (uint64_t)r.units << 32 | r.offset, (uint64_t)r.kind << 56 | r.addr};
      }
      chunks.back().insert(chunks.back().end(), e.begin(), e.end());
      running = r.offset + (uint64_t)r.units * kUnit;
    }
    return chunks;
  }
  // Writes the index chunks as 0xA0 packets after the entries, chunk i on
  // chain i % chains, each naming the chunk before it on its chain, and the
  // footer naming the last chunk of every chain.
  std::vector<uint8_t> close(uint32_t per_chunk = 120, uint32_t chains = 2) {
    auto chunks = entries(per_chunk);
    // head keeps the latest descriptor of each chain. A 0 ends a chain and cannot be mistaken for
    // chunk 0, whose descriptor has a non-zero unit count from bit 16.
    std::vector<uint64_t> desc(chunks.size()), head(chains, 0);
    for (size_t c = 0; c < chunks.size(); c++) {
      std::vector<uint8_t> payload(kChunkUnits * kSector, 0);
      put_le(&payload[12], chunks[c].size(), 4);
      put_le(&payload[16], kUnit, 4);
      // Links to the previous chunk on the same chain, before head is replaced below. With four
      // chunks on three chains, chunk 3 names chunk 0, and the footer names chunks 3, 1 and 2.
      put_le(&payload[24], head[c % chains], 8);
      put_le(&payload[32], c, 2);
      for (size_t j = 0; j < chunks[c].size(); j++) put_le(&payload[40 + 8 * j], chunks[c][j], 8);
      const uint32_t at = w.at;
      for (uint32_t u = 0; u < kChunkUnits; u++) {
        // Each sector of the chunk travels in its own packet: the address counts up from
        // QOR_STREAM_INDEX_ADDR and the payload goes behind the 8-byte header.
        const uint32_t p = w.entry(0xA0, QOR_STREAM_INDEX_ADDR + u);
        memcpy(&w.bytes[p + 8], &payload[u * kSector], kSector);
      }
      desc[c] = c | (uint64_t)kChunkUnits << 16 | (uint64_t)at << 32;
      head[c % chains] = desc[c];
    }
    uint8_t *f = &w.bytes[kFooterPos];
    memset(f, 0, QOR_STREAM_FOOTER_BYTES);
    // The address includes the EB number, so a footer belonging to another EB does not match. Byte
    // 1 takes address bits 48 to 55, bytes 2 and 3 bits 32 to 47, and bytes 4 to 7 the low 32
    // bits.
    const uint64_t addr = QOR_LOG_ADDR_EB_FOOTER + w.eb;
    f[0] = 0x85;
    f[1] = (uint8_t)(addr >> 48);
    put_le(f + 2, addr >> 32, 2);
    put_le(f + 4, addr, 4);
    put_le(f + 18, chunks.size(), 2);
    put_le(f + 20, kChunkUnits, 2);
    put_le(f + 22, chains, 2);
    for (uint32_t c = 0; c < chains; c++) put_le(f + 24 + 8 * c, head[c], 8);
    return w.bytes;
  }
};

// Both roads report into events in callback order, which is what the tests compare. The page
// source, the packet stream and scan.ctx hold pointers into this object, so it must not be copied
// or moved.
struct ScanFixture {
  LebLog t{16, 0, {}, 1};
  Image image;
  qor_log_page_source src{&Image::start_read, &Image::pages, &image, kPageBytes};
  qor_log_file reader{};
  qor_log_scan scan{};
  qor_stream_source stream{&ScanFixture::read, &ScanFixture::read_packets, this};
  // Null makes packet reads complete inside the call; otherwise they are queued for the
  // AsyncImage.
  AsyncImage *async = nullptr;
  uint32_t packet_reads = 0;
  std::vector<Event> events;
  // Gives a callback's answer by its slot letter. The metadata block callback may ask twice for
  // one record, so the function should give the same answer both times.
  std::function<int(char)> result = [](char) { return 0; };
  qor_log_scan_ops ops{};

  ScanFixture() {
    ops.on_trim_note = [](qor_log_scan *s, const uint8_t *u, uint64_t p) { return self(s)->note('T', u, p); };
    ops.on_checkpoint_start = [](qor_log_scan *s, const uint8_t *r) {
      return self(s)->note('S', r, s->position);
    };
    ops.on_data = [](qor_log_scan *s, const qor_packet_header *h) { return self(s)->packet('D', h); };
    ops.on_eb_note = [](qor_log_scan *s, const uint8_t *u, uint64_t p) { return self(s)->note('E', u, p); };
    ops.on_checkpoint_version = [](qor_log_scan *s, const uint8_t *r, uint64_t p) {
      return self(s)->note('V', r, p);
    };
    ops.on_metadata_block = [](qor_log_scan *s, const qor_packet_header *h) {
      auto *f = self(s);
      f->events.push_back({'M', qor_log_media_pos_eb(s->position), qor_log_media_pos_offset(s->position),
                           qor_packet_addr(h)});
      // This callback has to move the reader past the whole record, 8 header bytes and 4096 block
      // bytes. packet() likewise moves one unit, while note() leaves the reader where it is.
      return f->result('M') ? f->result('M') : qor_log_file_skip(s->reader, 8 + 4096);
    };
    ops.on_discard_record = [](qor_log_scan *s, const uint8_t *r, uint64_t p) { return self(s)->note('R', r, p); };
    ops.on_vbm = [](qor_log_scan *s, const qor_packet_header *h) { return self(s)->packet('B', h); };
    ops.on_erase_note = [](qor_log_scan *s, const qor_erase_note *n) {
      return self(s)->note('N', (const uint8_t *)n, s->position);
    };
    EXPECT_EQ(qor_log_file_create(&reader, &t.lebs, &src), 0);
    EXPECT_EQ(qor_log_scan_init(&scan, &reader, &ops), 0);
    scan.ctx = this;
    // The footer road reports a whole run at once. It is unrolled into one event per unit so the
    // two roads' lists can be equal: three units at 2001 give 2001, 2002 and 2003, kUnit apart.
    // The slot is 'B' when the kind is not 0x9x and the address lies in the VBM range, otherwise
    // 'D'.
    scan.record_run = [](qor_log_scan *s, uint64_t pos, uint32_t kind, uint64_t addr, uint32_t units) {
      auto *f = self(s);
      const char slot = (kind & 0xF0) == 0x90 || !qor_sys_range_has(QOR_SYS_RANGE_VBM, addr) ? 'D' : 'B';
      for (uint32_t u = 0; u < units; u++)
        f->events.push_back({slot, qor_log_media_pos_eb(pos), qor_log_media_pos_offset(pos) + u * kUnit, addr + u});
      return f->result(slot);
    };
  }
  ~ScanFixture() {
    // The scan was set up on the reader, so it is destroyed before it.
    qor_log_scan_destroy(&scan);
    qor_log_file_destroy(&reader);
  }
  static ScanFixture *self(qor_log_scan *s) { return (ScanFixture *)s->ctx; }
  int note(char slot, const uint8_t *bytes, uint64_t pos) {
    // For notes and records the event's address is the raw first 8 bytes, not a decoded address,
    // so a differing opcode shows up in the comparison too.
    uint64_t tag = 0;
    memcpy(&tag, bytes, 8); // the header: opcode and address
    events.push_back({slot, qor_log_media_pos_eb(pos), qor_log_media_pos_offset(pos), tag});
    return result(slot);
  }
  int packet(char slot, const qor_packet_header *h) {
    events.push_back({slot, qor_log_media_pos_eb(scan.position), qor_log_media_pos_offset(scan.position),
                      qor_packet_addr(h)});
    // On an error the reader stays at the packet; on success the callback itself steps over it.
    if (int rc = result(slot)) return rc;
    return qor_log_file_skip(scan.reader, kUnit);
  }

  // Synchronous read of the footer road, refused across an unreadable page.
  static int read(void *ctx, uint16_t eb, uint32_t offset, void *buf, uint32_t len, uint32_t) {
    auto *f = (ScanFixture *)ctx;
    // One bad page fails the whole read. The length must be at least 1, because the last page is
    // worked out from offset + len - 1. An EB that is not in the image reads as 0xFF bytes.
    for (uint32_t p = offset / kPageBytes; p <= (offset + len - 1) / kPageBytes; p++)
      if (f->image.bad.count({eb, p})) return -1024;
    auto it = f->image.ebs.find(eb);
    if (it == f->image.ebs.end()) memset(buf, 0xFF, len);
    else memcpy(buf, &it->second[offset], len);
    return 0;
  }
  // The packets' payloads, each header checked against the expected kind.
  int packets(uint16_t eb, uint32_t offset, uint32_t units, uint64_t addr, uint8_t opcode, uint8_t *buf) {
    std::vector<uint8_t> raw(units * kUnit);
    if (int rc = read(this, eb, offset, raw.data(), (uint32_t)raw.size(), 0)) return rc;
    for (uint32_t u = 0; u < units; u++) {
      qor_packet_header h;
      memcpy(&h, &raw[u * kUnit], 8);
      // Packet u must carry the expected opcode and address addr + u. The first mismatch ends the
      // read with -EINVAL, with the sectors before it already copied out.
      if (h.opcode != opcode || qor_packet_addr(&h) != addr + u) return -EINVAL;
      memcpy(buf + u * kSector, &raw[u * kUnit + 8], kSector);
    }
    return 0;
  }
  static int read_packets(void *ctx, uint16_t eb, uint32_t offset, uint32_t units, uint64_t addr, uint8_t opcode,
                          void *buf, void (*done)(void *, int), void *cookie) {
    auto *f = (ScanFixture *)ctx;
    f->packet_reads++;
    if (!f->async) {
      // A failed read reaches the caller through done; the call itself answers 0, here and on the
      // queued path.
      done(cookie, f->packets(eb, offset, units, addr, opcode, (uint8_t *)buf));
      return 0;
    }
    std::lock_guard<std::mutex> g(f->async->mu);
    // The arguments are captured by value because the call has returned by the time the job runs.
    // The fixture, the buffer and the cookie behind the pointers must last until done is called.
    f->async->queue.push_back(
        [=] { done(cookie, f->packets(eb, offset, units, addr, opcode, (uint8_t *)buf)); });
    f->async->cv.notify_one();
    return 0;
  }

  // Selects the road: a null stream leaves only the entry-by-entry scan. Events are cleared so
  // that runs can be compared, but the scan object is kept, so its totals go on counting from run
  // to run.
  int run(bool footer_road, uint64_t stop = QOR_LOG_POS_NONE) {
    events.clear();
    scan.stream = footer_road ? &stream : nullptr;
    return qor_log_scan_log(&scan, QOR_LOG_FILE_FROM_END, stop, footer_road);
  }
};

// Log order 3, 9, 5: two closed EBs with footers and an open tail EB.
void build_log(ScanFixture &f) {
  FooterEb a(3);
  a.data(1000, 5);
  a.sys(QOR_SYS_LBA_EB_NOTE + 3);
  a.data(2000, 1);
  a.data(2001, 3, 0x9C);
  a.sys(QOR_SYS_LBA_TRIM_NOTE);
  a.sys(QOR_SYS_LBA_ENUM_RANGES);
  a.sys(QOR_SYS_LBA_ERASE_NOTE);
  a.sys(QOR_SYS_LBA_VSU + 4);
  a.sys(QOR_SYS_LBA_VBM + 7);
  a.sys(0xffffffffff0000ull); // a system address no scan takes
  a.w.entry(0x8E);            // one-unit record: no index entry
  a.w.pad(0xF7);
  a.data(3000, 130); // longer than one compressed run
  f.image.ebs[3] = a.close();
  FooterEb b(9);
  // Addresses three apart keep the 150 units as 150 separate runs. At 40 entries per chunk these
  // fill four chunks of up to 39 units, so the first of the three chains holds two chunks.
  for (uint32_t i = 0; i < 150; i++) b.data(5000 + 3 * i, 1); // many chunks
  f.image.ebs[9] = b.close(40, 3);
  EbWriter c(5); // tail: no footer yet
  c.entry(0x90, 7000);
  c.entry(0xA0, QOR_SYS_LBA_EB_NOTE + 5);
  c.entry(0x91, 7001);
  f.image.ebs[5] = c.bytes;
  f.t.order({3, 9, 5});
}

TEST(LogScanFooter, FooterRoadMatchesEntryByEntry) {
  ScanFixture f;
  build_log(f);
  ASSERT_EQ(f.run(false), 0);
  const auto expected = f.events;
  // In log order: five units at 1000, one at 2000, three at 2001, the VSU packet, 130 at 3000,
  // then 150 in EB 9 and two in the tail EB.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(), [](const Event &e) { return e.slot == 'D'; }),
            5 + 1 + 3 + 1 + 130 + 150 + 2);
  const uint32_t page_reads = f.image.reads;
  f.image.reads = 0;
  ASSERT_EQ(f.run(true), 0);
  EXPECT_EQ(f.events, expected);
  EXPECT_GT(f.packet_reads, 3u);
  // Only the open tail EB was read page by page.
  EXPECT_LE(f.image.reads, kPages);
  EXPECT_LT(f.image.reads, page_reads);
  // The count adds up over both runs, three EBs in each.
  EXPECT_EQ(f.scan.scanned_ebs, 3u + 3u);
}

TEST(LogScanFooter, ChunksCompletingOnAnotherThread) {
  ScanFixture f;
  build_log(f);
  ASSERT_EQ(f.run(false), 0);
  const auto expected = f.events;
  AsyncImage a(&f.image);
  f.async = &a;
  // Twenty rounds vary the timing between the two threads. The callbacks must still come in log
  // order, whatever the moment a chunk completes.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(f.run(true), 0);
    ASSERT_EQ(f.events, expected);
  }
  f.async = nullptr;
}

// Each way a footer or its index can be unusable: the EB falls back to the
// entry-by-entry scan and the callbacks are the same.
TEST(LogScanFooter, DamagedFooterFallsBack) {
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &, ScanFixture &)> damage;
  };
  // The footer's first chain head has the chunk's offset in its upper 32 bits. EB 3 has a single
  // chunk, so this finds chunk 0. The + 8 in the cases below skips the packet header to reach the
  // payload fields that close() wrote.
  auto chunk0 = [](std::vector<uint8_t> &eb) { return (uint32_t)(get_le(&eb[kFooterPos + 24], 8) >> 32); };
  const std::vector<Case> cases = {
      {"flag bit 0", [](auto &eb, auto &) { eb[kFooterPos + 12] |= 1; }},
      {"33 chains", [](auto &eb, auto &) { put_le(&eb[kFooterPos + 22], 33, 2); }},
      {"0 units per chunk", [](auto &eb, auto &) { put_le(&eb[kFooterPos + 20], 0, 2); }},
      {"wrong opcode", [](auto &eb, auto &) { eb[kFooterPos] = 0x86; }},
      {"other EB's address", [](auto &eb, auto &) { eb[kFooterPos + 4]++; }},
      {"non-zero reserved word", [](auto &eb, auto &) { eb[kFooterPos + 9] = 1; }},
      {"erased footer", [](auto &eb, auto &) { memset(&eb[kFooterPos], 0xFF, QOR_STREAM_FOOTER_BYTES); }},
      {"unreadable footer", [](auto &, auto &f) { f.image.bad.insert({3, kFooterPos / kPageBytes}); }},
      {"chunk with another own index",
       [&](auto &eb, auto &) { eb[chunk0(eb) + 8 + 32] ^= 1; }},
      {"chunk with too many entries", [&](auto &eb, auto &) { put_le(&eb[chunk0(eb) + 8 + 12], 200, 4); }},
      {"chunk with another unit size", [&](auto &eb, auto &) { put_le(&eb[chunk0(eb) + 8 + 16], 512, 4); }},
      {"chunk packet of another address", [&](auto &eb, auto &) { eb[chunk0(eb) + 4]++; }},
      {"chain that loops", [&](auto &eb, auto &) {
         // The footer's head names this very chunk. Copied into the chunk's link to its
         // predecessor, it makes the chunk name itself.
         memcpy(&eb[chunk0(eb) + 8 + 24], &eb[kFooterPos + 24], 8);
       }},
      {"chunk index beyond the count", [&](auto &eb, auto &) { put_le(&eb[kFooterPos + 24], 7, 2); }},
      {"chunk never named", [&](auto &eb, auto &) { memset(&eb[kFooterPos + 24], 0, 8); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    build_log(f);
    ASSERT_EQ(f.run(false), 0);
    const auto expected = f.events;
    f.image.reads = 0;
    ASSERT_EQ(f.run(true), 0);
    const uint32_t footer_reads = f.image.reads;
    // The run with the good footer came first to give a page read count to compare with. The
    // damage touches EB 3 alone, so a higher count afterwards shows that this EB fell back.
    c.damage(f.image.ebs[3], f);
    f.image.reads = 0;
    EXPECT_EQ(f.run(true), 0);
    // EB 3 was read page by page this time.
    EXPECT_GT(f.image.reads, footer_reads);
    EXPECT_EQ(f.events, expected);
  }
}

TEST(LogScanFooter, IndexEntryOfKindZeroIsRefused) {
  ScanFixture f;
  build_log(f);
  auto &eb = f.image.ebs[3];
  const uint32_t chunk = (uint32_t)(get_le(&eb[kFooterPos + 24], 8) >> 32);
  // Overwrites the first two index words, the position pair of the first run. The chunk's header
  // fields still hold, so there is no fallback here: the scan itself ends with -EINVAL.
  put_le(&eb[chunk + 8 + 40 + 8 * 0], 0x42, 8); // top byte 0: kind 0
  put_le(&eb[chunk + 8 + 40 + 8 * 1], 0, 8);
  EXPECT_EQ(f.run(true), -EINVAL);
}

TEST(LogScanFooter, RunAcrossDiscardWindowIsSplit) {
  ScanFixture f;
  FooterEb a(3);
  a.data(100, 10);
  a.data(200, 2);
  f.image.ebs[3] = a.close();
  f.t.order({3});
  // Units 3..6 of the first run lie in the window.
  f.t.lebs.lebs[3].discard_start = kOpenerArea + 3 * kUnit;
  // The window's end is exclusive. Addresses 103 to 106 drop out, and the single index run of ten
  // must come out as 100 to 102 and 107 to 109.
  f.t.lebs.lebs[3].discard_end = kOpenerArea + 7 * kUnit;
  ASSERT_EQ(f.run(false), 0);
  const auto expected = f.events;
  std::vector<uint64_t> addrs;
  for (const Event &e : expected) addrs.push_back(e.addr);
  EXPECT_EQ(addrs, (std::vector<uint64_t>{100, 101, 102, 107, 108, 109, 200, 201}));
  ASSERT_EQ(f.run(true), 0);
  EXPECT_EQ(f.events, expected);
}

TEST(LogScanFooter, StopEbIsReadWholeOnTheFooterRoad) {
  ScanFixture f;
  build_log(f);
  const uint64_t stop = qor_log_media_pos(9, 0, kOpenerArea + 10 * kUnit);
  ASSERT_EQ(f.run(false, stop), 0);
  EXPECT_EQ(f.events.back().eb, 9);
  // The stop lies at the start of unit 10, so the entry-by-entry road ends after unit 9, address
  // 5027. The footer road does not cut inside the stop EB and goes on to unit 149, address 5447,
  // but not into EB 5.
  EXPECT_EQ(f.events.back().addr, 5000u + 3 * 9);
  ASSERT_EQ(f.run(true, stop), 0);
  EXPECT_EQ(f.events.back().eb, 9);
  EXPECT_EQ(f.events.back().addr, 5000u + 3 * 149);
  for (const Event &e : f.events) EXPECT_NE(e.eb, 5);
}

TEST(LogScanFooter, NoStartEbIsNothing) {
  ScanFixture f;
  EXPECT_EQ(qor_rescan_read_packet_stream(&f.scan, QOR_LEB_NONE, QOR_LOG_POS_NONE, 0), 0);
  EXPECT_TRUE(f.events.empty());
}

// The per-entry loop's answers to entries that end a scan.
TEST(LogScanEntries, EntriesThatEndTheScan) {
  struct Case {
    const char *name;
    std::function<void(EbWriter &)> write;
    int rc;
    bool reader_error;
  };
  const std::vector<Case> cases = {
      {"opener inside the EB", [](EbWriter &w) { w.entry(0x84); }, -EINVAL, false},
      {"lead fill inside the EB", [](EbWriter &w) { w.entry(0xFA); }, -EINVAL, true},
      {"unknown 0x86", [](EbWriter &w) { w.entry(0x86); }, -EINVAL, true},
      {"unknown 0xB3", [](EbWriter &w) { w.entry(0xB3); }, -EINVAL, true},
      {"one-unit 0x8F skipped",
       [](EbWriter &w) {
         const uint32_t at = w.entry(0x8F);
         memset(&w.bytes[at + 8], 0x33, kUnit - 8);
         // Places the next entry exactly one unit further, behind filler bytes, so the second data
         // entry is found only if the scan skips the whole unit.
         w.at = at + kUnit;
       },
       0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    EbWriter w(4);
    w.entry(0x90, 1);
    c.write(w);
    w.entry(0x90, 2);
    f.image.ebs[4] = w.bytes;
    f.t.order({4});
    EXPECT_EQ(f.run(false), c.rc);
    // The answer is -EINVAL for all the refused entries, but the reader counts an error for the
    // lead fill and the unknown opcodes and none for the misplaced opener.
    EXPECT_EQ(f.reader.error_count != 0, c.reader_error);
    EXPECT_EQ(f.events.size(), c.rc ? 1u : 2u);
  }
}

TEST(LogScanEntries, RecordsReachTheirCallbacks) {
  ScanFixture f;
  EbWriter w(4);
  w.entry(0x87);
  w.entry(0x89);
  w.entry(0x8A, 0xEFFFFF00000010ull);
  w.entry(0x8B);
  w.entry(0x88);
  w.entry(0x90, 9);
  f.image.ebs[4] = w.bytes;
  f.t.order({4});
  ASSERT_EQ(f.run(false), 0);
  std::string slots;
  for (const Event &e : f.events) slots += e.slot;
  // Six entries give four events: 0x8B and 0x88 are passed over without a callback.
  EXPECT_EQ(slots, "SVMD");
  EXPECT_EQ(f.events[2].addr, 0xEFFFFF00000010ull);
  // Stopping at the checkpoint start ends just before it.
  ASSERT_EQ(f.run(false, qor_log_media_pos(4, 0, w.log[0].offset)), 0);
  EXPECT_TRUE(f.events.empty());
  // The third entry is the 0x8A record. Stopping there leaves the two callbacks before it.
  ASSERT_EQ(f.run(false, qor_log_media_pos(4, 0, w.log[2].offset)), 0);
  EXPECT_EQ(f.events.size(), 2u);
}

TEST(LogScanEntries, CallbackResults) {
  struct Case {
    char slot;
    uint64_t addr;
    int rc; // what the scan answers when the callback answers -EIO
  };
  const std::vector<Case> cases = {
      {'D', 100, -EIO},
      {'T', QOR_SYS_LBA_TRIM_NOTE, -EIO},
      {'R', QOR_SYS_LBA_ENUM_RANGES, -EIO},
      {'N', QOR_SYS_LBA_ERASE_NOTE, -EIO},
      {'B', QOR_SYS_LBA_VBM, -EIO},
      {'D', QOR_SYS_LBA_PPS + 1, -EIO},
      {'E', QOR_SYS_LBA_EB_NOTE + 4, 0}, // ignored
  };
  for (bool footer : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(1, c.slot) + (footer ? " footer" : " entries"));
      ScanFixture f;
      FooterEb a(4);
      // The system addresses used here have bits set from bit 48 up, which tells them from the
      // plain address 100.
      if ((c.addr >> 48) == 0) a.data(c.addr, 1);
      else a.sys(c.addr);
      a.data(500, 1);
      f.image.ebs[4] = a.close();
      f.t.order({4});
      const char slot = c.slot;
      f.result = [slot](char s) { return s == slot ? -EIO : 0; };
      EXPECT_EQ(f.run(footer), c.rc);
      // The unit at 500 shows whether the scan went on: a failing callback ends it after one
      // event, while a failing EB note is ignored and the second event still arrives.
      EXPECT_EQ(f.events.size(), c.rc ? 1u : 2u);
    }
  }
}

TEST(LogScanEntries, InterruptedScan) {
  ScanFixture f;
  build_log(f);
  f.scan.interrupted = [](void *ctx) { return ((ScanFixture *)ctx)->events.size() >= 3 ? 1 : 0; };
  EXPECT_EQ(f.run(false), -EINTR);
  // The scan asks between entries, so it stops at exactly three events and does not finish the EB
  // first.
  EXPECT_EQ(f.events.size(), 3u);
}

TEST(LogScanEntries, PowercutPatternIsReported) {
  ScanFixture f;
  EbWriter w(4);
  w.entry(0x90, 1);
  w.pad(0xF3);
  f.image.ebs[4] = w.bytes;
  f.t.order({4});
  ASSERT_EQ(f.run(false), 0);
  EXPECT_EQ(f.scan.powercut, 1);
  ASSERT_EQ(f.run(true), 0);
  EXPECT_EQ(f.scan.powercut, 1);
}

// The end of a log after a power loss, through both roads.
TEST(LogScanTornTail, TailEndsAreDecided) {
  struct Case {
    const char *name;
    std::function<void(ScanFixture &)> build;
    int rc;
    bool torn;
    size_t data_events;
  };
  auto older = [](ScanFixture &f) {
    FooterEb a(3);
    a.data(10, 20);
    f.image.ebs[3] = a.close();
  };
  const std::vector<Case> cases = {
      {"torn last page of the tail EB",
       [&](ScanFixture &f) {
         older(f);
         EbWriter t(5);
         for (uint32_t i = 0; i < 12; i++) t.entry(0x90, 100 + i); // pages 4 and 5
         f.image.ebs[5] = t.bytes;
         // The byte before t.at is the last one written, so the last page with data is torn. Units
         // that end before page 5 still count; the division in the expected count drops one that
         // runs over into it.
         f.image.bad.insert({5, (t.at - 1) / kPageBytes});
         f.t.order({3, 5});
       },
       0, true, 20 + (5 * kPageBytes - kOpenerArea) / kUnit},
      {"new append EB with only its opener",
       [&](ScanFixture &f) {
         older(f);
         f.image.ebs[5] = EbWriter(5).bytes;
         f.t.order({3, 5});
       },
       0, false, 20},
      {"new append EB whose opener's last page is torn",
       [&](ScanFixture &f) {
         older(f);
         f.image.ebs[5] = EbWriter(5).bytes;
         f.image.bad.insert({5, kOpenerArea / kPageBytes});
         f.t.order({3, 5});
       },
       0, true, 20},
      {"bad page with written pages after it",
       [&](ScanFixture &f) {
         older(f);
         EbWriter t(5);
         for (uint32_t i = 0; i < 30; i++) t.entry(0x90, 100 + i);
         f.image.ebs[5] = t.bytes;
         // The entries go on past page 5, so this bad page cannot be the torn end of the log, and
         // the read error comes through.
         f.image.bad.insert({5, 5});
         f.t.order({3, 5});
       },
       -1024, false, 0},
      {"bad page in an older EB",
       [&](ScanFixture &f) {
         EbWriter a(3);
         for (uint32_t i = 0; i < 30; i++) a.entry(0x90, 10 + i);
         f.image.ebs[3] = a.bytes;
         // The bad page is the last one written in EB 3, but EB 5 follows in the log, so it is an
         // error and not a torn tail.
         f.image.bad.insert({3, (a.at - 1) / kPageBytes});
         EbWriter t(5);
         t.entry(0x90, 1);
         f.image.ebs[5] = t.bytes;
         f.t.order({3, 5});
       },
       -1024, false, 0},
  };
  for (bool footer : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (footer ? " (footer road)" : ""));
      ScanFixture f;
      c.build(f);
      const int rc = f.run(footer);
      EXPECT_EQ(rc, c.rc);
      // After an error neither the torn flag nor the events are compared, so the 0 event counts in
      // the failing cases are no expectation.
      if (rc) continue;
      EXPECT_EQ(f.scan.torn_tail, c.torn);
      EXPECT_EQ(f.events.size(), c.data_events);
    }
  }
}

TEST(LogScanRewind, SpaceBeforeTheCursor) {
  struct Case {
    const char *name;
    uint32_t in_page; // cursor offset within its page
    uint32_t bytes;
    bool dirty;       // a written byte lies before the cursor in the page
    int answer;
  };
  // The answer is 1 when the cursor is past the page start, nearer to it than the byte count, and
  // has nothing but space before it in the page.
  const std::vector<Case> cases = {
      {"page start", 0, kUnit, false, 0},
      {"all space before the cursor", 100, kUnit, false, 1},
      {"written byte before the cursor", 100, kUnit, true, 0},
      {"not below the count", kUnit, kUnit, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    EbWriter w(4);
    w.entry(0x90, 1);
    const uint32_t page = 6, cursor = page * kPageBytes + c.in_page;
    // Half of 100 puts the written byte at 50, between the page start and the cursor.
    if (c.dirty) w.bytes[page * kPageBytes + c.in_page / 2] = 0x12;
    f.image.ebs[4] = w.bytes;
    f.t.order({4});
    ASSERT_EQ(qor_log_file_begin(&f.reader, qor_log_media_pos(4, page, cursor), QOR_LOG_FILE_FORWARD), 0);
    EXPECT_EQ(qor_rescan_rewind_space(&f.reader, c.bytes), c.answer);
    // The question must leave the reader where it was, whatever the answer.
    EXPECT_EQ(f.reader.offset, cursor);
  }
}

TEST(LogScanRewind, SkipAndSeekBack) {
  ScanFixture f;
  EbWriter w(4);
  for (uint32_t i = 0; i < 20; i++) w.entry(0x90, 50 + i);
  f.image.ebs[4] = w.bytes;
  f.t.order({4});
  ASSERT_EQ(qor_log_file_begin(&f.reader, qor_log_media_pos(4, 0, kOpenerArea), QOR_LOG_FILE_FORWARD), 0);
  uint64_t addr = 0;
  ASSERT_EQ(qor_log_file_skip(&f.reader, 9 * kUnit), 0); // across a page
  // Reading an address does not advance the reader. Nine units on from 50 is 59, and eight back
  // from there is 51, not 52.
  ASSERT_EQ(qor_log_read_packet_lba(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 59u);
  ASSERT_EQ(qor_log_file_seek_back(&f.reader, 8 * kUnit), 0); // back across it
  ASSERT_EQ(qor_log_read_packet_lba(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 51u);
  // A step back by a whole EB would pass the EB's start. It is refused and the reader stays at 51.
  EXPECT_EQ(qor_log_file_seek_back(&f.reader, kEbBytes), -EINVAL);
  ASSERT_EQ(qor_log_read_packet_lba(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 51u);
}

} // namespace
