// The metadata checkpoint over in-memory media: a log writes data (its
// units marked valid, the tree mapping them), writes a checkpoint, and a
// new log over the same media, attached from the openers, loads it: the
// tree's enumeration, the validity bits, the valid-unit counts and the
// per-LEB statistics equal what was written. A checkpoint whose block write
// fails leaves no end record (the next load answers -ENOENT); a tree in
// error writes nothing; a damaged checkpoint fails the load and leaves no
// tree root, no bitmap and no block behind, so the log can be rebuilt from
// nothing. The fresh-format test reads openers only, or the format stamp,
// as fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "../log/eb_image.h"
#include "../log/log_object_support.h"
#include "../log/tree_log.h"
#include "kernel/log/checkpoint/qor_checkpoint.h"
#include "kernel/log/checkpoint/qor_checkpoint_records.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/log/qor_mblk.h"
#include "kernel/log/stats/qor_leb_stats.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"

using namespace logtest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new TreeEnvironment);

constexpr uint32_t kEbs = 16;
constexpr uint32_t kDataEnd = kOpenerArea + kUnits * kUnit;

// The pipeline over an image of EBs: records are laid back to back at the
// append point (header, then the bytes), a full EB moves the append point
// into the next append EB the log opens (its opener area written at the
// EB's start), and pages read back from the image.
struct MediaPipe {
  FakePipe &fake;
  Image &image;
  uint16_t eb = QOR_LOG_NO_EB;
  uint32_t offset = 0;
  int fail_block = -1;    // the n-th block record (from 0) completes with -EIO
  int refuse_block = -1;  // the n-th block record is refused with -ENOMEM
  int blocks = 0;
  int closes = 0;

  MediaPipe(FakePipe &f, Image &im) : fake(f), image(im) {
    qor_log_pipe_ops &o = fake.ops;
    o.append_record = [](void *p, uint8_t op, uint64_t addr, const void *data, uint32_t len,
                         void (*done)(void *, int), void *cookie) -> int {
      MediaPipe *m = of(p);
      int status = 0;
      if (op == QOR_LOG_OP_METADATA_BLOCK && m->blocks == m->refuse_block) {
        m->blocks++;
        return -ENOMEM;
      }
      if (m->eb == QOR_LOG_NO_EB || m->offset + 8 + len > kDataEnd) {
        int rc = m->open_next();
        if (rc) return rc;
      }
      std::vector<uint8_t> &b = m->image.ebs[m->eb];
      qor_packet_header h;
      qor_packet_header_set(&h, op, addr);
      memcpy(&b[m->offset], &h, sizeof(h));
      memcpy(&b[m->offset + 8], data, len);
      m->offset += 8 + len;
      if (op == QOR_LOG_OP_METADATA_BLOCK && m->blocks++ == m->fail_block) status = -EIO;
      done(cookie, status);
      return 0;
    };
    o.read_eb = [](void *p, uint16_t eb, uint32_t off, void *buf, uint32_t len) -> int {
      for (uint32_t at = 0; at < len; at += kPageBytes) {
        int rc = of(p)->image.copy(eb, (off + at) / kPageBytes, (uint8_t *)buf + at);
        if (rc) return rc;
      }
      return 0;
    };
    o.append_eb = [](void *p) -> uint16_t { return of(p)->eb; };
    o.advance_append_point = [](void *p, uint16_t eb, uint16_t *next) -> int {
      MediaPipe *m = of(p);
      if (m->eb == eb) {
        int rc = m->open_next();
        if (rc) return rc;
      }
      *next = m->eb;
      return 0;
    };
    o.close_append_point = [](void *p, uint16_t eb) -> int {
      MediaPipe *m = of(p);
      m->closes++;
      if (m->eb == eb) m->eb = QOR_LOG_NO_EB;
      return 0;
    };
    registry()[&fake] = this;
  }
  ~MediaPipe() { registry().erase(&fake); }
  // The log calls the pipeline with the fake pipe it was created over.
  static std::map<void *, MediaPipe *> &registry() {
    static std::map<void *, MediaPipe *> r;
    return r;
  }
  static MediaPipe *of(void *p) { return registry().at(p); }
  int open_next() {
    uint64_t ap = 0;
    uint32_t len = 0;
    std::vector<uint8_t> opener(kOpenerArea + kPageBytes);
    int rc = fake.table->open_append_eb(fake.registered, &ap, opener.data(), &len);
    if (rc) return rc;
    eb = (uint16_t)(ap >> 32);
    std::vector<uint8_t> &b = image.ebs[eb];
    b.assign(kEbBytes, 0xFF);
    memcpy(b.data(), opener.data(), len);
    offset = kOpenerArea;
    return 0;
  }
};

