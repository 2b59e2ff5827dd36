// The log file reader over hand-built EB images: every entry kind walked
// forwards and backwards along the log order, padding and the power-cut
// pattern, openers missing or at the wrong offset, unknown opcodes, copy-out
// across pages, the last entry of each kind, the checkpoint start, and the
// rule for unreadable pages (a torn last page of the tail EB ends the log,
// any other refuses).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/log/entry/qor_log_entry.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_eb_opener.h"
#include "eb_image.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

struct ReaderFixture {
  LebLog t{12};
  Image image;
  qor_log_page_source src{&Image::start_read, &Image::pages, &image, kPageBytes};
  qor_log_file reader{};
  std::vector<Entry> expected;

  void add(EbWriter &w) {
    image.ebs[w.eb] = w.bytes;
    expected.insert(expected.end(), w.log.begin(), w.log.end());
  }
  void order(std::vector<uint16_t> ebs) { t.order(ebs); }
  void open() { ASSERT_EQ(qor_log_file_create(&reader, &t.lebs, &src), 0); }
  ~ReaderFixture() { qor_log_file_destroy(&reader); }
  // Every entry until the walk stops, and the answer that stopped it.
  std::pair<std::vector<Entry>, int> walk(uint32_t dir, uint64_t start = QOR_LOG_FILE_FROM_END) {
    std::vector<Entry> out;
    int rc = qor_log_file_begin(&reader, start, dir);
    if (rc) return {out, rc};
    for (;;) {
      uint32_t op = 0;
      uint64_t pos = 0;
      rc = qor_log_get_next_entry(&reader, &op, &pos);
      if (rc) break;
      EXPECT_EQ(qor_log_media_pos_offset(pos) / kPageBytes, (uint32_t)(pos >> 48));
      out.push_back({op, qor_log_media_pos_eb(pos), qor_log_media_pos_offset(pos)});
      rc = qor_log_file_skip_entry(&reader, reader.last_opcode);
      if (rc) break;
    }
    return {out, rc};
  }
};

std::vector<Entry> of_eb(const std::vector<Entry> &all, uint16_t eb) {
  std::vector<Entry> out;
  for (const Entry &e : all)
    if (e.eb == eb) out.push_back(e);
  return out;
}

// Runs of pages read in one call (a read_pages source); any unreadable
// page fails the whole run, as one request over the run would.
int read_run(void *ctx, uint16_t eb, uint32_t first, uint32_t count, void *buffer) {
  auto *im = (Image *)ctx;
  im->runs++;
  for (uint32_t p = first; p < first + count; p++) {
    if (p >= kPages) return -EINVAL;
    int rc = im->copy(eb, p, (uint8_t *)buffer + (size_t)(p - first) * kPageBytes);
    if (rc) return rc;
  }
  return 0;
}

// Three EBs in log order 5, 2, 7 holding every kind of entry.
void build_all_kinds(ReaderFixture &f) {
  EbWriter a(5);
  a.entry(0x90, 100);
  a.entry(0x9C, 101);
  a.entry(0xA0, QOR_LOG_ADDR_EB_NOTE + 5);
  a.pad(0xF7);
  a.entry(0x87);
  a.entry(0x89);
  a.entry(0x8A, 0xEFFFFF00000010ull);
  a.entry(0x8B);
  a.entry(0x88);
  a.entry(0x8E);
  a.entry(0xA0, QOR_LOG_ADDR_ERASE_NOTE);
  a.entry(0xA3, QOR_LOG_ADDR_DISCARD);
  EbWriter b(2);
  for (int i = 0; i < 20; i++) b.entry(0x90, 200 + i); // units cross page boundaries
  b.pad(0xF3);                                        // the power-cut flush pattern
  b.entry(0xAF, QOR_LOG_ADDR_INDEX_FIRST);
  EbWriter c(7);
  c.entry(0x95, 300);
  c.entry(0x85);
  f.add(a);
  f.add(b);
  f.add(c);
  f.order({5, 2, 7});
}

TEST(LogReader, WalksEveryKindForwards) {
  ReaderFixture f;
  build_all_kinds(f);
  f.open();
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_EQ(got, f.expected);
  EXPECT_EQ(f.reader.powercut_pads, 1u);
  EXPECT_FALSE(f.reader.torn_tail);
}

TEST(LogReader, WalksBackwardsAlongTheLogOrder) {
  ReaderFixture f;
  build_all_kinds(f);
  f.open();
  auto [got, rc] = f.walk(QOR_LOG_FILE_BACKWARD);
  EXPECT_EQ(rc, -ENOENT);
  std::vector<Entry> want;
  for (uint16_t eb : {7, 2, 5}) {
    auto part = of_eb(f.expected, eb);
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, want);
}

