// EB index and EB footer, decoded by a reader written here from the byte
// tables of the two formats.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/brellan/media/brellan_eb_index.h"
#include "platform/klog.h"

namespace {

// Reads a little-endian number of up to 8 bytes. Going from the last byte down leaves p[0] in the
// low bits: bytes 34 12 give 0x1234.
uint64_t rd(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

struct IndexRun {
  uint32_t position;
  uint8_t opcode;
  uint64_t laddr;
  uint32_t packets;
  bool operator==(const IndexRun &o) const {
    return position == o.position && opcode == o.opcode && laddr == o.laddr && packets == o.packets;
  }
};

// raw keeps the words as stored and so shows which entry form was used; runs holds their meaning.
// expected is the header's own value, not the one parse_index works out.
struct Index {
  uint8_t v0, v1;
  uint32_t eb, zero, capacity, entries, stride, start, sequence, gap, expected;
  uint64_t ring_copy;
  std::vector<uint64_t> raw;
  std::vector<IndexRun> runs;
};

// The reader: header fields by offset, then entries into runs.
Index parse_index(const uint8_t *b) {
  Index x;
  x.v0 = b[0];
  x.v1 = b[1];
  x.eb = (uint32_t)rd(b + 2, 2);
  x.zero = (uint32_t)rd(b + 4, 4);
  x.capacity = (uint32_t)rd(b + 8, 4);
  x.entries = (uint32_t)rd(b + 12, 4);
  x.stride = (uint32_t)rd(b + 16, 4);
  x.start = (uint32_t)rd(b + 20, 4);
  x.ring_copy = rd(b + 24, 8);
  x.sequence = (uint32_t)rd(b + 32, 2);
  x.gap = (uint32_t)rd(b + 34, 2);
  x.expected = (uint32_t)rd(b + 36, 4);
  // Start of the next run when an entry carries no position of its own. It begins at 0, not at
  // x.start.
  uint32_t expected = 0;
  // entries counts 8-byte words, not runs: a position entry and its packet entry use up two.
  for (uint32_t i = 0; i < x.entries; i++) {
    uint64_t e = rd(b + 40 + 8 * i, 8);
    x.raw.push_back(e);
    uint32_t top = (uint32_t)(e >> 56);
    IndexRun r{expected, 0, e & 0x00FFFFFFFFFFFFFFull, 1};
    // Position entry: the low 32 bits are the position, bits 32-47 the packet count.
    // 0x8C00008100000000 means 129 packets from position 0; opcode and address come from the next
    // word.
    if (top == 0x8C) {
      // The increment takes the second word out of the loop; otherwise it would be decoded again
      // as a run of its own.
      uint64_t p = rd(b + 40 + 8 * ++i, 8);
      x.raw.push_back(p);
      r = {(uint32_t)e, (uint8_t)(p >> 56), p & 0x00FFFFFFFFFFFFFFull, (uint32_t)(e >> 32) & 0xFFFF};
    } else if (top >= 1 && top <= 127) {
      r.opcode = 0x90;
      // The top byte holds the count less one, so 1 means 2 packets and 127 means 128. That leaves
      // no place for an opcode, and 0x90 is implied.
      r.packets = top + 1;
    } else {
      r.opcode = (uint8_t)top;
    }
    x.runs.push_back(r);
    expected = r.position + r.packets * x.stride;
  }
  return x;
}

struct RingEntry {
  uint32_t sequence, packets, offset;
};

struct Footer {
  uint8_t opcode;
  uint64_t addr;
  uint32_t zero8, flags, zero16, written, per_index, ring_size;
  RingEntry ring[32];
  bool tail_zero;
};

// T is the footer size. The header takes 24 bytes and the ring 32 * 8 = 256, so b must hold at
// least 280 bytes; the rest up to T is the tail.
Footer parse_footer(const uint8_t *b, uint32_t T) {
  Footer f;
  f.opcode = b[0];
  // The 56-bit address is stored in three pieces, highest first, each little-endian: byte 1, bytes
  // 2-3, bytes 4-7. A plain 7-byte read would mix them up.
  f.addr = (uint64_t)b[1] << 48 | rd(b + 2, 2) << 32 | rd(b + 4, 4);
  f.zero8 = (uint32_t)rd(b + 8, 4);
  f.flags = (uint32_t)rd(b + 12, 4);
  f.zero16 = (uint32_t)rd(b + 16, 2);
  f.written = (uint32_t)rd(b + 18, 2);
  f.per_index = (uint32_t)rd(b + 20, 2);
  f.ring_size = (uint32_t)rd(b + 22, 2);
  for (int i = 0; i < 32; i++)
    f.ring[i] = {(uint32_t)rd(b + 24 + 8 * i, 2), (uint32_t)rd(b + 26 + 8 * i, 2), (uint32_t)rd(b + 28 + 8 * i, 4)};
  f.tail_zero = true;
  for (uint32_t i = 280; i < T; i++) f.tail_zero &= b[i] == 0;
  return f;
}

struct Packet {
  uint8_t opcode;
  uint64_t laddr;
  std::vector<uint8_t> payload;
};

// Callback for brellan_eb_index_write, with the packet vector as c. It copies the n bytes, so
// payloads stay comparable after the index buffer is reused.
void collect(void *c, uint8_t opcode, uint64_t laddr, const uint8_t *p, uint32_t n) {
  ((std::vector<Packet> *)c)->push_back({opcode, laddr, std::vector<uint8_t>(p, p + n)});
}

// P = 1016, S = 1024; four packets per index: capacity 503 entries.
struct Rig {
  // The last value is the index buffer size, 12248 bytes. The index image takes the 4 * 1016 =
  // 4064 part: 40 header bytes and 503 words of 8.
  brellan_eb_layout layout{1, 512, 1016, 1024, 8184 + 4 * 1016};
  std::vector<uint8_t> footer = std::vector<uint8_t>(512, 0xAA);
  // Takes its size from layout, which must stay declared above it: members are initialised in
  // declaration order.
  std::vector<uint8_t> index = std::vector<uint8_t>(layout.index_buf_size, 0xAA);
  brellan_eb_media m{};
  std::vector<Packet> packets;
  explicit Rig(uint32_t mode = 1) {
    layout.index_mode = mode;
    // m points into the same Rig, so changing rig.layout before the calls changes what they see. A
    // copied Rig would still point at the first one's layout.
    m.layout = &layout;
    m.name = "wyc0";
    m.eb = 7;
    m.append_offset = 4096;
    m.data_end = 1 << 22;
  }
  // The footer comes first, because an index starts only when the EB holds one. The start returns
  // 1, or 0 when mode 0 turns indexes off.
  void open() {
    EXPECT_EQ(brellan_eb_footer_prepare(&m, footer.data()), 0);
    EXPECT_EQ(brellan_eb_index_start(&m, index.data()), layout.index_mode ? 1 : 0);
  }
  Footer f() { return parse_footer(footer.data(), layout.footer_size); }
};

TEST(EbFooter, PreparedHeaderAndNothingElse) {
  Rig rig;
  rig.open();
  Footer f = rig.f();
  EXPECT_EQ(f.opcode, 0x85);
  // The EB number is added to a fixed base: EB 7 gives 0xfffffffaf60007, stored as 0xFF, 0xFFFF
  // and 0xFAF60007.
  EXPECT_EQ(f.addr, 0xfffffffaf60000ull + 7);
  EXPECT_EQ(rig.footer[1], 0xFF);
  EXPECT_EQ(rd(rig.footer.data() + 2, 2), 0xFFFFu);
  EXPECT_EQ(f.zero8 | f.flags | f.zero16 | f.written | f.ring_size, 0u);
  EXPECT_EQ(f.per_index, 4u) << "the started index records its packets per index";
  EXPECT_TRUE(f.tail_zero);

  // No footers in the format: none held, no index, the buffer untouched.
  Rig none;
  none.layout.footer_size = 0;
  EXPECT_EQ(brellan_eb_footer_prepare(&none.m, none.footer.data()), 0);
  EXPECT_EQ(none.m.footer, nullptr);
  EXPECT_EQ(none.footer[0], 0xAA);
  EXPECT_EQ(brellan_eb_index_start(&none.m, none.index.data()), 0);

  // An empty pool: a message, and the EB goes without footer and indexes.
  Rig empty;
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_eb_footer_prepare(&empty.m, nullptr), -28);
  EXPECT_EQ(platform_klog_count_since(mark, "wyc0: out of footer resources -- no footer eb: 7"), 1u);
  EXPECT_EQ(brellan_eb_index_start(&empty.m, empty.index.data()), 0);

  // A footer size that cannot hold the ring is refused, not overrun.
  Rig small;
  // One byte short of the 24 + 32 * 8 = 280 that header and ring need.
  small.layout.footer_size = 279;
  mark = platform_klog_mark();
  EXPECT_EQ(brellan_eb_footer_prepare(&small.m, small.footer.data()), -22);
  EXPECT_EQ(platform_klog_count_since(mark, "wyc0: EB footer of 279 bytes cannot hold its ring"), 1u);
  EXPECT_EQ(small.footer[0], 0xAA);
  EXPECT_EQ(brellan_eb_index_start(&small.m, small.index.data()), 0);
}

TEST(EbIndex, StartedHeader) {
  Rig rig;
  // Set before open(), since the index takes its start offset from the append point at that
  // moment.
  rig.m.append_offset = 123 * 1024;
  rig.open();
  Index x = parse_index(rig.index.data());
  EXPECT_EQ(x.v0, 1);
  EXPECT_EQ(x.v1, 1);
  EXPECT_EQ(x.eb, 7u);
  EXPECT_EQ(x.zero, 0u);
  EXPECT_EQ(x.capacity, ((4u * 1016 - 48) >> 3) + 1);
  EXPECT_EQ(x.entries, 0u);
  EXPECT_EQ(x.stride, 1024u);
  EXPECT_EQ(x.start, 123u * 1024);
  EXPECT_EQ(x.ring_copy, 0u);
  EXPECT_EQ(x.sequence, 0u);
  EXPECT_EQ(x.gap, 8u);
  // Stays 0 although the index starts at 125952, so a first entry placed there needs its position
  // written out.
  EXPECT_EQ(x.expected, 0u);
  // The 0xAA fill must be gone from the whole 4064-byte image, because unused words in the last
  // packet are written out too.
  for (uint32_t i = 40; i < 4 * 1016; i++) ASSERT_EQ(rig.index[i], 0) << i;
}

TEST(EbIndex, EntryForms) {
  const uint64_t A = 0x123456789ABCull;
  struct Case {
    const char *what;
    uint32_t expected_before;  // an entry of one packet at 0 sets it up
    uint32_t position;
    uint8_t opcode;
    uint32_t packets;
    std::vector<uint64_t> entries;
  } cases[] = {
      {"128 data packets at the expected position: one compressed entry", 0, 0, 0x90, 128, {127ull << 56 | A}},
      {"2 data packets compress", 0, 0, 0x90, 2, {1ull << 56 | A}},
      {"129 data packets: position and packet entry",
       0,
       0,
       0x90,
       129,
       {0x8Cull << 56 | 129ull << 32 | 0, 0x90ull << 56 | A}},
      {"one packet where expected: a packet entry", 0, 0, 0xA3, 1, {0xA3ull << 56 | A}},
      {"one packet elsewhere: position entry with run 1",
       0,
       5 * 1024,
       0x90,
       1,
       {0x8Cull << 56 | 1ull << 32 | 5 * 1024, 0x90ull << 56 | A}},
      {"a run of another opcode is not compressed", 0, 0, 0xA1, 5, {0x8Cull << 56 | 5ull << 32 | 0, 0xA1ull << 56 | A}},
  };
  for (auto &c : cases) {
    Rig rig;
    rig.open();
    ASSERT_EQ(brellan_eb_index_add_entry(rig.index.data(), c.position, c.opcode, A, c.packets), 0) << c.what;
    Index x = parse_index(rig.index.data());
    // The words pin down which entry form was chosen; the runs compared below pin down its
    // meaning.
    EXPECT_EQ(x.raw, c.entries) << c.what;
    ASSERT_EQ(x.runs.size(), 1u) << c.what;
    EXPECT_EQ(x.runs[0], (IndexRun{c.position, c.opcode, A, c.packets})) << c.what;
    // The stored expected position moves to the end of the run: 129 packets from 0 give 132096.
    EXPECT_EQ(x.expected, c.position + c.packets * 1024) << c.what;
  }
  Rig rig;
  rig.open();
  // A position entry has 16 bits for the count, so 0x10000 cannot be stored. Neither refused call
  // may leave a word behind.
  EXPECT_EQ(brellan_eb_index_add_entry(rig.index.data(), 0, 0x90, A, 0), -22);
  EXPECT_EQ(brellan_eb_index_add_entry(rig.index.data(), 0, 0x90, A, 0x10000), -22);
  EXPECT_EQ(brellan_eb_index_entries(rig.index.data()), 0u);
}

TEST(EbIndex, SequenceOfRunsReadsBack) {
  Rig rig;
  rig.open();
  // The positions follow on (128, 428, 429, then 436) until the jump to 900. The list so passes
  // through compressed, plain and position entries, and a wrong expected position after one run
  // would misplace the next.
  std::vector<IndexRun> runs = {{0, 0x90, 0x1000, 128},        {128 * 1024, 0x90, 0x2000, 300},
                                {428 * 1024, 0xA2, 0x55, 1},   {429 * 1024, 0x90, 0x3000, 7},
                                {900 * 1024, 0x90, 0x4000, 2}, {902 * 1024, 0xA0, 0x66, 1}};
  for (auto &r : runs)
    ASSERT_EQ(brellan_eb_index_add_entry(rig.index.data(), r.position, r.opcode, r.laddr, r.packets), 0);
  EXPECT_EQ(parse_index(rig.index.data()).runs, runs);
}

TEST(EbIndex, CapacityAndTheWriteMargin) {
  Rig rig;
  rig.open();
  uint32_t cap = brellan_eb_index_capacity(&rig.layout);
  ASSERT_EQ(cap, 503u);
  for (uint32_t i = 0; i < cap; i++) {
    // i is also the number of words in use, as each packet lands where expected and takes one. The
    // answer turns true at i = 500, while three words are still free.
    EXPECT_EQ(brellan_eb_index_needs_write(&rig.m), i + 3 >= cap) << i;
    ASSERT_EQ(brellan_eb_index_add_entry(rig.index.data(), i * 1024, 0xA1, i, 1), 0) << i;
  }
  EXPECT_EQ(brellan_eb_index_add_entry(rig.index.data(), cap * 1024, 0xA1, 0, 1), -28);
  EXPECT_EQ(brellan_eb_index_entries(rig.index.data()), cap);
  // A full index fills its packets exactly.
  EXPECT_EQ(brellan_eb_index_write(&rig.m, collect, &rig.packets), 4);
}

TEST(EbIndex, WriteEmitsPacketsAndRecordsTheRing) {
  Rig rig;
  rig.m.append_offset = 10 * 1024;
  rig.open();
  // Every second stride is skipped, so each packet misses the expected position and takes two
  // words. The first does as well, being at 10240 instead of 0.
  for (uint32_t i = 0; i < 200; i++) brellan_eb_index_add_entry(rig.index.data(), (10 + 2 * i) * 1024, 0xA1, i, 1);
  ASSERT_EQ(brellan_eb_index_entries(rig.index.data()), 400u);
  const std::vector<uint8_t> image(rig.index.begin(), rig.index.begin() + 4 * 1016);
  // Rounded up to whole packets: 40 + 3200 = 3240 bytes need 4 packets of 1016.
  uint32_t packets = (40 + 8 * 400 + 1015) / 1016;
  EXPECT_EQ(brellan_eb_index_write(&rig.m, collect, &rig.packets), (int)packets);
  ASSERT_EQ(rig.packets.size(), packets);
  for (uint32_t p = 0; p < packets; p++) {
    EXPECT_EQ(rig.packets[p].opcode, 0xA0);
    EXPECT_EQ(rig.packets[p].laddr, 0xffffffffff7a00ull + p);
    EXPECT_EQ(rig.packets[p].payload, std::vector<uint8_t>(image.begin() + p * 1016, image.begin() + (p + 1) * 1016));
  }
  EXPECT_EQ(rig.m.index, nullptr);
  // Packets advance the append point by the stride of 1024, not by their 1016 payload bytes: 10240
  // becomes 14336.
  EXPECT_EQ(rig.m.append_offset, 10u * 1024 + packets * 1024);
  Footer f = rig.f();
  EXPECT_EQ(f.written, 1u);
  EXPECT_EQ(f.ring_size, 32u);
  EXPECT_EQ(f.ring[0].sequence, 0u);
  EXPECT_EQ(f.ring[0].packets, packets);
  EXPECT_EQ(f.ring[0].offset, 10u * 1024);
  EXPECT_EQ(f.flags, 0u);
}

TEST(EbIndex, TheThirtyThirdIndexOverwritesRingEntryZero) {
  Rig rig;
  rig.open();
  std::vector<uint64_t> entry0;
  // The rounds fill the 32 ring slots and then slot 0 again. Each works on the index that the step
  // before it left started.
  for (uint32_t n = 0; n < 33; n++) {
    Index x = parse_index(rig.index.data());
    EXPECT_EQ(x.sequence, n);
    if (n < 32) {
      EXPECT_EQ(x.ring_copy, 0u) << n;
    } else {
      // The copy of ring entry 0 as it stood: the index of sequence 0.
      EXPECT_EQ(x.ring_copy, entry0[0]);
    }
    ASSERT_EQ(brellan_eb_index_add_entry(rig.index.data(), rig.m.append_offset, 0xA1, n, 1), 0);
    // Adding an entry touches just the index buffer, so the test moves the append point itself, as
    // if a packet had been written.
    rig.m.append_offset += 1024;
    uint32_t before = rig.m.append_offset;
    ASSERT_EQ(brellan_eb_index_write(&rig.m, collect, &rig.packets), 1);
    if (n == 0) entry0.push_back(rd(rig.footer.data() + 24, 8));
    Footer f = rig.f();
    EXPECT_EQ(f.written, n + 1);
    EXPECT_EQ(f.ring[n % 32].sequence, n);
    EXPECT_EQ(f.ring[n % 32].offset, before);
    ASSERT_EQ(brellan_eb_index_start(&rig.m, rig.index.data()), 1);
  }
  Footer f = rig.f();
  EXPECT_EQ(f.ring[0].sequence, 32u);
  EXPECT_EQ(f.ring[1].sequence, 1u);
}

TEST(EbIndex, NoRoomOrNoBufferDropsIndexesForTheEb) {
  {
    Rig rig;
    rig.open();
    brellan_eb_index_add_entry(rig.index.data(), 4096, 0xA1, 1, 1);
    rig.m.data_end = rig.m.append_offset + 1023;  // one packet needs 1024
    EXPECT_EQ(brellan_eb_index_write(&rig.m, collect, &rig.packets), 0);
    EXPECT_TRUE(rig.packets.empty());
    EXPECT_EQ(rig.f().flags, 1u);
    EXPECT_EQ(rig.f().written, 0u);
    // With the flag set no further index starts for this EB, even though a buffer is offered.
    EXPECT_EQ(brellan_eb_index_start(&rig.m, rig.index.data()), 0);
  }
  {
    Rig rig;
    rig.open();
    rig.m.data_end = 0;  // append point past the data end
    EXPECT_EQ(brellan_eb_index_write(&rig.m, collect, &rig.packets), 0);
    EXPECT_EQ(rig.f().flags, 0u) << "an empty index is only released";
    EXPECT_EQ(rig.m.index, nullptr);
  }
  {
    Rig rig;
    EXPECT_EQ(brellan_eb_footer_prepare(&rig.m, rig.footer.data()), 0);
    EXPECT_EQ(brellan_eb_index_start(&rig.m, nullptr), 0);
    EXPECT_EQ(rig.f().flags, 1u);
  }
  {
    Rig rig;
    rig.layout.index_buf_size = 8000;  // smaller than the reserve: no index fits
    EXPECT_EQ(brellan_eb_footer_prepare(&rig.m, rig.footer.data()), 0);
    EXPECT_EQ(brellan_eb_index_start(&rig.m, rig.index.data()), 0);
    EXPECT_EQ(rig.f().flags, 1u);
  }
}

TEST(EbIndex, MetadataOnlyMode) {
  Rig rig(2);
  rig.open();
  const uint64_t md = 0xfffffffffc0010ull;
  // Data packets are not recorded, and the expected position does not
  // move with them: the metadata packet after them needs a position entry.
  EXPECT_EQ(brellan_eb_index_note(&rig.m, 0, 0xA1, md, 1), 1);
  EXPECT_EQ(brellan_eb_index_note(&rig.m, 1024, 0x90, 0x5000, 20), 0);
  EXPECT_EQ(brellan_eb_index_note(&rig.m, 21 * 1024, 0xA4, 0xffffffffff79e3ull, 1), 1);
  EXPECT_EQ(brellan_eb_index_note(&rig.m, 22 * 1024, 0xA1, 0x5000, 1), 0) << "not a reserved address";
  Index x = parse_index(rig.index.data());
  EXPECT_EQ(x.raw, (std::vector<uint64_t>{0xA1ull << 56 | md, 0x8Cull << 56 | 1ull << 32 | 21 * 1024,
                                          0xA4ull << 56 | 0xffffffffff79e3ull}));
  // Mode 0: no index at all.
  Rig off(0);
  off.open();
  EXPECT_EQ(off.m.index, nullptr);
  EXPECT_EQ(brellan_eb_index_note(&off.m, 0, 0xA1, md, 1), 0);
}

TEST(EbIndex, ReservedAddressRanges) {
  // The rows sit on the range edges: 79d0 and 79ff are in, 79cf and 7a00 are out. The index
  // packets' own address 7a00 and the footer base 0xfffffffaf60000 lie just past a range. The
  // opcode counts too: 0x90 at 79d0 is no metadata.
  struct {
    uint8_t opcode;
    uint64_t laddr;
    bool metadata, kind2;
  } cases[] = {
      {0xA0, 0xffffffffff79cfull, false, false}, {0xA0, 0xffffffffff79d0ull, true, false},
      {0xA0, 0xffffffffff79ffull, true, false},  {0xA0, 0xffffffffff7a00ull, false, false},
      {0x90, 0xffffffffff79d0ull, false, false}, {0xAF, 0xfffffffffc0000ull, true, false},
      {0xA1, 0xfffffffffdffffull, true, false},  {0xA1, 0xfffffffffe0000ull, false, false},
      {0xA1, 0xfffffffaf5c000ull, true, false},  {0xA1, 0xfffffffaf5ffffull, true, false},
      {0xA1, 0xfffffffaf60000ull, false, false}, {0xA1, 0xfffffffef70000ull, false, true},
      {0xA1, 0xfffffffff6ffffull, false, true},  {0xA1, 0xfffffffff70000ull, false, false},
      {0x81, 0xfffffffef70000ull, false, false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(brellan_eb_index_is_metadata(c.opcode, c.laddr), c.metadata) << std::hex << c.laddr;
    EXPECT_EQ(brellan_eb_index_is_kind2_metadata(c.opcode, c.laddr), c.kind2) << std::hex << c.laddr;
    EXPECT_TRUE(brellan_eb_index_wanted(1, c.opcode, c.laddr));
    // Mode 2 goes by the metadata test alone: a kind2 address is not wanted there.
    EXPECT_EQ(brellan_eb_index_wanted(2, c.opcode, c.laddr), c.metadata);
  }
}

}  // namespace