// Openers read from the image, as the attach reads them.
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

using Extent = std::tuple<uint64_t, uint64_t, uint64_t>;

// One device's view: a created log over the media, its statistics layout
// and its metadata tree.
struct Device {
  ObjLog obj{kEbs};
  MediaPipe media;
  qor_leb_stats_layout stats{};
  qor_mdtree *md = nullptr;

  explicit Device(Image &im) : media(obj.pipe, im) {}
  ~Device() {
    if (md) qor_mdtree_destroy(&md);
    obj.log.lebs.stats = nullptr;
    qor_log_vbm_destroy(&obj.log.lebs);
  }
  qor_log &log() { return obj.log; }
  // A new log: every EB erased, an empty tree and bitmap.
  void start_empty() {
    obj.attach({});
    ASSERT_EQ(qor_log_vbm_create(&log().lebs), 0);
    init_stats_and_tree();
    ASSERT_EQ(qor_mdtree_attach_roots(md), 0);
  }
  // The log read back from the openers on the media.
  void attach_from_media() {
    qor_eb_opener_source src{};
    src.read_opener = read_opener;
    src.ctx = &media.image;
    qor_log_info slots[4];
    uint8_t unsupported = 0;
    ASSERT_EQ(qor_log_read_eb_headers(&log().lebs, &src, slots, 4, &unsupported), 0);
    ASSERT_EQ(qor_log_attach_relink(&log()), 0);
    ASSERT_EQ(qor_log_attach_link_erased(&log()), 0);
    init_stats_and_tree();
  }
  void init_stats_and_tree() {
    ASSERT_EQ(qor_leb_stats_layout_init(&stats, &log().lebs, log().lebs.first_eb, log().lebs.eb_count), 0);
    log().lebs.stats = &stats;
    ASSERT_EQ(qor_mdtree_create(&md, &log(), 1u << 20, 1u << 20), 0);
    qor_mdtree_set_release(md, qor_log_release_extent, &log());
  }
  // One sector written: the packet lands at the append point, its unit
  // becomes valid and the tree maps it (the unit it replaces turns invalid).
  void write(uint64_t lba) {
    std::vector<uint8_t> sector(kSector, (uint8_t)lba);
    ASSERT_EQ(qor_log_channel_append(&log().channel, 0x90, lba, sector.data(), kSector,
                                     [](void *, int s) { ASSERT_EQ(s, 0); }, nullptr),
              0);
    const uint32_t unit = (media.offset - kUnit - kOpenerArea) / kUnit;
    ASSERT_EQ(qor_log_vbm_set_range(&log().lebs, media.eb, unit, 1), 0);
    int64_t mapped = 0;
    ASSERT_EQ(qor_mdtree_insert_range(md, lba, 1, 16 + (uint64_t)media.eb * log().stride + unit, &mapped, nullptr),
              0);
  }
  std::vector<Extent> extents() {
    std::vector<Extent> out;
    qor_mdtree_enum_ops ops{};
    ops.on_data_range = [](uint64_t base, uint64_t len, void *ctx, uint64_t addr, qor_lrbtree_extent *) {
      static_cast<std::vector<Extent> *>(ctx)->push_back({base, len, addr});
      return 0;
    };
    EXPECT_EQ(qor_mdtree_enumerate(md, 0, 1u << 20, &ops, &out, QOR_MDTREE_ENUM_MERGE), 0);
    return out;
  }
  std::vector<uint8_t> bits(uint16_t eb) {
    std::vector<uint8_t> out;
    for (uint32_t u = 0; u < kUnits; u++) out.push_back((uint8_t)qor_log_vbm_test(&log().lebs, eb, u));
    return out;
  }
};

