// The low-level format end to end: the module host's default card starts
// attach-disabled on its blank media; a format through the control device
// (refused input first, nothing erased) writes the new log's opener on one
// EB with an EB note for every usable EB and the format stamp after it,
// erases the other EBs and writes both copies of the LEB map, read back
// here through low-level reads
// and decoded from the on-media tables; after a restart the card loads
// its map and attach is no longer disabled. A power cut by the model in the
// middle of a later format leaves the card attach-disabled after the
// restart, and the next format recovers the erase counts. The stored
// format record (GET_FORMAT_INFO, GET_NV_FLAGS, qor-status) answers the
// last format, also after a restart, which rescans the NV data from the
// openers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"
#include "tool_run.h"

namespace {

// Wide rows: page 0 of an EB must hold the LEB map's 32 KiB copy page.
constexpr const char *kProfile = "geometry.pads_per_bank = 25\n";
constexpr const char *kDisabled = "Unable to read LEB map.  Disabling attach.";

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The opener fields the test checks, from the opener table.
struct Opener {
  uint8_t opcode;
  uint32_t ebo, erase_count, format_number, sector_size;
  uint64_t capacity, sequence;
};

class Card {
 public:
  explicit Card(rux_test::host_process &host) {
    int reason = 0;
    cd_ = uwyc_open_control_device("/dev/wyc0", &reason);
    EXPECT_NE(cd_, nullptr) << reason << "\n" << host.log();
    if (!cd_) return;
    norwyn_ioctl_channel_geometry_t geo = {};
    EXPECT_EQ(rux_dev_ioctl(cd_->fd, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
    page = geo.geom.page_max_bytes;
    ebs = geo.geom.eb_count;
    chunk = geo.geom.ecc_chunk_size;
  }
  ~Card() {
    if (cd_) uwyc_close_control_device(cd_, nullptr);
  }
  bool ok() const { return cd_ != nullptr && page > 0 && ebs > 2 && chunk > 0; }
  int fd() const { return cd_->fd; }

  // The first page of an EB, read raw.
  std::vector<uint8_t> first_page(uint16_t eb) {
    std::vector<uint8_t> mem(NORWYN_LL_DATA_OFFSET + page, 0);
    auto *r = reinterpret_cast<norwyn_user_ll_request *>(mem.data());
    r->type = 2;
    r->order_class = 3;
    r->data_kind = 1;
    r->parameter = 0xFFFFFFFFu;
    r->media_eb = eb;
    r->media_offset = 0;
    r->length = page;
    EXPECT_EQ(rux_dev_ioctl(fd(), NORWYN_IOCTL_LL_REQUEST, mem.data()), 0) << eb;
    return std::vector<uint8_t>(mem.begin() + NORWYN_LL_DATA_OFFSET, mem.end());
  }
  // The first `bytes` bytes of an EB's byte stream, page by page.
  std::vector<uint8_t> eb_bytes(uint16_t eb, uint32_t bytes) {
    std::vector<uint8_t> out;
    for (uint32_t p = 0; out.size() < bytes; p++) {
      std::vector<uint8_t> mem(NORWYN_LL_DATA_OFFSET + page, 0);
      auto *r = reinterpret_cast<norwyn_user_ll_request *>(mem.data());
      r->type = 2;
      r->order_class = 3;
      r->data_kind = 1;
      r->parameter = 0xFFFFFFFFu;
      r->media_eb = eb;
      r->media_offset = p * page;
      r->length = page;
      EXPECT_EQ(rux_dev_ioctl(fd(), NORWYN_IOCTL_LL_REQUEST, mem.data()), 0) << eb << " page " << p;
      out.insert(out.end(), mem.begin() + NORWYN_LL_DATA_OFFSET, mem.end());
    }
    out.resize(bytes);
    return out;
  }
  Opener opener(uint16_t eb) {
    const std::vector<uint8_t> pg = first_page(eb);
    const uint8_t *p = pg.data() + chunk;
    return {p[0], le32(p + 4), le32(p + 16), le32(p + 108), le32(p + 128), le64(p + 136), le64(p + 176)};
  }
  bool map_copy(uint16_t eb) {
    const std::vector<uint8_t> pg = first_page(eb);
    const uint8_t *p = pg.data() + chunk;
    return le32(p) == 0x47215a77u && le32(p + 4) == 0x77a54b6cu && le32(p + 8) == 7u && le32(p + 32) == ebs;
  }
  norwyn_ioctl_state_t state() {
    norwyn_ioctl_state_t st = {};
    EXPECT_EQ(rux_dev_ioctl(fd(), NORWYN_IOCTL_GET_STATE, &st), 0);
    return st;
  }
  uint64_t default_sectors() {
    norwyn_ioctl_capacity_t cap = {};
    EXPECT_EQ(rux_dev_ioctl(fd(), NORWYN_IOCTL_GET_CAPACITY, &cap), 0);
    EXPECT_EQ(cap.sector_size, 512u);
    EXPECT_GE(cap.max_format_bytes, cap.default_format_bytes);
    return cap.default_format_bytes / 512;
  }
  int format(norwyn_ioctl_format_t *f) { return rux_dev_ioctl(fd(), NORWYN_IOCTL_FORMAT, f); }
  // Waits until the format has given the pipeline back.
  bool wait_format_end(int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      norwyn_ioctl_state_t st = state();
      if (st.client_kind == 0 && st.client_state == 1) return true;  // none, DETACHED
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  uint32_t page = 0, ebs = 0, chunk = 0;

 private:
  uwyc_control_device *cd_ = nullptr;
};

norwyn_ioctl_format_t request(uint64_t sectors) {
  norwyn_ioctl_format_t f = {};
  f.capacity_sectors = sectors;
  f.eb_index_type = 1;
  f.cache_format = 1;
  f.sparse_format = 1;
  for (int i = 0; i < 16; i++) f.volume_id[i] = uint8_t(0xA0 + i);
  return f;
}

// A format to its end; the openers and map copies checked. Answers the
// erase count of every EB (0 for EBs without an opener).
std::vector<uint32_t> format_and_check(Card &card, rux_test::host_process &host, uint32_t format_number) {
  const size_t done_before = count(host.log(), "Halvoria format complete.");
  norwyn_ioctl_format_t f = request(card.default_sectors());
  EXPECT_EQ(card.format(&f), 0) << host.log();
  EXPECT_GE(f.format_number, 101u);
  EXPECT_TRUE(card.wait_format_end()) << host.log();
  EXPECT_EQ(count(host.log(), "Halvoria format complete."), done_before + 1) << host.log();
  EXPECT_TRUE(card.map_copy(0));
  EXPECT_TRUE(card.map_copy(1));
  // One EB holds the new log: its opener, then an EB note per usable EB
  // and the format stamp; every other EB is erased.
  std::vector<uint32_t> counts(card.ebs, 0);
  uint16_t log_eb = 0;
  for (uint16_t eb = 2; eb < card.ebs; eb++) {
    SCOPED_TRACE(eb);
    const Opener o = card.opener(eb);
    if (o.opcode == 0xFF) continue;
    EXPECT_EQ(o.opcode, 0x84);
    EXPECT_EQ(log_eb, 0) << "one log EB";
    log_eb = eb;
    EXPECT_EQ(o.ebo + 0x20000u, eb);
    EXPECT_EQ(o.format_number, format_number);
    EXPECT_EQ(o.sector_size, 512u);
    EXPECT_EQ(o.capacity, f.capacity_sectors);
    EXPECT_EQ(o.sequence, 1u);
  }
  EXPECT_NE(log_eb, 0);
  if (log_eb == 0) return counts;
  const uint32_t c = card.chunk, unit = 512 + 8;
  const uint32_t opener_area = (16584 + c - 1) / c * c + c;
  const std::vector<uint8_t> s = card.eb_bytes(log_eb, opener_area + unit * (card.ebs + 1));
  uint32_t notes = 0;
  bool stamp = false;
  for (uint32_t at = opener_area; at + unit <= s.size() && s[at] != 0xFF && !stamp; at += unit) {
    const uint8_t *p = s.data() + at;
    const uint64_t addr = uint64_t(p[1]) << 48 | uint64_t(p[2] | p[3] << 8) << 32 | le32(p + 4);
    if (p[0] == 0x88) {
      stamp = addr == 0;
      continue;
    }
    EXPECT_EQ(p[0], 0xA0);
    EXPECT_EQ(addr >> 16, 0xfffffffffc0000ull >> 16);
    const uint16_t eb = uint16_t(addr & 0xFFFF);
    if (eb < card.ebs) counts[eb] = le32(p + 8);
    notes++;
  }
  EXPECT_TRUE(stamp) << "the stream ends with the format stamp";
  EXPECT_GE(notes, card.ebs / 2);
  EXPECT_EQ(counts[log_eb], card.opener(log_eb).erase_count);
  return counts;
}

class FormatHost : public ::testing::Test {
 protected:
  void SetUp() override {
    rux_test::write_file(root_.path("/cards/0/profile"), kProfile);
    ASSERT_TRUE(start()) << host_.log();
  }
  bool start(const std::vector<std::string> &args = {}) {
    mark_ = host_.log().size();
    return host_.start(rux_test::host_binary(), root_.dir(), args) && host_.wait_ready();
  }
  // The log of the current run (the file keeps every run).
  std::string run_log() { return host_.log().substr(mark_); }
  size_t mark_ = 0;
  rux_test::temp_root root_{"format-host"};
  rux_test::host_process host_;
};

TEST_F(FormatHost, AFormattedCardStartsWithItsMapAndAttachEnabled) {
  EXPECT_EQ(count(run_log(), kDisabled), 1u) << host_.log();
  {
    Card card(host_);
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.state().minimal, 0u) << host_.log();
    const uint64_t sectors = card.default_sectors();
    ASSERT_GT(sectors, 0u);
    // Refused input answers before anything is erased.
    struct Bad {
      const char *what;
      norwyn_ioctl_format_t f;
    } bad[] = {
        {"capacity 0", request(0)},
        {"capacity above the largest", request(sectors * 2)},
        {"sector size 520", [&] { auto f = request(sectors); f.sector_size = 520; return f; }()},
        {"atomic writes without an index", [&] { auto f = request(sectors); f.eb_index_type = 0; f.atomic_writes = 1; return f; }()},
    };
    const std::vector<uint8_t> before = card.first_page(5);
    for (Bad &b : bad) EXPECT_EQ(card.format(&b.f), -EINVAL) << b.what;
    EXPECT_EQ(card.first_page(5), before);
    EXPECT_EQ(card.state().client_kind, 0u);
    EXPECT_EQ(card.state().progress, 0xFFFFFFFFu) << "no client, no progress";
    norwyn_ioctl_nv_flags_t flags = {};
    EXPECT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_NV_FLAGS, &flags), -1) << "no stored format on blank media";
    const std::vector<uint32_t> counts = format_and_check(card, host_, 1);
    for (uint16_t eb = 2; eb < card.ebs; eb++) EXPECT_EQ(counts[eb], 1u) << eb;
    EXPECT_EQ(card.state().progress, 0xFFFFFFFFu);
    EXPECT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_NV_FLAGS, &flags), 0) << "the stored format record";
  }
  ASSERT_EQ(host_.stop(), 0) << host_.log();
  ASSERT_TRUE(start()) << host_.log();
  EXPECT_EQ(count(run_log(), kDisabled), 0u) << host_.log();
  EXPECT_EQ(count(run_log(), "Disabling attach"), 0u) << host_.log();
  Card card(host_);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card.opener(2).opcode, 0x84);
}

