// The attach of a data log over hand-built EB images: the openers are read
// into the log's LEB records, the relink finds the log order by sequence,
// erased EBs join the free list, and a new append EB's opener, written back
// into the image, is found by the next attach at the end of the order.
// Damaged and missing openers: one unreadable opener is tolerated (its EB
// is corrupt), a second refuses, as do an opener at the wrong offset and a
// LEB of another format.
#include "eb_image.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "log_object_support.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new ObjEnvironment);

// Openers read from an image as the pipeline's synchronous read would.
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

struct Written {
  uint16_t eb;
  uint64_t sequence;
  uint32_t format_number = 7;
  bool wrong_offset = false;
};

void write_eb(Image &im, const Written &w) {
  EbWriter eb(w.eb, w.wrong_offset ? 0 : kChunk);
  OpenerFields f;
  f.ebo_eb = w.eb;
  f.sequence = w.sequence;
  f.format_number = w.format_number;
  auto o = encode_opener(f);
  memcpy(&eb.bytes[w.wrong_offset ? 0 : kChunk], o.data(), o.size());
  eb.entry(0x90, 1);
  im.ebs[w.eb] = eb.bytes;
}

struct Attached {
  int read_rc, relink_rc;
};

Attached attach(ObjLog &t, Image &im, int tolerant = 0) {
  qor_eb_opener_source src{};
  src.read_opener = read_opener; // every EB usable
  src.ctx = &im;
  qor_log_info slots[4];
  uint8_t unsupported = 0;
  Attached a{qor_log_read_eb_headers(&t.log.lebs, &src, slots, 4, &unsupported), -1};
  if (a.read_rc) return a;
  if (tolerant) {
    a.relink_rc = qor_relink_leb_headers(&t.log.lebs, 1);
    return a;
  }
  a.relink_rc = qor_log_attach_relink(&t.log);
  if (!a.relink_rc) {
    EXPECT_EQ(qor_log_attach_link_erased(&t.log), 0);
  }
  return a;
}

TEST(LogAttachImages, OrderFromOpenersAndDamagedOnes) {
  struct Case {
    const char *name;
    std::vector<Written> ebs;
    std::vector<std::pair<uint16_t, uint32_t>> bad_pages;
    int read_rc, relink_rc;
    std::vector<uint16_t> order;
    std::vector<uint16_t> corrupt;
  } cases[] = {
      {"sequence, not EB number", {{3, 64}, {1, 128}, {7, 192}}, {}, 0, 0, {3, 1, 7}, {}},
      {"a gap in the sequence", {{9, 64}, {2, 320}}, {}, 0, 0, {9, 2}, {}},
      {"one unreadable opener is corrupt", {{3, 64}, {5, 128}}, {{8, 1}}, 0, 0, {3, 5}, {8}},
      {"a second unreadable opener refuses", {{3, 64}}, {{8, 1}, {10, 0}}, -EINVAL, -1, {}, {}},
      {"an opener at the wrong offset refuses", {{3, 64}, {4, 128, 7, true}}, {}, -EINVAL, -1, {}, {}},
      {"another format refuses", {{3, 64}, {4, 128, 6}}, {}, 0, -EINVAL, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ObjLog t(12);
    Image im;
    for (const Written &w : c.ebs) write_eb(im, w);
    for (auto &b : c.bad_pages) im.bad.insert(b);
    Attached a = attach(t, im);
    EXPECT_EQ(a.read_rc, c.read_rc);
    EXPECT_EQ(a.relink_rc, c.relink_rc);
    if (a.read_rc || a.relink_rc) continue;
    EXPECT_EQ(t.order(), c.order);
    for (uint16_t eb : c.corrupt) EXPECT_EQ(t.log.lebs.lebs[eb].func_state, (uint32_t)QOR_LEB_FUNC_CORRUPT) << eb;
    // Every EB neither in the order nor corrupt is free.
    EXPECT_EQ(t.free_list().size() + c.order.size() + c.corrupt.size(), (size_t)t.log.lebs.eb_count);
  }
  // A tolerant relink leaves the foreign LEB out of the order.
  ObjLog t(12);
  Image im;
  write_eb(im, {3, 64});
  write_eb(im, {4, 128, 6});
  Attached a = attach(t, im, 1);
  EXPECT_EQ(a.relink_rc, 0);
  EXPECT_EQ(t.order(), std::vector<uint16_t>{3});
}

TEST(LogAttachImages, NewAppendEbIsFoundByTheNextAttach) {
  Image im;
  write_eb(im, {3, 64});
  write_eb(im, {1, 128});
  uint16_t opened = 0;
  {
    ObjLog t(12);
    ASSERT_EQ(attach(t, im).relink_rc, 0);
    std::vector<uint8_t> area(kOpenerArea);
    uint64_t point = 0;
    uint32_t len = 0;
    ASSERT_EQ(qor_log_open_append_eb(&t.log, &point, area.data(), &len), 0);
    opened = (uint16_t)(point >> 32);
    // The pipeline programs the opener area at the start of the EB.
    std::vector<uint8_t> eb(kEbBytes, 0xFF);
    memcpy(eb.data(), area.data(), len);
    im.ebs[opened] = eb;
  }
  ObjLog t(12);
  ASSERT_EQ(attach(t, im).relink_rc, 0);
  EXPECT_EQ(t.order(), (std::vector<uint16_t>{3, 1, opened}));
  EXPECT_EQ(t.log.lebs.lebs[opened].sequence, 192u);
}

} // namespace