// What a loaded log must equal.
struct Snapshot {
  std::vector<Extent> extents;
  std::map<uint16_t, std::vector<uint8_t>> bits;
  std::map<uint16_t, uint32_t> valid;
  std::map<uint16_t, uint32_t> erase_counts;
};

Snapshot snap(Device &d) {
  Snapshot s;
  s.extents = d.extents();
  qor_log_lebs &l = d.log().lebs;
  for (uint32_t e = l.first_eb; e < (uint32_t)l.first_eb + l.eb_count; e++) {
    s.bits[(uint16_t)e] = d.bits((uint16_t)e);
    s.valid[(uint16_t)e] = l.lebs[e].valid_units;
    s.erase_counts[(uint16_t)e] = l.rows[e].erase_count;
  }
  return s;
}

// A record found on the media by walking an EB's entries.
struct Found {
  uint16_t eb;
  uint32_t offset;
  uint8_t op;
  uint64_t addr;
};
std::vector<Found> walk(Image &im, uint16_t eb) {
  std::vector<Found> out;
  auto &b = im.ebs[eb];
  for (uint32_t at = kOpenerArea; at + 8 <= kDataEnd && b[at] != 0xFF;) {
    qor_packet_header h;
    memcpy(&h, &b[at], 8);
    out.push_back({eb, at, h.opcode, qor_packet_addr(&h)});
    at += length_of(h.opcode);
  }
  return out;
}

class Checkpoint : public ::testing::Test {
 public:
  // A log with data in three EBs (overwrites included), erase counts of
  // its own in the rows, and then its checkpoint.
  void WriteLogAndCheckpoint(int fail_block = -1, int refuse_block = -1) {
    auto a = std::make_unique<Device>(image_);
    ASSERT_NO_FATAL_FAILURE(a->start_empty());
    for (uint32_t e = 0; e < kEbs; e++) a->log().lebs.rows[e].erase_count = 300 + e;
    std::mt19937 rng(5);
    for (int i = 0; i < 1000; i++) ASSERT_NO_FATAL_FAILURE(a->write(rng() % 700));
    written_ = snap(*a);
    data_ebs_ = a->obj.order();
    ASSERT_GE(data_ebs_.size(), 3u);
    a->media.fail_block = fail_block;
    a->media.refuse_block = refuse_block;
    checkpoint_rc_ = qor_log_write_checkpoint(&a->log(), a->md, "wyc0");
    closes_ = a->media.closes;
    metadata_ebs_.clear();
    for (uint16_t eb : a->obj.order())
      if (std::find(data_ebs_.begin(), data_ebs_.end(), eb) == data_ebs_.end()) metadata_ebs_.push_back(eb);
  }
  // The records of the checkpoint, in log order.
  std::vector<Found> Records() {
    std::vector<Found> out;
    for (uint16_t eb : data_ebs_)
      for (auto &f : walk(image_, eb))
        if (f.op != 0x90) out.push_back(f);
    for (uint16_t eb : metadata_ebs_)
      for (auto &f : walk(image_, eb)) out.push_back(f);
    return out;
  }
  static void ExpectNothingLeft(Device &d) {
    for (uint32_t i = 0; i < d.md->nranges; i++) EXPECT_EQ(d.md->range[i].tree->root_node, nullptr);
    EXPECT_EQ(d.log().lebs.vbm, nullptr);
    EXPECT_EQ(qor_mblk_count(&d.log()), 0u);
    // The rescan can build the trees from nothing.
    EXPECT_EQ(qor_mdtree_attach_roots(d.md), 0);
    EXPECT_EQ(qor_mdtree_mapped_sectors(d.md), 0u);
  }