TEST(LogReader, StopCountAndStartPosition) {
  ReaderFixture f;
  build_all_kinds(f);
  f.open();
  // Starting on the fourth entry of EB 2.
  const Entry start = of_eb(f.expected, 2)[3];
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD, qor_log_media_pos(2, start.offset / kPageBytes, start.offset));
  EXPECT_EQ(rc, -ENOENT);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), start);
  EXPECT_EQ(got.size(), of_eb(f.expected, 2).size() - 3 + of_eb(f.expected, 7).size());
  // With no EB change allowed the walk ends with the EB.
  ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
  f.reader.stop_count = 0;
  uint32_t op;
  uint64_t pos;
  size_t n = 0;
  while (!qor_log_get_next_entry(&f.reader, &op, &pos)) {
    ASSERT_EQ(qor_log_media_pos_eb(pos), 5);
    ASSERT_EQ(qor_log_file_skip_entry(&f.reader, f.reader.last_opcode), 0);
    n++;
  }
  EXPECT_EQ(n, of_eb(f.expected, 5).size());
  EXPECT_EQ(qor_log_file_begin(&f.reader, qor_log_media_pos(QOR_LEB_NONE, 0, 0), 0), -ENOENT);
}

TEST(LogReader, DiscardWindowsAreSteppedOverByScans) {
  ReaderFixture f;
  EbWriter a(3), b(8);
  for (int i = 0; i < 8; i++) a.entry(0x90, 10 + i);
  for (int i = 0; i < 3; i++) b.entry(0x90, 20 + i);
  f.add(a);
  f.add(b);
  f.order({3, 8});
  // Units 2 to 4 of EB 3 belong to a partial atomic write.
  qor_leb_record &r = f.t.lebs.lebs[3];
  r.discard_start = kOpenerArea + 2 * kUnit;
  r.discard_end = kOpenerArea + 5 * kUnit;
  r.discard_start_unit = 2;
  r.discard_end_unit = 5;
  f.open();
  auto [all, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_EQ(all, f.expected); // the plain reader reports everything
  ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
  f.reader.skip_discard = 1;
  std::vector<Entry> got;
  uint32_t op;
  uint64_t pos;
  while (!qor_log_get_next_entry(&f.reader, &op, &pos)) {
    got.push_back({op, qor_log_media_pos_eb(pos), qor_log_media_pos_offset(pos)});
    ASSERT_EQ(qor_log_file_skip_entry(&f.reader, op), 0);
  }
  std::vector<Entry> want = f.expected;
  want.erase(want.begin() + 2, want.begin() + 5);
  EXPECT_EQ(got, want);
  // A window that ends the EB's written part ends the EB.
  r.discard_start = kOpenerArea + 6 * kUnit;
  r.discard_end = kEbBytes;
  ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
  size_t n = 0;
  while (!qor_log_get_next_entry(&f.reader, &op, &pos)) {
    n++;
    ASSERT_EQ(qor_log_file_skip_entry(&f.reader, op), 0);
  }
  EXPECT_EQ(n, 6u + 3u);
}

TEST(LogReader, CopyOutAcrossPagesAndPacketAddresses) {
  ReaderFixture f;
  EbWriter a(3);
  a.entry(0x90, 1);
  a.entry(0x90, 2);
  const uint32_t block = a.entry(0x8A, 0xEFFFFF00000042ull, 0x11);
  a.entry(0x9F, 0x123456789ABCull);
  f.add(a);
  f.order({3});
  f.open();
  ASSERT_NE(block / kPageBytes, (block + 4104 - 1) / kPageBytes); // the record spans two pages
  ASSERT_EQ(qor_log_file_begin(&f.reader, qor_log_media_pos(3, block / kPageBytes, block), 0), 0);
  uint32_t op;
  uint64_t pos, addr = 0;
  ASSERT_EQ(qor_log_get_next_entry(&f.reader, &op, &pos), 0);
  EXPECT_EQ(op, 0x8Au);
  std::vector<uint8_t> rec(4104);
  ASSERT_EQ(qor_log_file_copy_out(&f.reader, rec.data(), 4104), 0);
  EXPECT_EQ(0, memcmp(rec.data(), &f.image.ebs[3][block], 4104));
  ASSERT_EQ(qor_log_file_packet_addr(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 0xEFFFFF00000042ull);
  ASSERT_EQ(qor_log_file_skip_entry(&f.reader, op), 0);
  ASSERT_EQ(qor_log_get_next_entry(&f.reader, &op, &pos), 0);
  EXPECT_EQ(op, 0x90u); // 0x9F reported as 0x90
  EXPECT_EQ(f.reader.last_opcode, 0x9Fu);
  ASSERT_EQ(qor_log_file_packet_addr(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 0x123456789ABCull);
  ASSERT_EQ(qor_log_file_seek_back(&f.reader, 4104), 0);
  ASSERT_EQ(qor_log_file_packet_addr(&f.reader, &addr), 0);
  EXPECT_EQ(addr, 0xEFFFFF00000042ull);
}

TEST(LogReader, OpenersMissingOrMisplacedStopTheWalk) {
  struct Case {
    const char *what;
    uint32_t opener_at;
    bool erase_opener;
  } cases[] = {
      {"opener at offset 0", 0, false},
      {"opener one chunk late", 2 * kChunk, false},
      {"no opener", kChunk, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReaderFixture f;
    EbWriter a(4), b(6, c.opener_at);
    a.entry(0x90, 1);
    b.entry(0x90, 2);
    if (c.erase_opener) b.bytes[kChunk] = 0xFF;
    if (c.opener_at == 0) memset(&b.bytes[kChunk], 0, 16); // what lies at the chunk offset is no opener
    f.add(a);
    f.add(b);
    f.order({4, 6});
    f.open();
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(got, of_eb(f.expected, 4));
  }
}

TEST(LogReader, OpcodesWithoutLengthStopTheWalk) {
  for (uint8_t bad : {0x8F, 0x86, 0xF8, 0x84, 0xB0}) {
    ReaderFixture f;
    EbWriter a(4);
    a.entry(0x90, 1);
    a.bytes[a.at] = bad;
    f.add(a);
    f.order({4});
    f.open();
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    EXPECT_EQ(rc, -EINVAL) << (int)bad;
    ASSERT_EQ(got.size(), 2u) << (int)bad;
    EXPECT_EQ(got[1].op, bad);
    uint32_t len = 0;
    EXPECT_EQ(qor_log_entry_length(&f.t.lebs.layout, bad, &len), -EINVAL);
  }
}

// A page flushed before it was full ends in the card's zero fill: the walk
// goes on at the next page, where the entries continue off the unit grid.
TEST(LogReader, ZeroFillPadsToThePageEnd) {
  ReaderFixture f;
  EbWriter a(4);
  a.entry(0x89);
  const uint32_t page_end = (a.at / kPageBytes + 1) * kPageBytes;
  memset(&a.bytes[a.at], 0x00, page_end - a.at);
  a.at = page_end;
  a.entry(0x8A, 0xEFFFFF00000010ull);
  a.entry(0x8B);
  memset(&a.bytes[a.at], 0x00, 100);  // the fill of the last page, then erased
  f.add(a);
  f.order({4});
  f.open();
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_EQ(got, f.expected);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].offset, page_end);
}

TEST(LogReader, EntryLengthsFollowTheTable) {
  LebLog t(4);
  for (uint32_t op = 0; op < 256; op++) {
    uint32_t len = 0;
    const int rc = qor_log_entry_length(&t.lebs.layout, op, &len);
    const bool has = op == 0x85 || op == 0x87 || op == 0x88 || op == 0x89 || op == 0x8A || op == 0x8B ||
                     op == 0x8E || (op >= 0x90 && op <= 0xAF) || op == 0xF3 || op == 0xF7 || op == 0xFA ||
                     op == 0xFF;
    ASSERT_EQ(rc, has ? 0 : -EINVAL) << op;
    if (has) {
      EXPECT_EQ(len, length_of((uint8_t)op)) << op;
    }
  }
}

// The records the log writes, decoded from the tables.
TEST(LogRecords, NotesAndOpenerBytes) {
  const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 0xDEADBEEF};
  qor_eb_note note;
  qor_eb_note_build(&note, 0x1234, 99, 1, 777, words);
  const uint8_t *p = (const uint8_t *)&note;
  EXPECT_EQ(p[0], 0xA0);
  EXPECT_EQ(get_le(p + 1, 1) << 48 | get_le(p + 2, 2) << 32 | get_le(p + 4, 4), 0xfffffffffc0000ull + 0x1234);
  EXPECT_EQ(get_le(p + 8, 4), 100u); // after an erase
  EXPECT_EQ(get_le(p + 12, 4), 777u);
  EXPECT_EQ(get_le(p + 16, 8), 0u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(get_le(p + 24 + 8 * i, 4), words[i]);
    EXPECT_EQ(get_le(p + 28 + 8 * i, 4), words[i]);
  }
  uint8_t banks[64];
  for (int i = 0; i < 64; i++) banks[i] = (uint8_t)(i * 3);
  qor_erase_note en;
  qor_erase_note_build(&en, 42, 5, 6, banks);
  p = (const uint8_t *)&en;
  EXPECT_EQ(p[0], 0xA0);
  EXPECT_EQ(get_le(p + 1, 1) << 48 | get_le(p + 2, 2) << 32 | get_le(p + 4, 4), 0xffffffffff79d0ull);
  EXPECT_EQ(p[8], 0);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(get_le(p + 10, 2), 42u);
  EXPECT_EQ(get_le(p + 16, 4), 5u);
  EXPECT_EQ(get_le(p + 20, 4), 6u);
  EXPECT_EQ(0, memcmp(p + 24, banks, 64));
  qor_erase_note_build(&en, 42, 5, 6, nullptr);
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(p[24], 0);
  // The opener the writer builds is the table's record byte for byte.
  qor_log_info info{};
  info.format_number = 7;
  info.sector_size = 512;
  info.capacity_sectors = 1000;
  info.cache_format = 1;
  info.sparse_format = 1;
  memset(info.volume_id, 0x3C, 16);
  info.fast_rescan = 1;
  qor_eb_opener o;
  qor_eb_opener_fill(&o, &info, 9, 640, 55, 66, kOpenerArea, kFooterArea);
  OpenerFields f;
  f.ebo_eb = 9;
  f.format_number = 7;
  f.volume = 0x3C;
  f.format_flags = 5;
  f.fast_rescan = 1;
  f.sequence = 640;
  f.erase_count = 55;
  f.time_stamp = 66;
  const auto want = encode_opener(f);
  EXPECT_EQ(0, memcmp(&o, want.data(), want.size()));
}

// The same walk with every read completing later on another thread.
TEST(LogReader, AsynchronousCompletionsGiveTheSameWalk) {
  ReaderFixture f;
  build_all_kinds(f);
  AsyncImage async(&f.image);
  f.src = qor_log_page_source{&AsyncImage::start_read, &Image::pages, &async, kPageBytes};
  f.open();
  for (uint32_t dir : {QOR_LOG_FILE_FORWARD, QOR_LOG_FILE_BACKWARD}) {
    auto [got, rc] = f.walk(dir);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(got.size(), f.expected.size());
  }
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(got, f.expected);
  uint64_t pos;
  uint8_t rec[48];
  uint32_t op, kind;
  EXPECT_EQ(qor_log_find_last_entry(&f.reader, &pos, rec, &op, &kind), 0);
  EXPECT_EQ(kind, 3u);
  qor_log_file_destroy(&f.reader); // waits for the reads still in flight
  f.reader = qor_log_file{};
  ASSERT_EQ(qor_log_file_create(&f.reader, &f.t.lebs, &f.src), 0);
}

// Pages ahead of the cursor are read once each, not again for every entry.
TEST(LogReader, EachPageIsReadOnce) {
  ReaderFixture f;
  build_all_kinds(f);
  f.open();
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  // Per EB: the opener page with the three after it, the pages holding
  // entries, and three ahead of the last: at most 12 in these EBs, against
  // one read per entry (over 40) without the buffers.
  EXPECT_LE(f.image.reads, 36u);
  EXPECT_GE(f.image.reads, 3u * 2);
}

// A source that reads runs of pages gives the same walks and answers, in
// one read per run: at most two per EB of these images, and no page read
// on its own.
TEST(LogReader, RunReadsGiveTheSameWalks) {
  ReaderFixture plain, runs;
  build_all_kinds(plain);
  build_all_kinds(runs);
  runs.src.read_pages = read_run;
  plain.open();
  runs.open();
  for (uint32_t dir : {QOR_LOG_FILE_FORWARD, QOR_LOG_FILE_BACKWARD}) {
    SCOPED_TRACE(dir);
    auto [want, want_rc] = plain.walk(dir);
    auto [got, rc] = runs.walk(dir);
    EXPECT_EQ(rc, want_rc);
    EXPECT_EQ(got, want);
  }
  uint64_t pos[2];
  uint8_t rec[2][48] = {};
  uint32_t op[2], kind[2];
  EXPECT_EQ(qor_log_find_last_entry(&plain.reader, &pos[0], rec[0], &op[0], &kind[0]), 0);
  EXPECT_EQ(qor_log_find_last_entry(&runs.reader, &pos[1], rec[1], &op[1], &kind[1]), 0);
  EXPECT_EQ(pos[1], pos[0]);
  EXPECT_EQ(kind[1], kind[0]);
  EXPECT_EQ(0, memcmp(rec[0], rec[1], sizeof rec[0]));
  EXPECT_EQ(runs.image.reads, 0u);
  runs.image.runs = 0;
  auto [got, rc] = runs.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_LE(runs.image.runs, 3u * ((kPages + QOR_LOG_FILE_RUN_PAGES - 1) / QOR_LOG_FILE_RUN_PAGES));
  EXPECT_GE(runs.image.runs, 3u);
}

// ---- the last entry ----

TEST(LogReader, LastEntryOfEachKind) {
  struct Case {
    const char *what;
    std::vector<std::vector<std::pair<uint8_t, uint64_t>>> ebs; // log order 3, 8, 1 (as many as given)
    int rc;
    uint32_t kind, opcode;
    int last_eb, last_index; // the entry the answer names
  } cases[] = {
      {"checkpoint end, then index chunks", {{{0x90, 1}, {0x8B, 0}, {0xA0, QOR_LOG_ADDR_INDEX_FIRST},
                                              {0xA5, QOR_LOG_ADDR_INDEX_LAST}}}, 0, 2, 0x8B, 0, 1},
      {"checkpoint end, then the footer", {{{0x90, 1}, {0x8B, 0}, {0x85, 0}}}, 0, 2, 0x8B, 0, 1},
      {"data after the checkpoint end", {{{0x8B, 0}, {0x90, 1}}}, 0, 3, 0x90, 0, 1},
      {"another system packet after the end", {{{0x8B, 0}, {0xA0, QOR_LOG_ADDR_EB_NOTE + 3}}}, 0, 3, 0xA0, 0, 1},
      {"checkpoint in progress", {{{0x90, 1}, {0x87, 0}, {0x89, 0}, {0x8A, 7}}}, 0, 1, 0x8A, 0, 3},
      {"format stamp, then index chunks", {{{0x88, 0}, {0xA0, QOR_LOG_ADDR_INDEX_FIRST + 9}}}, 0, 5, 0x88, 0, 0},
      {"system packets only", {{{0xA0, QOR_LOG_ADDR_EB_NOTE + 3}, {0xA0, QOR_LOG_ADDR_ERASE_NOTE}}}, 0, 4, 0xA0, 0,
       1},
      // Power lost after the new append EB's opener: the tail holds nothing
      // and the answer comes from the EB before it.
      {"empty tail EB", {{{0x90, 1}, {0x8B, 0}}, {}}, 0, 2, 0x8B, 0, 1},
      {"two empty EBs at the end", {{{0x90, 1}}, {}, {}}, 0, 3, 0x90, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReaderFixture f;
    const uint16_t order[] = {3, 8, 1};
    std::vector<uint16_t> used;
    std::vector<std::vector<Entry>> logs;
    for (size_t i = 0; i < c.ebs.size(); i++) {
      EbWriter w(order[i]);
      for (auto [op, addr] : c.ebs[i]) w.entry(op, addr, (uint8_t)(0x30 + i));
      logs.push_back(w.log);
      f.add(w);
      used.push_back(order[i]);
    }
    f.order(used);
    f.open();
    uint64_t pos = 0;
    uint8_t rec[48] = {};
    uint32_t op = 0, kind = 0;
    ASSERT_EQ(qor_log_find_last_entry(&f.reader, &pos, rec, &op, &kind), c.rc);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(op, c.opcode);
    const Entry &want = logs[c.last_eb][c.last_index];
    EXPECT_EQ(qor_log_media_pos_eb(pos), want.eb);
    EXPECT_EQ(qor_log_media_pos_offset(pos), want.offset);
    if (kind == 2) {
      EXPECT_EQ(0, memcmp(rec, &f.image.ebs[want.eb][want.offset], 48));
    }
  }
  ReaderFixture empty;
  empty.open();
  uint64_t pos;
  uint32_t op, kind;
  EXPECT_EQ(qor_log_find_last_entry(&empty.reader, &pos, nullptr, &op, &kind), -ENOENT);
  EXPECT_EQ(kind, 0u);
}

TEST(LogReader, CheckpointStart) {
  ReaderFixture f;
  EbWriter a(2), b(4), c(6), d(9);
  a.entry(0x90, 1);
  a.entry(0x8B);
  b.entry(0xA0, QOR_LOG_ADDR_EB_NOTE + 4); // no data here
  c.entry(0x8E);
  const uint32_t start = c.entry(0x87);
  c.entry(0x8A, 5);
  d.entry(0x90, 2); // data before the checkpoint start
  d.entry(0x87);
  f.add(a);
  f.add(b);
  f.add(c);
  f.add(d);
  f.order({2, 4, 6, 9});
  f.open();
  ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_FORWARD), 0);
  uint64_t pos = 0;
  ASSERT_EQ(qor_log_find_checkpoint_start(&f.reader, 4, &pos), 0); // passes EB 4, finds it in EB 6
  EXPECT_EQ(qor_log_media_pos_eb(pos), 6);
  EXPECT_EQ(qor_log_media_pos_offset(pos), start);
  EXPECT_EQ(qor_log_find_checkpoint_start(&f.reader, 2, &pos), -ENOENT); // EB 2 holds data
  EXPECT_EQ(qor_log_find_checkpoint_start(&f.reader, 9, &pos), 0);       // same EB, after the data
  ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_BACKWARD), 0);
  EXPECT_EQ(qor_log_find_checkpoint_start(&f.reader, 4, &pos), -ENOENT); // backward: EB 2 next, data
}

