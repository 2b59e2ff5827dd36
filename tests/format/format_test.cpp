// The low-level format over an in-memory pipeline: refused requests
// (sizes, sector size, index type, busy owners) erase nothing and leave the
// client as it was; a format erases every usable EB, writes the new log's
// opener with the EB notes and the format stamp after it (read back here
// with decoders of the record tables, not the driver's structs) and then
// the LEB map; a second format recovers every erase count from the notes
// and carries it on; a format cut short leaves no map, and the next one
// still recovers the counts; an unreadable previous log needs force; the
// scrub of suspect chips (which checks run, the chip marks, what the LEB
// map is handed) and a format the scrub leaves without good EBs; the
// progress; a cancel ends it with -EINTR; the capacity query's classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel/log/format/qor_format.h"
#include "kernel/log/format/qor_format_registry.h"
#include "kernel/log/format/qor_format_scrub.h"
#include "kernel/log/entry/qor_log_file.h"
#include "kernel/log/leb/qor_eb_headers.h"
#include "kernel/port/util/kqor_state.h"

namespace {

constexpr uint32_t kEbs = 12, kEbBytes = 64 * 4096, kChunk = 512, kOpenerArea = 17408, kUnit = 512 + 8;

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// An opener as the table lays it out, decoded from the bytes.
struct Opener {
  uint8_t opcode;
  uint32_t ebo, erase_count, format_number, sector_size;
  uint16_t version, log_id;
  uint8_t fast_rescan, format_flags;
  uint64_t capacity, sequence;
};
Opener decode(const uint8_t *eb_start) {
  const uint8_t *p = eb_start + kChunk;  // after the lead chunk
  Opener o{};
  o.opcode = p[0];
  o.ebo = le32(p + 4);
  o.version = uint16_t(p[10] | p[11] << 8);
  o.erase_count = le32(p + 16);
  o.fast_rescan = p[105];
  o.format_number = le32(p + 108);
  o.sector_size = le32(p + 128);
  o.capacity = le64(p + 136);
  o.format_flags = p[169];
  o.log_id = uint16_t(p[170] | p[171] << 8);
  o.sequence = le64(p + 176);
  return o;
}

struct Pipe {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> media{kEbs, std::vector<uint8_t>(kEbBytes, 0xFF)};
  std::set<uint16_t> bad;          // EBs the LEB map does not let be used
  std::set<uint16_t> map_ebs{0, 1};  // the map's copies
  std::vector<int> erases = std::vector<int>(kEbs, 0);
  bool busy = false;                // a storage device holds the pipeline
  std::atomic<int> state{QOR_CLIENT_DETACHED};
  std::atomic<uint32_t> kind{0}, number{0};
  std::atomic<bool> map_on_media{false};
  int writes_left = -1;             // power goes after this many writes
  std::atomic<int> released{0};
  std::atomic<int> result{1};
  std::atomic<bool> hold{false};    // erases wait while set
  std::map<uint16_t, int> erase_rc;  // erases of these EBs answer this
  std::set<uint16_t> erase_chips;    // erases of these EBs name a failed chip
  int retire_answer = 1;             // the LEB map's word on failed chips
  std::vector<uint16_t> retired;     // EBs whose chips were handed to the map
  std::map<uint16_t, uint32_t> history;  // erase counts stored in the EB rows
  // The scrub: chips the erase of an EB names, the scripted answers of
  // its checks by mode (the last one repeats), and what the format did.
  struct Check {
    int rc;
    std::vector<uint32_t> chips;
  };
  std::map<uint16_t, std::vector<uint32_t>> erase_names;
  std::map<std::pair<uint16_t, int>, std::vector<Check>> checks;
  std::vector<std::tuple<uint16_t, int, std::vector<uint32_t>>> check_calls;  // EB, mode, suspects
  std::vector<std::tuple<uint16_t, std::vector<uint32_t>, uint8_t>> marks;    // EB, chips, status