TEST_F(FormatHost, APowerCutInAFormatDisablesAttachUntilTheNextFormatWhichKeepsTheCounts) {
  uint32_t ebs = 0;
  {
    Card card(host_);
    ASSERT_TRUE(card.ok());
    ebs = card.ebs;
    format_and_check(card, host_, 1);
  }
  ASSERT_EQ(host_.stop(), 0) << host_.log();
  // The model loses power in the middle of the next format.
  const std::string profile = root_.path("/cards/0/profile");
  const std::string text = rux_test::read_file(profile);
  rux_test::write_file(profile, text + "fault.90 = power_cut any 600 cut\n");
  // No automatic attach: the formatted card would own the pipeline (and
  // its media reads would count against the power cut).
  ASSERT_TRUE(start({"auto_attach=0"})) << host_.log();
  {
    Card card(host_);
    ASSERT_TRUE(card.ok());
    norwyn_ioctl_format_t f = request(card.default_sectors());
    ASSERT_EQ(card.format(&f), 0) << host_.log();
    // The format never finishes: its media requests never complete.
    EXPECT_FALSE(card.wait_format_end(3));
    // While it owns the pipeline: a second format, a channel restart and
    // a PROM reload (both clear the append point) are refused.
    const norwyn_ioctl_state_t st = card.state();
    EXPECT_EQ(st.client_kind, 2u);
    EXPECT_EQ(st.client_magic[0], 0xF0A3A73Au);
    EXPECT_EQ(st.client_number, f.format_number);
    EXPECT_LE(st.progress, 100u) << "the running format reports its progress";
    norwyn_ioctl_format_t again = request(f.capacity_sectors);
    EXPECT_EQ(card.format(&again), -EBUSY);
    uint32_t channel = 0;
    EXPECT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_CHANNEL_REINIT, &channel), -EBUSY);
    EXPECT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_RELOAD_MID, nullptr), -EBUSY);
  }
  host_.stop(SIGKILL, std::chrono::seconds(20));
  rux_test::write_file(profile, text);
  ASSERT_TRUE(start()) << host_.log();
  EXPECT_EQ(count(run_log(), kDisabled), 1u) << "a format cut short leaves no map\n" << host_.log();
  Card card(host_);
  ASSERT_TRUE(card.ok());
  // A log EB of the first or the cut format still holds the notes.
  uint32_t openers = 0;
  for (uint16_t eb = 2; eb < ebs; eb++) openers += card.opener(eb).opcode == 0x84;
  EXPECT_GE(openers, 1u);
  const std::vector<uint32_t> counts = format_and_check(card, host_, 3);
  for (uint16_t eb = 2; eb < ebs; eb++) EXPECT_GE(counts[eb], 2u) << "erase count recovered for EB " << eb;
}