// ---- unreadable pages ----

TEST(LogReader, UnreadablePages) {
  struct Case {
    const char *what;
    bool tail_data;                               // the tail EB holds data up to page 5
    std::vector<std::pair<uint16_t, uint32_t>> bad; // unreadable pages
    bool torn;                                    // the walk ends quietly at the torn page
  } cases[] = {
      {"torn last written page of the tail", true, {{7, 5}}, true},
      {"torn opener page of an empty tail", false, {{7, 0}}, true},
      {"bad page with data after it in the tail", true, {{7, 4}}, false},
      {"two bad pages at the end of the tail", true, {{7, 4}, {7, 5}}, false},
      {"bad page in an older EB", true, {{2, 5}}, false},
  };
  // The same answers whether pages come one by one or in runs (a run with
  // a bad page in it is read again page by page).
  for (bool runs : {false, true})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(runs ? "runs" : "pages");
    ReaderFixture f;
    if (runs) f.src.read_pages = read_run;
    EbWriter a(2), b(7);
    for (int i = 0; i < 12; i++) a.entry(0x90, i);
    if (c.tail_data)
      while (b.at < 5 * kPageBytes + 100) b.entry(0x90, 50);
    else // the opener's program was cut at its first page: the rest is erased
      memset(&b.bytes[kPageBytes], 0xFF, kEbBytes - kPageBytes);
    f.add(a);
    f.add(b);
    f.order({2, 7});
    for (auto bad : c.bad) f.image.bad.insert(bad);
    f.open();
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    EXPECT_EQ(f.reader.torn_tail, (uint8_t)c.torn);
    if (c.torn) {
      EXPECT_EQ(rc, -ENOENT);
      // Every entry that lies wholly before the torn page, nothing after.
      const uint32_t torn_at = c.bad[0].second * kPageBytes;
      std::vector<Entry> want = of_eb(f.expected, 2);
      for (const Entry &e : of_eb(f.expected, 7))
        if (e.offset + kUnit <= torn_at) want.push_back(e);
      EXPECT_EQ(got, want);
      uint64_t pos;
      uint32_t op, kind;
      EXPECT_EQ(qor_log_find_last_entry(&f.reader, &pos, nullptr, &op, &kind), 0);
      EXPECT_EQ(kind, 3u);
      EXPECT_EQ(qor_log_media_pos_offset(pos), want.back().offset);
    } else {
      EXPECT_EQ(rc, -1024); // the read's own error
      uint32_t op;
      uint64_t pos;
      EXPECT_EQ(qor_log_get_next_entry(&f.reader, &op, &pos), -EIO); // and it stays failed
      EXPECT_GE(f.reader.error_count, 1u);
      // The tail's answer needs the bad page; an older EB's does not.
      uint32_t kind;
      EXPECT_EQ(qor_log_find_last_entry(&f.reader, &pos, nullptr, &op, &kind), c.bad[0].first == 7 ? -1024 : 0);
    }
  }
}

} // namespace