  int total_erases() {
    int n = 0;
    for (int e : erases) n += e;
    return n;
  }
};
Pipe *P(void *p) { return static_cast<Pipe *>(p); }

qor_log_pipe_ops make_ops() {
  qor_log_pipe_ops o{};
  o.eb_usable = [](void *p, uint16_t eb) {
    return P(p)->bad.count(eb) || P(p)->map_ebs.count(eb) ? 0 : 1;
  };
  o.set_client_state = [](void *p, int32_t s) { P(p)->state = s; };
  o.now = [](void *) { return 1000u; };
  o.format_claim = [](void *p, uint32_t n) {
    Pipe *x = P(p);
    std::lock_guard<std::mutex> l(x->mu);
    if (x->busy || x->kind != 0 || x->state != QOR_CLIENT_DETACHED) return -EBUSY;
    x->state = QOR_CLIENT_ATTACHING;
    x->kind = 2;
    x->number = n;
    return 0;
  };
  o.format_release = [](void *p, int r) {
    Pipe *x = P(p);
    {
      std::lock_guard<std::mutex> l(x->mu);
      x->state = QOR_CLIENT_DETACHED;
      x->kind = 0;
    }
    x->result = r;
    x->released++;
  };
  o.erase_eb = [](void *p, uint16_t eb, uint8_t *mask) {
    Pipe *x = P(p);
    while (x->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (x->writes_left == 0) return -EIO;
    if (x->writes_left > 0) x->writes_left--;
    std::fill(x->media[eb].begin(), x->media[eb].end(), 0xFF);
    x->erases[eb]++;
    if (mask) std::memset(mask, 0, 60);
    if (mask && x->erase_chips.count(eb)) mask[1] = 0x04;
    if (mask && x->erase_names.count(eb))
      for (uint32_t c : x->erase_names[eb]) mask[c / 8] |= uint8_t(1u << (c % 8));
    return x->erase_rc.count(eb) ? x->erase_rc[eb] : 0;
  };
  o.set_erase_count = [](void *p, uint16_t eb, uint32_t count) { P(p)->history[eb] = count; };
  o.retire_failed_chips = [](void *p, uint16_t eb) {
    Pipe *x = P(p);
    x->retired.push_back(eb);
    if (x->retire_answer == 0) x->bad.insert(eb);  // the map retired it
    return x->retire_answer;
  };
  o.read_eb = [](void *p, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
    std::memcpy(buf, P(p)->media[eb].data() + off, len);
    return 0;
  };
  o.write_eb_start = [](void *p, uint16_t eb, uint8_t *buf, uint32_t len) {
    Pipe *x = P(p);
    if (x->writes_left == 0) return -EIO;
    if (x->writes_left > 0) x->writes_left--;
    std::memset(buf, 0xFA, kChunk);  // the lead chunk
    std::memcpy(x->media[eb].data(), buf, len);
    return 0;
  };
  o.lebmap_begin = [](void *p) {
    P(p)->map_on_media = false;
    return 0;
  };
  o.lebmap_commit = [](void *p) {
    if (P(p)->writes_left == 0) return -EIO;
    P(p)->map_on_media = true;
    return 0;
  };
  return o;
}
const qor_log_pipe_ops kOps = make_ops();

std::vector<uint32_t> chips_of(const uint8_t *m) {
  std::vector<uint32_t> out;
  for (uint32_t c = 0; c < 480; c++)
    if (m[c / 8] & (1u << (c % 8))) out.push_back(c);
  return out;
}

// The same pipeline with the scrub's checks and chip marks.
qor_log_pipe_ops make_scrub_ops() {
  qor_log_pipe_ops o = make_ops();
  o.scrub_check = [](void *p, uint16_t eb, int mode, const uint8_t *suspect, uint8_t *failed) {
    Pipe *x = P(p);
    std::memset(failed, 0, 60);
    x->check_calls.emplace_back(eb, mode, chips_of(suspect));
    auto it = x->checks.find({eb, mode});
    if (it == x->checks.end() || it->second.empty()) return 0;
    const Pipe::Check c = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    for (uint32_t chip : c.chips) failed[chip / 8] |= uint8_t(1u << (chip % 8));
    return c.rc;
  };
  o.mark_chips = [](void *p, uint16_t eb, const uint8_t *mask, uint8_t status) {
    P(p)->marks.emplace_back(eb, chips_of(mask), status);
  };
  return o;
}
const qor_log_pipe_ops kScrubOps = make_scrub_ops();

class Format : public ::testing::Test {
 protected:
  void SetUp() override {
    qor_formatters_init();
    ch_.pipe = &pipe_;
    ch_.ops = &kOps;
    ch_.geo.eb_count = kEbs;
    ch_.geo.eb_bytes = kEbBytes;
    ch_.geo.page_bytes = 4096;
    ch_.geo.ecc_chunk = kChunk;
    ch_.geo.default_sector_size = 512;
    ch_.geo.name = "fmt0";
    sizes_.raw_bytes = uint64_t(kEbs) * kEbBytes;
    sizes_.usable_ebs = kEbs - 3;  // EB 0 and the two map EBs are not
    sizes_.eb_bytes = kEbBytes;
    sizes_.ecc_chunk = kChunk;
    sizes_.default_sector_size = 512;
  }
  void TearDown() override { qor_formatters_cleanup(); }

  qor_format_request Good() {
    qor_format_request r{};
    r.capacity_sectors = 1000;
    r.eb_index_type = 1;
    r.volume_id[0] = 0x5A;
    return r;
  }
  bool WaitReleased(int n, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pipe_.released.load() < n)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  int Run(qor_format_request r) {
    const int before = pipe_.released.load();
    int rc = qor_format_start(&ch_, &sizes_, &r);
    if (rc != 0) return rc;
    EXPECT_TRUE(WaitReleased(before + 1));
    return pipe_.result.load();
  }
  // The EB that holds the log (the only one with an opener).
  uint16_t LogEb() {
    uint16_t found = 0;
    for (uint16_t eb = 0; eb < kEbs; eb++)
      if (decode(pipe_.media[eb].data()).opcode == 0x84) {
        EXPECT_EQ(found, 0) << "a second opener on EB " << eb;
        found = eb;
      }
    return found;
  }
  uint64_t Max512() {
    qor_format_capacity q{};
    EXPECT_EQ(qor_format_default_size("fmt0", &sizes_, &q), 0);
    return q.max_bytes / 512;
  }

  Pipe pipe_;
  qor_log_channel ch_{};
  qor_format_sizes sizes_{};
};

// Every refused request answers before anything is erased, and the
// pipeline's client stays as it was.
TEST_F(Format, RefusedRequestsEraseNothing) {
  const uint64_t max = Max512();
  ASSERT_GT(max, 1000u);
  struct Case {
    const char *what;
    void (*edit)(qor_format_request &, uint64_t max);
    bool busy;
    int rc;
  } cases[] = {
      {"capacity 0", [](qor_format_request &r, uint64_t) { r.capacity_sectors = 0; }, false, -EINVAL},
      {"capacity above the largest", [](qor_format_request &r, uint64_t m) { r.capacity_sectors = m + 1; }, false, -EINVAL},
      {"capacity that wraps in bytes", [](qor_format_request &r, uint64_t) { r.capacity_sectors = ~0ull >> 1; }, false, -EINVAL},
      {"sector size 513", [](qor_format_request &r, uint64_t) { r.sector_size = 513; }, false, -EINVAL},
      {"sector size 256", [](qor_format_request &r, uint64_t) { r.sector_size = 256; }, false, -EINVAL},
      {"sector size 8192", [](qor_format_request &r, uint64_t) { r.sector_size = 8192; }, false, -EINVAL},
      {"parameter store as large as the capacity", [](qor_format_request &r, uint64_t) { r.pps_sectors = 1000; }, false, -EINVAL},
      {"index type 3", [](qor_format_request &r, uint64_t) { r.eb_index_type = 3; }, false, -EINVAL},
      {"atomic writes without an index", [](qor_format_request &r, uint64_t) { r.eb_index_type = 0; r.atomic_writes = 1; }, false, -EINVAL},
      {"persistent trim without an index", [](qor_format_request &r, uint64_t) { r.eb_index_type = 0; r.persistent_trim = 1; }, false, -EINVAL},
      {"a storage device holds the pipeline", [](qor_format_request &, uint64_t) {}, true, -EBUSY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qor_format_request r = Good();
    c.edit(r, max);
    pipe_.busy = c.busy;
    EXPECT_EQ(qor_format_start(&ch_, &sizes_, &r), c.rc);
    EXPECT_EQ(pipe_.total_erases(), 0);
    EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
    EXPECT_EQ(pipe_.kind, 0u);
    EXPECT_EQ(qor_formatters_running(), 0u);
  }
  // The sizes at the edge pass: the largest capacity, sector size 0.
  pipe_.busy = false;
  qor_format_request r = Good();
  r.capacity_sectors = max;
  EXPECT_EQ(Run(r), 0);
}

// A second format while one runs is refused with -EBUSY and erases
// nothing more; the running one is numbered in the registry.
TEST_F(Format, AFormatRefusesASecondOne) {
  pipe_.hold = true;
  qor_format_request r = Good();
  ASSERT_EQ(qor_format_start(&ch_, &sizes_, &r), 0);
  EXPECT_EQ(r.format_number, 101u) << "the first format after start";
  EXPECT_EQ(pipe_.kind, 2u);
  EXPECT_EQ(pipe_.number, 101u);
  qor_format_request again = Good();
  EXPECT_EQ(qor_format_start(&ch_, &sizes_, &again), -EBUSY);
  EXPECT_EQ(pipe_.total_erases(), 0);
  pipe_.hold = false;
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_EQ(pipe_.result.load(), 0);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
  EXPECT_EQ(pipe_.kind, 0u);
}

// An entry of the stream after an opener, decoded from the bytes: opcode,
// address, and for an EB note its erase count.
struct Entry {
  uint8_t opcode;
  uint64_t addr;
  uint32_t erase_count;
  bool stamp_bytes_zero;  // bytes 1-7 zero (the format stamp)
};
std::vector<Entry> stream_of(const std::vector<uint8_t> &eb) {
  std::vector<Entry> out;
  for (uint32_t at = kOpenerArea; at + kUnit <= eb.size() && eb[at] != 0xFF; at += kUnit) {
    const uint8_t *p = eb.data() + at;
    Entry e{};
    e.opcode = p[0];
    e.addr = uint64_t(p[1]) << 48 | uint64_t(p[2] | p[3] << 8) << 32 | le32(p + 4);
    e.erase_count = le32(p + 8);
    e.stamp_bytes_zero = std::all_of(p + 1, p + 8, [](uint8_t b) { return b == 0; });
    out.push_back(e);
  }
  return out;
}

// The first usable EB holds the new log: its opener (sequence 1, format 1,
// erase count 1) and then, in the log stream, one EB note per usable EB in
// EB order carrying the count it has after this format, and last the
// format stamp. Every other usable EB is erased once and holds nothing;
// EB 0, the map EBs and EBs the map refuses are not touched; the map is
// written last. A second format recovers every count from those notes (and
// the log EB's from its opener), carries them on by one and numbers itself
// one higher.
TEST_F(Format, WritesTheLogStreamOfNotesAndTheStampAndCarriesEraseCountsOn) {
  pipe_.bad = {5};
  qor_format_request r = Good();
  r.cache_format = 2;
  ASSERT_EQ(Run(r), 0);
  EXPECT_TRUE(pipe_.map_on_media);
  std::vector<uint16_t> usable;
  for (uint16_t eb = 2; eb < kEbs; eb++)
    if (eb != 5) usable.push_back(eb);
  for (uint16_t eb = 0; eb < kEbs; eb++) {
    SCOPED_TRACE(eb);
    const Opener o = decode(pipe_.media[eb].data());
    const bool is_usable = std::count(usable.begin(), usable.end(), eb) != 0;
    EXPECT_EQ(pipe_.erases[eb], is_usable ? 1 : 0);
    if (eb != 2) {
      EXPECT_EQ(o.opcode, 0xFF);
      EXPECT_TRUE(std::all_of(pipe_.media[eb].begin(), pipe_.media[eb].end(), [](uint8_t b) { return b == 0xFF; }));
      continue;
    }
    EXPECT_EQ(o.opcode, 0x84);
    EXPECT_EQ(o.ebo + 0x20000u, eb);
    EXPECT_EQ(o.version, 0x0500);
    EXPECT_EQ(o.erase_count, 1u);
    EXPECT_EQ(o.format_number, 1u);
    EXPECT_EQ(o.sector_size, 512u);
    EXPECT_EQ(o.capacity, 1000u);
    EXPECT_EQ(o.fast_rescan, 1u);
    EXPECT_EQ(o.format_flags, 1u);
    EXPECT_EQ(o.log_id, 1u);
    EXPECT_EQ(o.sequence, 1u);
  }
  std::vector<Entry> s = stream_of(pipe_.media[2]);
  ASSERT_EQ(s.size(), usable.size() + 1);
  for (size_t i = 0; i < usable.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].opcode, 0xA0);
    EXPECT_EQ(s[i].addr, 0xfffffffffc0000ull + usable[i]);
    EXPECT_EQ(s[i].erase_count, 1u);
  }
  EXPECT_EQ(s.back().opcode, 0x88);
  EXPECT_TRUE(s.back().stamp_bytes_zero);

  // EB 7 was worn more than the others before the second format: its note
  // (the fourth) says so.
  uint8_t *note7 = pipe_.media[2].data() + kOpenerArea + 4 * kUnit;
  ASSERT_EQ(note7[4], 7);
  note7[8] = 40;
  ASSERT_EQ(Run(Good()), 0);
  // The new log goes to an EB the previous log did not hold, so the old
  // notes stay on the media until the new ones are written.
  const uint16_t le = LogEb();
  EXPECT_EQ(le, 3);
  EXPECT_EQ(pipe_.erases[2], 2);
  EXPECT_EQ(decode(pipe_.media[le].data()).erase_count, 2u);
  EXPECT_EQ(decode(pipe_.media[le].data()).format_number, 2u);
  EXPECT_EQ(decode(pipe_.media[le].data()).sequence, 1u);
  s = stream_of(pipe_.media[le]);
  ASSERT_EQ(s.size(), usable.size() + 1);
  for (size_t i = 0; i < usable.size(); i++) {
    EXPECT_EQ(s[i].erase_count, usable[i] == 7 ? 41u : 2u) << usable[i];
    EXPECT_EQ(pipe_.history[usable[i]], s[i].erase_count) << "the EB row follows the note of " << usable[i];
  }
}

// Power lost in the middle: the map is not on the media (the pipeline
// starts attach-disabled), the client is given back with the error, and
// the next format recovers every count from the cut format's notes, which
// were on the media before any other EB was erased.
TEST_F(Format, AFormatCutShortLeavesNoMapAndTheNextRecoversTheCounts) {
  ASSERT_EQ(Run(Good()), 0);
  ASSERT_EQ(Run(Good()), 0);  // every count 2
  pipe_.writes_left = 5;      // EB 2 erased and written, EBs 3, 4, 6 erased
  EXPECT_EQ(Run(Good()), -EIO);
  EXPECT_FALSE(pipe_.map_on_media);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
  EXPECT_EQ(decode(pipe_.media[2].data()).format_number, 3u);
  pipe_.writes_left = -1;
  ASSERT_EQ(Run(Good()), 0);
  EXPECT_TRUE(pipe_.map_on_media);
  const uint16_t le = LogEb();
  EXPECT_NE(le, 2);
  EXPECT_EQ(decode(pipe_.media[le].data()).format_number, 4u);
  EXPECT_EQ(decode(pipe_.media[le].data()).erase_count, 4u);
  const std::vector<Entry> s = stream_of(pipe_.media[le]);
  EXPECT_EQ(s.size(), kEbs - 1u);
  for (const Entry &e : s)
    if (e.opcode == 0xA0) { EXPECT_EQ(e.erase_count, 4u) << std::hex << e.addr; }
}

// A previous log that cannot be read (a bogus opcode where an opener
// belongs) stops the format before anything is erased, unless the request
// forces it; the counts then come from what could be read.
TEST_F(Format, AnUnreadablePreviousLogNeedsForce) {
  ASSERT_EQ(Run(Good()), 0);
  pipe_.media[6][kChunk] = 0x42;
  const int erases = pipe_.total_erases();
  EXPECT_NE(Run(Good()), 0);
  EXPECT_EQ(pipe_.total_erases(), erases);
  EXPECT_TRUE(pipe_.map_on_media) << "nothing was touched";
  qor_format_request r = Good();
  r.force = 1;
  ASSERT_EQ(Run(r), 0);
  EXPECT_EQ(decode(pipe_.media[LogEb()].data()).format_number, 2u);
}

// The attach's view of a freshly formatted pipeline: the openers give a
// log of one LEB (the first usable EB, sequence 1), every other usable EB
// is erased, and the last-entry walk of the log reader ends on the format
// stamp (kind 5, opcode 0x88) right after the last EB note.
TEST_F(Format, TheReaderFindsTheFormatStampAtTheEndOfAFreshLog) {
  ASSERT_EQ(Run(Good()), 0);
  std::vector<qor_eb_row> rows(kEbs, qor_eb_row_with(kEbBytes, 0, 0));
  qor_log_layout layout;
  ASSERT_EQ(qor_log_layout_init(&layout, kEbBytes, kChunk, 512, 1, 0), 0);
  ASSERT_EQ(layout.opener_area, kOpenerArea);
  qor_log_lebs lebs{};
  auto usable = [](void *p, uint16_t eb) { return P(p)->map_ebs.count(eb) || P(p)->bad.count(eb) ? 0 : 1; };
  ASSERT_EQ(qor_log_lebs_init(&lebs, nullptr, "fmt0", &layout, nullptr, rows.data(), kEbs, usable, &pipe_), 0);
  qor_eb_opener_source openers{
      usable,
      [](void *p, uint16_t eb, qor_eb_opener *o) {
        std::memcpy(o, P(p)->media[eb].data() + kChunk, sizeof *o);
        return 0;
      },
      &pipe_};
  qor_log_info slots[4];
  uint8_t unsupported = 0;
  ASSERT_EQ(qor_log_read_eb_headers(&lebs, &openers, slots, 4, &unsupported), 0);
  EXPECT_EQ(unsupported, 0);
  EXPECT_EQ(slots[0].format_number, 1u);
  lebs.info = slots[0];
  ASSERT_EQ(qor_relink_leb_headers(&lebs, 0), 0);
  EXPECT_EQ(lebs.leb_count, 1u);
  EXPECT_EQ(lebs.head, 2);
  EXPECT_EQ(lebs.tail, 2);
  for (uint16_t eb = 3; eb < kEbs; eb++) EXPECT_EQ(lebs.lebs[eb].func_state, uint32_t(QOR_LEB_FUNC_ERASED)) << eb;
  qor_log_page_source pages{
      [](void *p, uint16_t eb, uint32_t page, void *buf, void (*done)(void *, int), void *cookie) {
        std::memcpy(buf, P(p)->media[eb].data() + page * 4096, 4096);
        done(cookie, 0);
        return 0;
      },
      [](void *, uint16_t) { return 64u; }, &pipe_, 4096};
  qor_log_file reader{};
  ASSERT_EQ(qor_log_file_create(&reader, &lebs, &pages), 0);
  uint64_t pos = 0;
  uint8_t record[48];
  uint32_t op = 0, kind = 0;
  EXPECT_EQ(qor_log_find_last_entry(&reader, &pos, record, &op, &kind), 0);
  EXPECT_EQ(kind, 5u);
  EXPECT_EQ(op, 0x88u);
  EXPECT_EQ(qor_log_media_pos_eb(pos), 2);
  EXPECT_EQ(qor_log_media_pos_offset(pos), kOpenerArea + (kEbs - 2) * kUnit) << "after the ten EB notes";
  qor_log_file_destroy(&reader);
  qor_log_lebs_destroy(&lebs);
}

// The capacity of the usable EBs (the detached capacity query) is exactly
// the bound a request meets: that many sectors format, one more is
// refused; a smaller sector size or no index holds more, a larger one
// fewer; a layout without data units holds none.
TEST_F(Format, UsableSectorsBoundTheRequest) {
  const uint64_t at1 = qor_format_usable_sectors(&sizes_, 0, 1, 0);
  ASSERT_GT(at1, 0u);
  EXPECT_EQ(at1, qor_format_usable_sectors(&sizes_, 512, 1, 0)) << "0 is the default sector size";
  EXPECT_GT(qor_format_usable_sectors(&sizes_, 512, 0, 0), at1) << "no index units";
  EXPECT_LT(qor_format_usable_sectors(&sizes_, 4096, 1, 0), at1);
  qor_format_sizes tiny = sizes_;
  tiny.eb_bytes = 4096;
  EXPECT_EQ(qor_format_usable_sectors(&tiny, 512, 1, 0), 0u);
  qor_format_sizes big = sizes_;
  big.default_mb = 1000000;  // a large configured size: the EBs bound it
  big.raw_bytes = 100ull * 1000000000;
  qor_format_request r = Good();
  r.capacity_sectors = at1 + 1;
  EXPECT_EQ(qor_format_start(&ch_, &big, &r), -EINVAL);
  EXPECT_EQ(pipe_.total_erases(), 0);
  r = Good();
  r.capacity_sectors = at1;
  const int before = pipe_.released.load();
  ASSERT_EQ(qor_format_start(&ch_, &big, &r), 0);
  ASSERT_TRUE(WaitReleased(before + 1));
  EXPECT_EQ(pipe_.result.load(), 0);
}

// The log EB is the first usable EB whose erase is clean: failed chips the
// LEB map absorbs keep the EB, an EB the map retires or whose erase fails
// is passed over (and stays out of the log), and the format still ends
// well.
TEST_F(Format, TheLogEbSkipsEbsThatFailTheirErase) {
  struct Case {
    const char *what;
    int erase_rc;
    bool chips;
    int retire;
    uint16_t log_eb;
    std::vector<uint16_t> retired;
  } cases[] = {
      {"clean erase", 0, false, 1, 2, {}},
      {"failed chips absorbed by the map", 0, true, 1, 2, {2}},
      {"failed chips retire the EB", 0, true, 0, 3, {2}},
      {"failed erase", -EIO, false, 1, 3, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto &m : pipe_.media) std::fill(m.begin(), m.end(), 0xFF);
    pipe_.bad.clear();
    pipe_.retired.clear();
    pipe_.erase_rc.clear();
    pipe_.erase_chips.clear();
    if (c.erase_rc) pipe_.erase_rc[2] = c.erase_rc;
    if (c.chips) pipe_.erase_chips.insert(2);
    pipe_.retire_answer = c.retire;
    ASSERT_EQ(Run(Good()), 0);
    EXPECT_EQ(LogEb(), c.log_eb);
    EXPECT_EQ(pipe_.retired, c.retired);
    EXPECT_EQ(decode(pipe_.media[c.log_eb].data()).sequence, 1u);
    EXPECT_EQ(stream_of(pipe_.media[c.log_eb]).back().opcode, 0x88);
  }
}

// Media of an earlier life whose every EB holds an opener (same format,
// no sequence): every count is read from the openers and carried on by
// one, into the notes and the EB rows.
TEST_F(Format, OpenersOfAnEarlierLifeOnEveryEb) {
  for (uint16_t eb = 2; eb < kEbs; eb++) {
    uint8_t *o = pipe_.media[eb].data() + kChunk;
    std::memset(o, 0, 16584);
    o[0] = 0x84;
    o[1] = o[2] = o[3] = 0xFF;
    const uint32_t ebo = 0xFFFE0000u + eb, count = 10u * eb;
    std::memcpy(o + 4, &ebo, 4);
    o[8] = 1;
    o[9] = 2;
    o[11] = 0x05;
    std::memcpy(o + 16, &count, 4);
    o[104] = 1;
    o[108] = 7;
    o[168] = 1;
    o[170] = 1;
  }
  ASSERT_EQ(Run(Good()), 0);
  const uint16_t le = LogEb();
  EXPECT_EQ(decode(pipe_.media[le].data()).format_number, 8u);
  for (const Entry &e : stream_of(pipe_.media[le]))
    if (e.opcode == 0xA0) {
      const uint16_t eb = uint16_t(e.addr & 0xFFFF);
      EXPECT_EQ(e.erase_count, 10u * eb + 1) << eb;
      EXPECT_EQ(pipe_.history[eb], 10u * eb + 1) << eb;
    }
}

// The progress of the pipeline state request: 0 to 100 while the format
// runs, -1 when none runs.
TEST_F(Format, ProgressWhileTheFormatRuns) {
  EXPECT_EQ(qor_format_progress(&pipe_), -1);
  pipe_.hold = true;
  qor_format_request r = Good();
  ASSERT_EQ(qor_format_start(&ch_, &sizes_, &r), 0);
  int p = -1;
  for (int i = 0; i < 1000 && p < 0; i++) {
    p = qor_format_progress(&pipe_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(p, 0);
  EXPECT_LT(p, 100);
  pipe_.hold = false;
  ASSERT_TRUE(WaitReleased(1));
  EXPECT_EQ(pipe_.result.load(), 0);
  EXPECT_EQ(qor_format_progress(&pipe_), -1);
}

// The scrub of the first usable EB (EB 2): which checks run on which
// suspects, which chips are marked with which status, what the LEB map is
// handed, and whether the EB stays the log's.
TEST_F(Format, TheScrubTestsTheSuspectChipsOfAnEb) {
  using Check = Pipe::Check;
  using Call = std::tuple<uint16_t, int, std::vector<uint32_t>>;
  using Mark = std::tuple<uint16_t, std::vector<uint32_t>, uint8_t>;
  constexpr int kProbe = QOR_SCRUB_PROBE, kBlank = QOR_SCRUB_BLANK, kProgram = QOR_SCRUB_PROGRAM;
  struct Case {
    const char *what;
    uint8_t quick;
    std::vector<uint32_t> erase_names;
    std::vector<Check> probe, blank, program;
    int retire;
    std::vector<Call> calls;
    std::vector<Mark> marks;
    std::vector<uint16_t> retired;
    uint16_t log_eb;
  } cases[] = {
      {"clean erase, every bank reads: no test", 0, {}, {}, {}, {}, 1, {{2, kProbe, {}}}, {}, {}, 2},
      {"a bank the probe cannot read passes the blank test", 0, {}, {{0, {25, 26}}}, {{0, {}}}, {}, 1,
       {{2, kProbe, {}}, {2, kBlank, {25, 26}}}, {}, {}, 2},
      {"a chip the erase names fails the blank test", 0, {9}, {}, {{0, {9}}}, {}, 1,
       {{2, kBlank, {9}}}, {{2, {9}, 160}}, {2}, 2},
      {"chips left suspect go on to the program test", 0, {9, 10}, {}, {{0, {9}}}, {{0, {10}}}, 1,
       {{2, kBlank, {9, 10}}, {2, kProgram, {10}}}, {{2, {9}, 160}, {2, {10}, 160}}, {2, 2}, 2},
      {"suspects that pass the program test stay", 0, {9, 10}, {}, {{0, {9}}}, {{0, {}}}, 1,
       {{2, kBlank, {9, 10}}, {2, kProgram, {10}}}, {{2, {9}, 160}}, {2}, 2},
      {"a check that fails leaves its suspects untested", 0, {9}, {}, {{-EIO, {}}}, {}, 1,
       {{2, kBlank, {9}}}, {{2, {9}, 146}}, {2}, 2},
      {"a check asking again is run again", 0, {9}, {}, {{-EAGAIN, {}}, {-EAGAIN, {}}, {0, {9}}}, {}, 1,
       {{2, kBlank, {9}}, {2, kBlank, {9}}, {2, kBlank, {9}}}, {{2, {9}, 160}}, {2}, 2},
      {"a check that always asks again ends untested", 0, {9}, {}, {{-EAGAIN, {}}}, {}, 1,
       {{2, kBlank, {9}}, {2, kBlank, {9}}, {2, kBlank, {9}}, {2, kBlank, {9}}, {2, kBlank, {9}}},
       {{2, {9}, 146}}, {2}, 2},
      {"a quick format tests nothing", 1, {9}, {}, {}, {}, 1, {}, {{2, {9}, 146}}, {2}, 2},
      {"chips the map cannot spare retire the EB", 0, {9}, {}, {{0, {9}}}, {}, 0,
       {{2, kBlank, {9}}, {3, kProbe, {}}}, {{2, {9}, 160}}, {2}, 3},
  };
  ch_.ops = &kScrubOps;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto &m : pipe_.media) std::fill(m.begin(), m.end(), 0xFF);
    pipe_.bad.clear();
    pipe_.retired.clear();
    pipe_.marks.clear();
    pipe_.check_calls.clear();
    pipe_.checks.clear();
    pipe_.erase_names.clear();
    if (!c.erase_names.empty()) pipe_.erase_names[2] = c.erase_names;
    if (!c.probe.empty()) pipe_.checks[{2, kProbe}] = c.probe;
    if (!c.blank.empty()) pipe_.checks[{2, kBlank}] = c.blank;
    if (!c.program.empty()) pipe_.checks[{2, kProgram}] = c.program;
    pipe_.retire_answer = c.retire;
    qor_format_request r = Good();
    r.quick = c.quick;
    ASSERT_EQ(Run(r), 0);
    // The calls up to the log EB's: every other EB is erased later.
    std::vector<Call> calls;
    for (const Call &k : pipe_.check_calls)
      if (std::get<0>(k) <= c.log_eb) calls.push_back(k);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pipe_.marks, c.marks);
    EXPECT_EQ(pipe_.retired, c.retired);
    EXPECT_EQ(LogEb(), c.log_eb);
    EXPECT_EQ(pipe_.bad.count(2), c.retire == 0 ? 1u : 0u);
  }
}

