// Recovery of the previous log by the format over hand-built EB images: the
// EB notes come back in log order, levels other than 1 and 2 are not
// walked, an older format is noted and still walked, and nothing of the
// temporary log stays on the pipeline.
#include "eb_image.h"
#include "kernel/log/scan/qor_eb_start_scan.h"
#include "kernel/log/scan/qor_log_recover.h"
#include "log_object_support.h"
#include "platform/klog.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

int read_opener(void *ctx, uint16_t eb, qor_eb_opener *out) {
  Image *im = (Image *)ctx;
  std::vector<uint8_t> area(kOpenerArea + kPageBytes);
  for (uint32_t p = 0; p * kPageBytes < kOpenerArea; p++) {
    int r = im->copy(eb, p, &area[p * kPageBytes]);
    if (r) return r;
  }
  memcpy(out, &area[kChunk], sizeof(*out));
  return 0;
}

struct Note {
  uint16_t eb;
  uint32_t erase_count;
  uint16_t in_eb;
  bool operator==(const Note &o) const { return eb == o.eb && erase_count == o.erase_count && in_eb == o.in_eb; }
};

struct RecoverRig {
  FakePipe pipe{12};
  std::vector<qor_eb_row> rows = std::vector<qor_eb_row>(12, qor_eb_row_with(kEbBytes, 5, 6));
  Image image;
  qor_eb_opener_source openers{nullptr, read_opener, &image};
  qor_log_page_source pages{&Image::start_read, &Image::pages, &image, kPageBytes};
  qor_log_recover_media media{&pipe.ch, rows.data(), &openers, &pages};
  std::vector<Note> notes;

  // A log EB with an opener of `level` and EB notes about `about`.
  void eb(uint16_t e, uint64_t seq, uint8_t level, std::vector<std::pair<uint16_t, uint32_t>> about,
          uint32_t format = 7) {
    EbWriter w(e);
    OpenerFields f;
    f.ebo_eb = e;
    f.sequence = seq;
    f.fast_rescan = level;
    f.format_number = format;
    auto o = encode_opener(f);
    memcpy(&w.bytes[kChunk], o.data(), o.size());
    w.entry(0x90, 3);
    for (auto [eb, count] : about) {
      const uint32_t at = w.entry(0xA0, QOR_LOG_ADDR_EB_NOTE + eb);
      qor_eb_note n;
      const uint32_t words[8] = {};
      qor_eb_note_build(&n, eb, count, 0, 9, words);
      memcpy(&w.bytes[at], &n, sizeof(n));
    }
    w.entry(0xA0, QOR_LOG_ADDR_ERASE_NOTE);
    image.ebs[e] = w.bytes;
  }
  static int on_note(void *ctx, uint16_t eb, const qor_eb_note *n, uint64_t pos) {
    ((RecoverRig *)ctx)->notes.push_back({eb, n->erase_count, qor_log_media_pos_eb(pos)});
    return 0;
  }
  int run(uint32_t *format) { return qor_log_recover_for_format(&media, on_note, this, format); }
};

TEST(LogRecover, EbNotesInLogOrder) {
  for (uint8_t level : {1, 2}) {
    RecoverRig r;
    r.eb(6, 128, level, {{2, 40}, {9, 41}});
    r.eb(3, 64, level, {{5, 30}});
    r.eb(8, 192, level, {{1, 50}});
    uint32_t format = 0;
    ASSERT_EQ(r.run(&format), 0);
    EXPECT_EQ(format, 7u);
    EXPECT_EQ(r.notes, (std::vector<Note>{{5, 30, 3}, {2, 40, 6}, {9, 41, 6}, {1, 50, 8}}));
    // The temporary log is gone from the pipeline; erased EBs lost their counts.
    EXPECT_EQ(r.pipe.registered, nullptr);
    EXPECT_EQ(r.rows[4].erase_count, QOR_EB_ERASE_COUNT_UNKNOWN);
    EXPECT_EQ(r.rows[6].erase_count, 5u);
  }
}

TEST(LogRecover, OtherLevelsAreNotWalked) {
  for (uint8_t level : {0, 3}) {
    RecoverRig r;
    r.eb(3, 64, level, {{5, 30}});
    uint32_t format = 0;
    EXPECT_EQ(r.run(&format), -ENOENT);
    EXPECT_EQ(format, 7u);
    EXPECT_TRUE(r.notes.empty());
    EXPECT_EQ(r.pipe.table, nullptr); // no log was created
  }
  RecoverRig empty;
  uint32_t format = 1;
  EXPECT_EQ(empty.run(&format), -ENOENT);
  EXPECT_EQ(format, 0u);
}

TEST(LogRecover, OlderFormatIsNotedAndTheNewerWalked) {
  RecoverRig r;
  r.eb(3, 64, 1, {{5, 30}}, 8);
  r.eb(4, 128, 1, {{6, 31}}, 6); // left by an older format
  const uint64_t m = platform_klog_mark();
  uint32_t format = 0;
  ASSERT_EQ(r.run(&format), 0);
  EXPECT_EQ(format, 8u);
  EXPECT_EQ(platform_klog_count_since(m, "<6>qorinf wyc0: Unsupported features or interrupted format detected."), 1u);
  EXPECT_EQ(r.notes, (std::vector<Note>{{5, 30, 3}}));
}

TEST(LogRecover, ACallbackOrAReadErrorEndsTheWalk) {
  RecoverRig r;
  r.eb(3, 64, 1, {{5, 30}, {6, 31}});
  r.eb(4, 128, 1, {{7, 32}});
  auto stop = [](void *ctx, uint16_t eb, const qor_eb_note *, uint64_t) -> int {
    ((RecoverRig *)ctx)->notes.push_back({eb, 0, 0});
    return eb == 6 ? -EINTR : 0;
  };
  uint32_t format = 0;
  EXPECT_EQ(qor_log_recover_for_format(&r.media, stop, &r, &format), -EINTR);
  EXPECT_EQ(r.notes.size(), 2u);
  RecoverRig bad;
  std::vector<std::pair<uint16_t, uint32_t>> many;
  for (uint16_t i = 0; i < 12; i++) many.push_back({i, 100u + i});
  bad.eb(3, 64, 1, many); // entries up to page 5
  bad.eb(4, 128, 1, {{7, 32}});
  bad.image.bad.insert({3, 5}); // a written page in the middle of the log
  EXPECT_LT(bad.run(&format), 0);
  EXPECT_EQ(bad.pipe.registered, nullptr);
}

} // namespace