  Image image_;
  Snapshot written_;
  std::vector<uint16_t> data_ebs_, metadata_ebs_;
  int checkpoint_rc_ = 1;
  int closes_ = 0;
};

TEST_F(Checkpoint, ANewLogLoadsTheMapBitmapsAndStatisticsThatWereWritten) {
  ASSERT_NO_FATAL_FAILURE(WriteLogAndCheckpoint());
  ASSERT_EQ(checkpoint_rc_, 0);
  EXPECT_EQ(closes_, 1);
  // Start, version, blocks, end: the end names the first metadata EB, not
  // the EB of the start record.
  auto recs = Records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.front().op, QOR_LOG_OP_CHECKPOINT_START);
  EXPECT_EQ(recs.front().eb, data_ebs_.back());
  EXPECT_EQ(recs[1].op, QOR_LOG_OP_CHECKPOINT_VERSION);
  EXPECT_EQ(recs[1].eb, metadata_ebs_.front());
  EXPECT_EQ(recs.back().op, QOR_LOG_OP_CHECKPOINT_END);
  qor_checkpoint_end end;
  memcpy(&end, &image_.ebs[recs.back().eb][recs.back().offset], sizeof(end));
  EXPECT_EQ(end.first_eb, metadata_ebs_.front());
  EXPECT_EQ(end.start_eb, data_ebs_.back());

  Device b(image_);
  ASSERT_NO_FATAL_FAILURE(b.attach_from_media());
  for (uint32_t e = 0; e < kEbs; e++) b.log().lebs.rows[e].erase_count = 0;
  EXPECT_FALSE(qor_log_is_fresh_format(&b.log()));
  ASSERT_EQ(qor_log_load_checkpoint(&b.log(), b.md, "wyc0"), 0);
  Snapshot loaded = snap(b);
  EXPECT_EQ(loaded.extents, written_.extents);
  EXPECT_EQ(loaded.extents.size() > 100, true);
  EXPECT_EQ(loaded.valid, written_.valid);
  EXPECT_EQ(loaded.bits, written_.bits);
  EXPECT_EQ(loaded.erase_counts, written_.erase_counts);
  EXPECT_EQ(b.obj.pipe.client.load(), QOR_CLIENT_SCANNING_METADATA);
  EXPECT_EQ(qor_log_state_of(&b.log()), QOR_LOG_SCANNING);
}

// A block write that fails, on the media or before it was queued: the
// checkpoint answers the error, writes no end record and leaves the append
// point where the blocks ended; the next load finds no checkpoint end.
TEST_F(Checkpoint, AFailedBlockWriteLeavesNoEndRecordAndNoFastRoad) {
  struct Case {
    const char *what;
    int fail, refuse, rc;
  } cases[] = {
      {"the fourth block fails on the media", 3, -1, -EIO},
      {"the last block fails on the media", 24, -1, -EIO},
      {"the second block cannot be queued", -1, 1, -ENOMEM},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_ = Image{};
    ASSERT_NO_FATAL_FAILURE(WriteLogAndCheckpoint(c.fail, c.refuse));
    EXPECT_EQ(checkpoint_rc_, c.rc);
    EXPECT_EQ(closes_, 0);
    int blocks = 0;
    for (auto &f : Records()) {
      EXPECT_NE(f.op, QOR_LOG_OP_CHECKPOINT_END);
      blocks += f.op == QOR_LOG_OP_METADATA_BLOCK;
    }
    EXPECT_GT(blocks, c.refuse >= 0 ? 0 : c.fail);
    Device b(image_);
    ASSERT_NO_FATAL_FAILURE(b.attach_from_media());
    EXPECT_EQ(qor_log_load_checkpoint(&b.log(), b.md, "wyc0"), -ENOENT);
    EXPECT_EQ(qor_mblk_count(&b.log()), 0u);
    EXPECT_EQ(b.obj.pipe.client.load(), QOR_CLIENT_ATTACHING);
  }
}