// The program test erases an EB a second time. On the log EB (tested
// before its notes are written) its opener and its note count both
// erases. On an EB whose note is already on the media, a further log EB
// (the first free EB the format tested: sequence 2, its own opener, the
// EB's note with the new count, the stamp) is written before the test; the
// next format recovers the count from it.
TEST_F(Format, TheProgramTestsEraseIsCounted) {
  using Check = Pipe::Check;
  ch_.ops = &kScrubOps;
  struct Case {
    const char *what;
    uint16_t tested;
    uint16_t late_eb;  // the further log EB (0: none)
  } cases[] = {{"the log EB", 2, 0}, {"an EB past the log EB", 5, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto &m : pipe_.media) std::fill(m.begin(), m.end(), 0xFF);
    pipe_.bad.clear();
    pipe_.retired.clear();
    pipe_.checks.clear();
    pipe_.erase_names.clear();
    pipe_.history.clear();
    pipe_.erase_names[c.tested] = {9, 10};
    pipe_.checks[{c.tested, QOR_SCRUB_BLANK}] = {Check{0, {9}}};
    pipe_.checks[{c.tested, QOR_SCRUB_PROGRAM}] = {Check{0, {}}};
    pipe_.retire_answer = 1;
    ASSERT_EQ(Run(Good()), 0);
    const std::vector<Entry> first = stream_of(pipe_.media[2]);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().opcode, 0x88);
    for (const Entry &e : first)
      if (e.opcode == 0xA0) {
        const uint16_t eb = uint16_t(e.addr & 0xFFFF);
        EXPECT_EQ(e.erase_count, eb == 2 && c.tested == 2 ? 2u : 1u) << eb;
      }
    EXPECT_EQ(decode(pipe_.media[2].data()).erase_count, c.tested == 2 ? 2u : 1u);
    EXPECT_EQ(decode(pipe_.media[2].data()).sequence, 1u);
    EXPECT_EQ(pipe_.history[c.tested], 2u) << "the EB's row counts both erases";
    uint32_t openers = 0;
    for (uint16_t eb = 0; eb < kEbs; eb++) openers += decode(pipe_.media[eb].data()).opcode == 0x84;
    EXPECT_EQ(openers, c.late_eb ? 2u : 1u);
    if (c.late_eb) {
      const Opener o = decode(pipe_.media[c.late_eb].data());
      EXPECT_EQ(o.sequence, 2u);
      EXPECT_EQ(o.erase_count, 1u);
      const std::vector<Entry> late = stream_of(pipe_.media[c.late_eb]);
      ASSERT_EQ(late.size(), 2u);
      EXPECT_EQ(late[0].opcode, 0xA0);
      EXPECT_EQ(late[0].addr & 0xFFFF, c.tested);
      EXPECT_EQ(late[0].erase_count, 2u);
      EXPECT_EQ(late[1].opcode, 0x88);
      EXPECT_TRUE(late[1].stamp_bytes_zero);
    }
    // The next format (no more faults) carries the counts on by one.
    pipe_.checks.clear();
    pipe_.erase_names.clear();
    ASSERT_EQ(Run(Good()), 0);
    EXPECT_EQ(pipe_.history[c.tested], 3u);
    EXPECT_EQ(pipe_.history[c.tested == 2 ? 5 : 2], 2u);
  }
}