// GET_FORMAT_INFO decoded from the control table: +0 u16 version, +2 u8
// fast-rescan level, +3 u8 persistent trim, +4 u32 2 cache format else 1,
// +8 volume id, +24 u32 sector size, +28 u32 0, +32 u64 capacity, +40 u8
// atomic writes, +41 seven zero bytes.
struct FormatInfo {
  int rc = 0;
  uint16_t version = 0;
  uint8_t fast_rescan = 0, ptrim = 0, atomic = 0;
  uint32_t kind = 0, sector_size = 0;
  uint64_t capacity = 0;
  std::vector<uint8_t> volume_id;
  bool zero_tail = false;
  std::vector<uint8_t> raw;
};

FormatInfo format_info(Card &card) {
  std::vector<uint8_t> raw(48, 0xEE);
  FormatInfo fi;
  fi.rc = rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_FORMAT_INFO, raw.data());
  const uint8_t *p = raw.data();
  fi.version = uint16_t(p[0] | p[1] << 8);
  fi.fast_rescan = p[2];
  fi.ptrim = p[3];
  fi.kind = le32(p + 4);
  fi.volume_id.assign(p + 8, p + 24);
  fi.sector_size = le32(p + 24);
  fi.capacity = le64(p + 32);
  fi.atomic = p[40];
  fi.zero_tail = le32(p + 28) == 0 && std::all_of(p + 41, p + 48, [](uint8_t b) { return b == 0; });
  fi.raw = raw;
  return fi;
}