// ---- pages a failed checkpoint could not program ----

// A checkpoint whose program failed leaves unreadable pages in EBs that
// held nothing but its records; the walk passes over the rest of such an
// EB (its records are never replayed) and goes on, also when data follows
// in later EBs. Unreadable pages anywhere else still refuse, and a strict
// reader (the checkpoint's own load) refuses them all.
TEST(LogReader, PagesOfAFailedCheckpoint) {
  struct Case {
    const char *what;
    std::function<void(ReaderFixture &)> build; // EBs 2 and 7 (and 9), log order 2, 7[, 9]
    std::pair<uint16_t, uint32_t> bad;          // the unreadable page
    bool passed_over;
  };
  // EB 2: data, then the checkpoint start as its last entry.
  auto data_then_start = [](ReaderFixture &f, bool data_after) {
    EbWriter a(2);
    for (int i = 0; i < 12; i++) a.entry(0x90, i);
    a.entry(0x87);
    if (data_after) a.entry(0x90, 99);
    a.pad(0xF7);
    f.add(a);
  };
  // EB 7: the checkpoint's metadata records over several pages.
  auto metadata = [](ReaderFixture &f) {
    EbWriter b(7);
    b.entry(0x89);
    for (int i = 0; i < 10; i++) b.entry(0x8A, 0xEFFFFF00000000ull + i);
    f.add(b);
  };
  // EB 9: data written after the recovery.
  auto later = [](ReaderFixture &f) {
    EbWriter c(9);
    for (int i = 0; i < 6; i++) c.entry(0x90, 500 + i);
    f.add(c);
  };
  const Case cases[] = {
      {"a block page of the metadata EB, data after it",
       [&](ReaderFixture &f) { data_then_start(f, false), metadata(f), later(f), f.order({2, 7, 9}); },
       {7, 8}, true},
      {"the first page after the opener of the first metadata EB, data after it",
       [&](ReaderFixture &f) { data_then_start(f, false), metadata(f), later(f), f.order({2, 7, 9}); },
       {7, kOpenerArea / kPageBytes}, true},
      {"the opener page of the first metadata EB, data after it",
       [&](ReaderFixture &f) { data_then_start(f, false), metadata(f), later(f), f.order({2, 7, 9}); },
       {7, 0}, true},
      {"nothing readable in an EB whose predecessor does not end with a start",
       [&](ReaderFixture &f) { data_then_start(f, true), metadata(f), later(f), f.order({2, 7, 9}); },
       {7, kOpenerArea / kPageBytes}, false},
      {"the last written page of a data EB the log left for an empty one",
       [&](ReaderFixture &f) {
         data_then_start(f, false);
         EbWriter empty(7); // its opener only
         f.add(empty);
         f.order({2, 7});
       },
       {2, 5}, true},
      {"the last written page of a data EB, data after it", [&](ReaderFixture &f) {
         data_then_start(f, false), later(f), f.order({2, 9});
       }, {2, 5}, false},
  };
  for (bool strict : {false, true})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(strict ? "strict" : "tolerant");
    ReaderFixture f;
    c.build(f);
    f.image.bad.insert(c.bad);
    f.open();
    f.reader.strict = strict;
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    EXPECT_FALSE(f.reader.torn_tail);
    if (c.passed_over && !strict) {
      EXPECT_EQ(rc, -ENOENT);
      EXPECT_EQ(f.reader.error_count, 0u);
      std::vector<Entry> want;
      for (const Entry &e : f.expected)
        if (e.eb != c.bad.first || e.offset + length_of(uint8_t(e.op)) <= c.bad.second * kPageBytes) want.push_back(e);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(rc, -1024);
    }
  }
}