// Two records of one block in the checkpoint: the later image is loaded.
// A second copy of the statistics block, with another erase count for one
// EB, is put between the last block and the end record.
TEST_F(Checkpoint, TheLaterRecordOfABlockWins) {
  ASSERT_NO_FATAL_FAILURE(WriteLogAndCheckpoint());
  ASSERT_EQ(checkpoint_rc_, 0);
  Device b(image_);
  ASSERT_NO_FATAL_FAILURE(b.attach_from_media());
  const uint16_t eb = data_ebs_.front();
  const uint64_t stats_addr = qor_leb_stats_block_addr(&b.stats, eb);
  auto recs = Records();
  const Found end = recs.back();
  ASSERT_EQ(end.op, QOR_LOG_OP_CHECKPOINT_END);
  auto &m = image_.ebs[end.eb];
  std::vector<uint8_t> end_bytes(&m[end.offset], &m[end.offset + 48]);
  bool found = false;
  for (auto &f : recs)
    if (f.op == QOR_LOG_OP_METADATA_BLOCK && f.addr == stats_addr) {
      std::vector<uint8_t> copy(&image_.ebs[f.eb][f.offset], &image_.ebs[f.eb][f.offset + 4104]);
      put_le(&copy[8 + qor_leb_stats_record_offset(&b.stats, eb) + 12], 4242, 4);  // its erase count
      ASSERT_LE(end.offset + 4104 + 48, kDataEnd);
      memcpy(&m[end.offset], copy.data(), copy.size());
      memcpy(&m[end.offset + 4104], end_bytes.data(), end_bytes.size());
      found = true;
    }
  ASSERT_TRUE(found);
  ASSERT_EQ(qor_log_load_checkpoint(&b.log(), b.md, "wyc0"), 0);
  EXPECT_EQ(b.log().lebs.rows[eb].erase_count, 4242u);
  EXPECT_EQ(b.log().lebs.rows[data_ebs_.back()].erase_count, written_.erase_counts[data_ebs_.back()]);
}