std::string uuid_text(const uint8_t *id) {
  char t[37];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return t;
}

// The record follows each format (the second one changes the volume id,
// the flags and the capacity) and survives a restart: the NV data is
// scanned from the openers ("Init NV data" not printed), its origin time
// kept. qor-status prints the version and the volume id.
TEST_F(FormatHost, TheStoredFormatRecordFollowsTheLastFormatAndSurvivesARestart) {
  norwyn_ioctl_format_t second{};
  uint64_t origin = 0;
  {
    Card card(host_);
    ASSERT_TRUE(card.ok());
    // Blank media: nothing stored, the record cleared.
    FormatInfo none = format_info(card);
    EXPECT_EQ(none.rc, -1);
    EXPECT_EQ(none.raw, std::vector<uint8_t>(48, 0)) << "cleared first";
    format_and_check(card, host_, 1);
    FormatInfo first = format_info(card);
    ASSERT_EQ(first.rc, 0) << host_.log();
    EXPECT_EQ(first.version, 0x0500u);
    EXPECT_EQ(first.volume_id[0], 0xA0u);
    EXPECT_EQ(first.kind, 1u);
    EXPECT_EQ(first.fast_rescan, 1u);

    second = request(card.default_sectors() / 2);
    for (int i = 0; i < 16; i++) second.volume_id[i] = uint8_t(0x10 + i);
    second.persistent_trim = 1;
    second.atomic_writes = 1;
    second.cache_format = 2;
    ASSERT_EQ(card.format(&second), 0) << host_.log();
    ASSERT_TRUE(card.wait_format_end()) << host_.log();
    const FormatInfo fi = format_info(card);
    ASSERT_EQ(fi.rc, 0) << host_.log();
    EXPECT_EQ(fi.version, 0x0500u);
    EXPECT_EQ(fi.fast_rescan, 1u);
    EXPECT_EQ(fi.ptrim, 1u);
    EXPECT_EQ(fi.atomic, 1u);
    EXPECT_EQ(fi.kind, 2u) << "cache format";
    EXPECT_EQ(fi.volume_id, std::vector<uint8_t>(second.volume_id, second.volume_id + 16));
    EXPECT_EQ(fi.sector_size, 512u);
    EXPECT_EQ(fi.capacity, second.capacity_sectors);
    EXPECT_TRUE(fi.zero_tail);
    norwyn_ioctl_nv_flags_t flags = {};
    EXPECT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_NV_FLAGS, &flags), 0);
    norwyn_ioctl_timestamps_t ts = {};
    ASSERT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_TIMESTAMPS, &ts), 0);
    origin = ts.origin_time;
    EXPECT_NE(origin, 0u);
  }
  ASSERT_EQ(host_.stop(), 0) << host_.log();
  ASSERT_TRUE(start({"auto_attach=0"})) << host_.log();
  EXPECT_EQ(count(run_log(), "Init NV data"), 0u) << "the NV data comes from the media\n" << run_log();
  Card card(host_);
  ASSERT_TRUE(card.ok());
  const FormatInfo fi = format_info(card);
  ASSERT_EQ(fi.rc, 0) << host_.log();
  EXPECT_EQ(fi.volume_id, std::vector<uint8_t>(second.volume_id, second.volume_id + 16));
  EXPECT_EQ(fi.capacity, second.capacity_sectors);
  EXPECT_EQ(fi.kind, 2u);
  EXPECT_EQ(fi.ptrim, 1u);
  EXPECT_EQ(fi.atomic, 1u);
  norwyn_ioctl_timestamps_t ts = {};
  ASSERT_EQ(rux_dev_ioctl(card.fd(), NORWYN_IOCTL_GET_TIMESTAMPS, &ts), 0);
  EXPECT_EQ(ts.origin_time, origin) << "the usage history kept its origin";
  // The tool reads the same record.
  const rux_test::tool_result version = rux_test::run_tool(QOR_STATUS_BINARY, "-F hvl.format_version /dev/wyc0");
  EXPECT_EQ(version.code, 0) << version.out << version.err;
  EXPECT_NE(version.out.find("500"), std::string::npos) << version.out;
  const rux_test::tool_result uuid = rux_test::run_tool(QOR_STATUS_BINARY, "-F hvl.format_uuid /dev/wyc0");
  EXPECT_EQ(uuid.code, 0) << uuid.out << uuid.err;
  EXPECT_NE(uuid.out.find(uuid_text(second.volume_id)), std::string::npos) << uuid.out;
}

// A card of 8 pads a bank, whose first page cannot hold the LEB map's copy
// page: the format is refused before anything is erased, and the card
// stays as it was.
TEST(FormatHostSmallCard, AFirstPageTooSmallForTheMapIsRefusedUpFront) {
  rux_test::temp_root root{"format-small"};
  rux_test::write_file(root.path("/cards/0/profile"), "geometry.pads_per_bank = 8\n");
  rux_test::host_process host;
  ASSERT_TRUE(host.start(rux_test::host_binary(), root.dir(), {}) && host.wait_ready()) << host.log();
  Card card(host);
  ASSERT_TRUE(card.ok());
  const std::vector<uint8_t> before = card.first_page(3);
  norwyn_ioctl_format_t f = request(card.default_sectors());
  EXPECT_EQ(card.format(&f), -EAGAIN) << host.log();
  EXPECT_EQ(count(host.log(), "the LEB map does not fit page 0"), 1u) << host.log();
  EXPECT_EQ(card.first_page(3), before);
  EXPECT_EQ(card.first_page(0), std::vector<uint8_t>(card.page, 0xFF));
  EXPECT_EQ(card.state().client_kind, 0u);
}

}  // namespace