// When every EB fails its tests and the LEB map retires them all, the
// format ends with -ENOSPC and writes no map; an error of the map itself
// ends the format with that error.
TEST_F(Format, TooFewGoodEbsEndTheFormat) {
  ch_.ops = &kScrubOps;
  for (uint16_t eb = 2; eb < kEbs; eb++) {
    pipe_.erase_names[eb] = {4};
    pipe_.checks[{eb, QOR_SCRUB_BLANK}] = {{0, {4}}};
  }
  pipe_.retire_answer = 0;
  EXPECT_EQ(Run(Good()), -ENOSPC);
  EXPECT_FALSE(pipe_.map_on_media);
  EXPECT_EQ(LogEb(), 0);
  for (uint16_t eb = 2; eb < kEbs; eb++) EXPECT_EQ(pipe_.bad.count(eb), 1u) << eb;

  pipe_.bad.clear();
  pipe_.retire_answer = -ENOMEM;
  EXPECT_EQ(Run(Good()), -ENOMEM);
  EXPECT_FALSE(pipe_.map_on_media);
}

// A cancel (pipeline stop) ends the format with -EINTR, waits for the
// client to be given back, and leaves no map.
TEST_F(Format, CancelEndsTheFormat) {
  pipe_.hold = true;
  qor_format_request r = Good();
  ASSERT_EQ(qor_format_start(&ch_, &sizes_, &r), 0);
  std::thread t([&] { qor_format_cancel_pipe(&pipe_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe_.hold = false;
  t.join();
  EXPECT_EQ(pipe_.released.load(), 1);
  EXPECT_EQ(pipe_.result.load(), -EINTR);
  EXPECT_FALSE(pipe_.map_on_media);
  EXPECT_EQ(pipe_.state, QOR_CLIENT_DETACHED);
}

// The capacity query: size classes of raw media, the boosted largest
// sizes, configured sizes, the limit field, and small media whose usable
// EBs set both sizes.
TEST(FormatCapacity, ClassesAndLimits) {
  constexpr uint64_t G = 1000000000ull;
  struct Case {
    uint64_t raw, default_mb, max_mb;
    int rc;
    uint64_t def, max;
  } cases[] = {
      {640 * G, 0, 0, 0, 320 * G, 320 * G * 108 / 100},
      {640 * G + 1, 0, 0, 0, 640 * G, 640 * G * 108 / 100},
      {1280 * G + 1, 0, 0, -EINVAL, 0, 0},
      {200 * G, 600000, 0, 0, 600 * G, 645 * G},
      {200 * G, 1300000, 0, 0, 1300 * G, 1300 * G},
      {200 * G, 785000, 0, 0, 785 * G, 845 * G},
      {200 * G, 400000, 300000, 0, 400 * G, 400 * G},
      {200 * G, 400000, 500000, 0, 400 * G, 500 * G},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.raw);
    qor_format_sizes s{};
    s.raw_bytes = c.raw;
    s.default_mb = c.default_mb;
    s.max_mb = c.max_mb;
    s.default_sector_size = 512;
    qor_format_capacity q{};
    ASSERT_EQ(qor_format_default_size("cap", &s, &q), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(q.sector_size, 512u);
    EXPECT_EQ(q.default_bytes, c.def);
    EXPECT_EQ(q.max_bytes, c.max);
    EXPECT_EQ(q.sector_space, 512ull << 48);
  }
  struct Limit {
    uint64_t in, out;
  } limits[] = {{0, 524288}, {100, 65536}, {1ull << 40, 512ull * 131072}};
  for (const Limit &l : limits) {
    qor_format_sizes s{};
    s.raw_bytes = 200 * G;
    s.default_sector_size = 512;
    qor_format_capacity q{};
    q.want_limit = 1;
    q.limit = l.in;
    ASSERT_EQ(qor_format_default_size("cap", &s, &q), 0);
    EXPECT_EQ(q.limit, l.out) << l.in;
  }
  // Small media: what the usable EBs hold at the smaller index level.
  qor_format_sizes s{};
  s.raw_bytes = uint64_t(kEbs) * kEbBytes;
  s.usable_ebs = 9;
  s.eb_bytes = kEbBytes;
  s.ecc_chunk = kChunk;
  s.default_sector_size = 512;
  qor_format_capacity q{};
  ASSERT_EQ(qor_format_default_size("cap", &s, &q), 0);
  qor_log_layout l;
  ASSERT_EQ(qor_log_layout_init(&l, kEbBytes, kChunk, 512, 1, 0), 0);
  EXPECT_EQ(q.default_bytes, 9ull * qor_log_layout_capacity_units(&l, kEbBytes) * 512);
  EXPECT_EQ(q.max_bytes, q.default_bytes);
  EXPECT_EQ(l.opener_area, kOpenerArea);
}

}  // namespace