// The checkpoint's EBs: the start EB in the pipeline with the sequence the
// end record names, every later EB up to the end EB 64 above the one before.
TEST(CheckpointSequence, ConsecutiveEbsFromTheStartEb) {
  struct Case {
    const char *what;
    uint16_t start;
    uint64_t sequence;
    uint16_t end;
    uint16_t bump_eb;  // its sequence + 64 (0: none)
    int rc;
  } cases[] = {
      {"start to end in sequence", 3, 128, 7, 0, 0},
      {"the start EB alone", 7, 256, 7, 0, 0},
      {"the walk ends with the log order", 3, 128, 9, 0, 0},
      {"the start EB's sequence differs", 3, 192, 7, 0, -EAGAIN},
      {"a step of 128 in between", 3, 128, 7, 5, -EAGAIN},
      {"a step after the end EB is not looked at", 3, 128, 5, 7, 0},
      {"start EB beyond the pipeline", 900, 128, 7, 0, -EINVAL},
      {"start EB outside the log's range", 0, 128, 7, 0, -EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ObjLog t(16);
    t.attach({2, 3, 5, 7});  // sequences 64, 128, 192, 256
    if (c.bump_eb) t.log.lebs.lebs[c.bump_eb].sequence += 64;
    EXPECT_EQ(qor_log_check_metadata_sequence(&t.log, c.start, c.sequence, c.end), c.rc);
  }
}

TEST_F(Checkpoint, ATreeInErrorWritesNothing) {
  Device a(image_);
  ASSERT_NO_FATAL_FAILURE(a.start_empty());
  ASSERT_NO_FATAL_FAILURE(a.write(1));
  const auto before = image_.ebs;
  a.md->range[0].tree->error = -ENOMEM;
  EXPECT_EQ(qor_log_write_checkpoint(&a.log(), a.md, "wyc0"), -EINVAL);
  EXPECT_EQ(image_.ebs, before);
  EXPECT_EQ(a.media.closes, 0);
  a.md->range[0].tree->error = 0;
}

// Each damage fails the load with its error and leaves nothing behind.
TEST_F(Checkpoint, ADamagedCheckpointFailsTheLoadCleanly) {
  struct Case {
    const char *what;
    int rc;
    void (*damage)(Checkpoint &t, std::vector<Found> &recs);
  } cases[] = {
      {"another metadata version", -EINVAL,
       [](Checkpoint &t, std::vector<Found> &recs) {
         auto &b = t.image_.ebs[recs[1].eb];
         put_le(&b[recs[1].offset + 12], 0xD03, 4);
       }},
      {"wrong sequence in the end record", -EAGAIN,
       [](Checkpoint &t, std::vector<Found> &recs) {
         auto &b = t.image_.ebs[recs.back().eb];
         put_le(&b[recs.back().offset + 16], get_le(&b[recs.back().offset + 16], 8) + 64, 8);
       }},
      {"start EB outside the pipeline", -EINVAL,
       [](Checkpoint &t, std::vector<Found> &recs) {
         auto &b = t.image_.ebs[recs.back().eb];
         put_le(&b[recs.back().offset + 10], 900, 2);
       }},
      {"a bitmap block missing", -EIO,
       [](Checkpoint &t, std::vector<Found> &recs) {
         for (auto &f : recs)
           if (f.op == QOR_LOG_OP_METADATA_BLOCK && f.addr == QOR_VBM_BLOCK_BASE) {
             put_le(&t.image_.ebs[f.eb][f.offset + 4], 0x12345678, 4);  // now some other address
             return;
           }
         FAIL() << "no bitmap block";
       }},
      {"a bitmap bit that the counts deny", -EIO,
       [](Checkpoint &t, std::vector<Found> &recs) {
         const uint16_t eb = t.data_ebs_.front();
         const uint64_t leaf = (uint64_t)eb * 32768 / 32768;
         for (auto &f : recs)
           if (f.op == QOR_LOG_OP_METADATA_BLOCK && f.addr == QOR_VBM_BLOCK_BASE + leaf) {
             uint8_t &byte = t.image_.ebs[f.eb][f.offset + 8];
             byte ^= 1;  // unit 0 of the EB flips
             return;
           }
         FAIL() << "no bitmap block of EB " << eb;
       }},
      {"a data packet inside the metadata", -EINVAL,
       [](Checkpoint &t, std::vector<Found> &recs) {
         for (auto &f : recs)
           if (f.op == QOR_LOG_OP_METADATA_BLOCK) {
             t.image_.ebs[f.eb][f.offset] = 0x90;  // its unit reads as data
             return;
           }
       }},
  };
  ASSERT_NO_FATAL_FAILURE(WriteLogAndCheckpoint());
  ASSERT_EQ(checkpoint_rc_, 0);
  const auto pristine = image_.ebs;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    image_.ebs = pristine;
    auto recs = Records();
    c.damage(*this, recs);
    Device b(image_);
    ASSERT_NO_FATAL_FAILURE(b.attach_from_media());
    EXPECT_EQ(qor_log_load_checkpoint(&b.log(), b.md, "wyc0"), c.rc);
    ExpectNothingLeft(b);
  }
}

TEST_F(Checkpoint, FreshFormatIsOpenersOnlyOrTheFormatStamp) {
  Device a(image_);
  ASSERT_NO_FATAL_FAILURE(a.start_empty());
  EXPECT_TRUE(qor_log_is_fresh_format(&a.log()));  // no entry at all
  std::vector<uint8_t> unit(kSector, 0);
  auto ok = [](void *, int s) { ASSERT_EQ(s, 0); };
  ASSERT_EQ(qor_log_channel_append(&a.log().channel, 0x88, 0, unit.data(), kSector, ok, nullptr), 0);
  EXPECT_TRUE(qor_log_is_fresh_format(&a.log()));
  ASSERT_NO_FATAL_FAILURE(a.write(7));
  EXPECT_FALSE(qor_log_is_fresh_format(&a.log()));
  EXPECT_EQ(qor_log_load_checkpoint(&a.log(), a.md, "wyc0"), -ENOENT);
}

}  // namespace