// The checkpoint start is found behind the unreadable pages of its
// unfinished metadata, from the tail backwards.
TEST(LogReader, CheckpointStartBehindAFailedMetadataEb) {
  for (uint32_t bad : {kOpenerArea / kPageBytes, 8u}) {
    SCOPED_TRACE(bad);
    ReaderFixture f;
    EbWriter a(2), b(7);
    for (int i = 0; i < 12; i++) a.entry(0x90, i);
    const uint32_t start = a.entry(0x87);
    b.entry(0x89);
    for (int i = 0; i < 10; i++) b.entry(0x8A, 0xEFFFFF00000000ull + i);
    f.add(a);
    f.add(b);
    f.order({2, 7});
    f.image.bad.insert({7, bad});
    f.open();
    ASSERT_EQ(qor_log_file_begin(&f.reader, QOR_LOG_FILE_FROM_END, QOR_LOG_FILE_BACKWARD), 0);
    uint64_t pos = 0;
    ASSERT_EQ(qor_log_find_checkpoint_start(&f.reader, 7, &pos), 0);
    EXPECT_EQ(qor_log_media_pos_eb(pos), 2);
    EXPECT_EQ(qor_log_media_pos_offset(pos), start);
    // The last entry of the log is the start record (nothing of EB 7 can
    // be read from its first entry) or a block record.
    uint32_t op = 0, kind = 0;
    ASSERT_EQ(qor_log_find_last_entry(&f.reader, &pos, nullptr, &op, &kind), 0);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(op, bad == 8u ? 0x8Au : 0x87u);
  }
}

// ---- pages an earlier attach passed over ----

namespace {

// Writes a pass-over note naming `page` of `eb` at `sequence` into `w`,
// laid out by hand: magic 0x50534E54 at 0, the EB (u16) at 4, the page
// (u32) at 8, the sequence (u64) at 16 of the packet's sector.
uint32_t pass_note(EbWriter &w, uint16_t eb, uint32_t page, uint64_t sequence) {
  const uint32_t at = w.entry(0xA0, 0xffffffffff79c0ull);
  uint8_t *s = &w.bytes[at + 8];
  memset(s, 0, kUnit - 8);
  put_le(s, 0x50534E54u, 4);
  put_le(s + 4, eb, 2);
  put_le(s + 8, page, 4);
  put_le(s + 16, sequence, 8);
  return at;
}

}  // namespace

// The last written page of a data EB that data in later EBs follows is
// passed over only where a pass-over note later in the log names that page
// of the EB as it is now (its sequence); the page and the note's place
// are kept in the EB's LEB record. Any other note, a page with written
// pages after it, or a strict reader still refuses.
TEST(LogReader, PagesNamedByAPassOverNote) {
  struct Case {
    const char *what;
    int32_t note_page;      // the page the note names (-1: no note)
    int64_t sequence_delta; // added to the EB's sequence in the note
    bool written_after;     // a page after the bad one holds data
    bool passed_over;
  } cases[] = {
      {"a note names the page", 5, 0, false, true},
      {"no note", -1, 0, false, false},
      {"a note names another page", 4, 0, false, false},
      {"a note names an earlier incarnation of the EB", 5, -64, false, false},
      {"the page has written pages after it", 5, 0, true, false},
  };
  for (bool strict : {false, true})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(strict ? "strict" : "tolerant");
    ReaderFixture f;
    EbWriter a(2), b(9);
    while (a.at < 5 * kPageBytes + 100) a.entry(0x90, 7);
    if (c.written_after)
      while (a.at < 7 * kPageBytes) a.entry(0x90, 8);
    f.add(a);
    f.order({2, 9});
    uint32_t note_at = 0;
    for (int i = 0; i < 3; i++) b.entry(0x90, 600 + i);
    if (c.note_page >= 0)
      note_at = pass_note(b, 2, uint32_t(c.note_page), uint64_t(int64_t(f.t.lebs.lebs[2].sequence) + c.sequence_delta));
    for (int i = 0; i < 3; i++) b.entry(0x90, 700 + i);
    f.add(b);
    f.image.bad.insert({2, 5});
    f.open();
    f.reader.strict = strict;
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    if (c.passed_over && !strict) {
      EXPECT_EQ(rc, -ENOENT);
      EXPECT_EQ(f.reader.error_count, 0u);
      std::vector<Entry> want;
      for (const Entry &e : f.expected)
        if (e.eb != 2 || e.offset + kUnit <= 5 * kPageBytes) want.push_back(e);
      EXPECT_EQ(got, want);
      const qor_leb_record &rec = f.t.lebs.lebs[2];
      EXPECT_TRUE(rec.passed);
      EXPECT_EQ(rec.passed_page, 5u);
      EXPECT_EQ(rec.passed_sequence, rec.sequence);
      EXPECT_EQ(qor_log_media_pos_eb(rec.pass_note_pos), 9);
      EXPECT_EQ(qor_log_media_pos_offset(rec.pass_note_pos), note_at);
    } else {
      EXPECT_EQ(rc, -1024);
    }
  }
}

// The torn last page of the tail is kept as passed over with no note yet
// (the attach writes one); the cursor's walk is the same with the note's
// look done elsewhere in the log.
TEST(LogReader, ATornTailIsKeptAsPassedOver) {
  ReaderFixture f;
  EbWriter a(2), b(7);
  for (int i = 0; i < 12; i++) a.entry(0x90, i);
  while (b.at < 5 * kPageBytes + 100) b.entry(0x90, 50);
  f.add(a);
  f.add(b);
  f.order({2, 7});
  f.image.bad.insert({7, 5});
  f.open();
  auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
  EXPECT_EQ(rc, -ENOENT);
  EXPECT_TRUE(f.reader.torn_tail);
  const qor_leb_record &rec = f.t.lebs.lebs[7];
  EXPECT_TRUE(rec.passed);
  EXPECT_EQ(rec.passed_page, 5u);
  EXPECT_EQ(rec.pass_note_pos, 0u);
  EXPECT_FALSE(f.t.lebs.lebs[2].passed);
}

// The power went while the program of the note's own EB was under way (its
// first page after the opener torn, nothing readable in it): the page
// before stays passed over, as before an EB the log left empty, and the
// torn page ends the log.
TEST(LogReader, APageBeforeATailCutInItsFirstProgramIsPassedOver) {
  for (bool opener_torn : {false, true}) {
    SCOPED_TRACE(opener_torn ? "the opener's page torn" : "the first entry's page torn");
    ReaderFixture f;
    EbWriter a(2), b(9);
    while (a.at < 5 * kPageBytes + 100) a.entry(0x90, 7);
    pass_note(b, 2, 5, 0);  // a note of some other incarnation, on the torn page
    // Nothing after the torn page was programmed.
    const uint32_t torn_page = opener_torn ? 0u : kOpenerArea / kPageBytes;
    memset(&b.bytes[(torn_page + 1) * kPageBytes], 0xFF, kEbBytes - (torn_page + 1) * kPageBytes);
    f.add(a);
    f.add(b);
    f.order({2, 9});
    f.image.bad.insert({2, 5});
    f.image.bad.insert({9, torn_page});
    f.open();
    auto [got, rc] = f.walk(QOR_LOG_FILE_FORWARD);
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_TRUE(f.reader.torn_tail);
    std::vector<Entry> want;
    for (const Entry &e : of_eb(f.expected, 2))
      if (e.offset + kUnit <= 5 * kPageBytes) want.push_back(e);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(f.t.lebs.lebs[2].passed);
    EXPECT_TRUE(f.t.lebs.lebs[9].passed);
  }
}
