// The LEB map, media event log and EB geometry of a running model card,
// through the control device of the module host:
// - blank media: the card runs attach-disabled with a map in memory and no
//   copies; the map codes answer from it;
// - on the running card the map's records, seeds, copies, hold and the
//   event log answer from memory: an injected event retires its pad and
//   shows in the export; the default card's 13,440-byte page 0 cannot hold
//   a map copy (its event-log image alone is 32 KiB), so its persist keeps
//   the map in memory;
// - on a card of 24 pads per bank the map is created by persisting it,
//   loads back after a host restart
//   (copies, records, randomizer seeds), and an injected event shows in the
//   event log's export before and after the restart; an event added while
//   the map is held reaches the media only when the hold is released;
// - GET_EB_PAGES, GET_EB_INFO, GET_PAGE_INFO and TRANSLATE_ADDRESS against
//   sizes computed here from the channel geometry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"
#include "temp_root.h"

#include <filesystem>

namespace {

constexpr uint16_t kEventEb = 50;

// One host run over a card directory that outlives it.
class Card {
 public:
  explicit Card(const std::string &root) {
    host_.start(rux_test::host_binary(), root, {});
    ok_ = host_.wait_ready();
    if (!ok_) return;
    int reason = 0;
    cd_ = uwyc_open_control_device("/dev/wyc0", &reason);
    ok_ = cd_ != nullptr;
  }
  ~Card() { Stop(); }
  bool ok() const { return ok_; }
  int fd() const { return cd_->fd; }
  long Ioctl(unsigned long code, void *arg) { return rux_dev_ioctl(fd(), code, arg); }
  std::string Log() const { return host_.log(); }
  // Stops the host: 0 and a log without unmodelled register reads.
  void Stop() {
    if (cd_) uwyc_close_control_device_errno(cd_);
    cd_ = nullptr;
    if (host_.running()) {
      EXPECT_EQ(host_.stop(), 0) << host_.log();
      EXPECT_NE(host_.log().find("card 0: 0 unmodelled register reads\n"), std::string::npos) << host_.log();
    }
  }

  norwyn_ioctl_lebmap_copy_t Copy(uint16_t index) {
    norwyn_ioctl_lebmap_copy_t c = {};
    c.index = index;
    EXPECT_EQ(Ioctl(NORWYN_IOCTL_GET_LEBMAP_COPY, &c), 0);
    return c;
  }
  uint32_t HasMap() {
    norwyn_ioctl_channel_query_t q = {};
    EXPECT_EQ(Ioctl(NORWYN_IOCTL_CHANNEL_HAS_EBMAP, &q), 0);
    return q.answer;
  }
  norwyn_ioctl_leb_info_t LebInfo(uint32_t leb) {
    norwyn_ioctl_leb_info_t r = {};
    r.leb = leb;
    EXPECT_EQ(Ioctl(NORWYN_IOCTL_GET_LEB_INFO, &r), 0);
    return r;
  }
  uint16_t Seed(uint16_t eb) {
    norwyn_ioctl_eb_randomizer_t r = {};
    r.eb = eb;
    EXPECT_EQ(Ioctl(NORWYN_IOCTL_GET_EB_RANDOMIZER, &r), 0);
    return r.value;
  }
  // The entity bytes of the event log's export (after its header).
  std::vector<uint8_t> Entities() {
    std::vector<uint8_t> buf(8, 0);
    uint32_t size = 8;
    std::memcpy(buf.data(), &size, 4);
    long rc = Ioctl(NORWYN_IOCTL_QUERY_MEL, buf.data());
    EXPECT_EQ(rc, -ENOSPC) << "an 8-byte buffer is too small";
    std::memcpy(&size, buf.data(), 4);
    EXPECT_GT(size, 165u);
    buf.assign(size, 0);
    std::memcpy(buf.data(), &size, 4);
    EXPECT_EQ(Ioctl(NORWYN_IOCTL_QUERY_MEL, buf.data()), 0);
    uint32_t total = 0;
    std::memcpy(&total, buf.data(), 4);
    EXPECT_GE(total, 165u);
    EXPECT_LE(total, size);
    if (total < 165 || total > size) return {};
    return std::vector<uint8_t>(buf.begin() + 165, buf.begin() + total);
  }
  // An ECC event of `count` errors on one chip of an EB.
  long EccEvent(uint16_t eb, uint32_t chip, uint8_t count) {
    norwyn_ioctl_mel_event_t ev = {};
    ev.eb = eb;
    ev.type = 1;
    ev.data[chip] = count;
    ev.context[0] = ~uint64_t(0);
    return Ioctl(NORWYN_IOCTL_MEL_ADD_EVENT, &ev);
  }

 private:
  rux_test::host_process host_;
  uwyc_control_device *cd_ = nullptr;
  bool ok_ = false;
};

// Makes the card directory of a card with `pads` pads per bank: the host
// writes its default profile on a first run, which is changed and the
// array of the old shape dropped.
void WidePads(const std::string &root, uint32_t pads) {
  {
    Card first(root);
    ASSERT_TRUE(first.ok()) << first.Log();
  }
  const std::string dir = root + "/cards/0";
  std::string profile = rux_test::read_file(dir + "/profile");
  const std::string key = "geometry.pads_per_bank = ";
  const size_t at = profile.find(key);
  ASSERT_NE(at, std::string::npos) << profile;
  profile.replace(at, profile.find('\n', at) - at, key + std::to_string(pads));
  rux_test::write_file(dir + "/profile", profile);
  std::filesystem::remove(dir + "/nand.bin");
  std::filesystem::remove(dir + "/nand.state");
}

size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

uint32_t Word(const uint8_t *p, uint32_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// Bank 0's plane-0 good-pad mask: record word 1, the first word of the
// answer's record bytes 4 on.
uint32_t Bank0Mask(const norwyn_ioctl_leb_info_t &r) { return Word(r.map_bytes4, 0); }

TEST(CardServicesHost, MapAndEventLogAnswerFromTheRunningCard) {
  rux_test::temp_root root{"card-map"};
  // A card of 8 pads a bank, whose page 0 cannot hold a map copy.
  ASSERT_NO_FATAL_FAILURE(WidePads(root.dir(), 8));
  Card c(root.dir());
  ASSERT_TRUE(c.ok()) << c.Log();
  // Blank media: no copy found, attach disabled, and the map in memory
  // (absent only when the media probe refuses the media).
  EXPECT_NE(c.Log().find("Unable to read LEB map.  Disabling attach."), std::string::npos) << c.Log();
  EXPECT_EQ(c.HasMap(), 1u);
  EXPECT_EQ(c.Copy(0).eb, 0xFFFFu);
  EXPECT_EQ(c.Copy(1).eb, 0xFFFFu);
  norwyn_ioctl_channel_geometry_t geo = {};
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
  const uint32_t all = Bank0Mask(c.LebInfo(kEventEb));
  EXPECT_EQ(all, (1u << geo.geom.total_pads) - 1) << "a fresh map: every pad good";
  EXPECT_EQ(c.LebInfo(kEventEb).map_state, 0u);
  norwyn_ioctl_leb_state_t st = {};
  st.count = geo.geom.eb_count + 10;
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_LEB_STATE, &st), 0);
  EXPECT_EQ(st.usable, geo.geom.eb_count);

  // Randomizer: the seed of a fresh record is 0; a mode change keeps it;
  // EBs past the count are refused.
  EXPECT_EQ(c.Seed(kEventEb), 0u);
  norwyn_ioctl_eb_randomizer_t rnd = {};
  rnd.eb = kEventEb;
  rnd.value = 1;
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_SET_EB_RANDOMIZER, &rnd), 0);
  EXPECT_EQ(c.Seed(kEventEb), 0u);
  rnd.eb = uint16_t(geo.geom.eb_count);
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_SET_EB_RANDOMIZER, &rnd), -EINVAL);
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_GET_EB_RANDOMIZER, &rnd), -EINVAL);

  // Persisting places the copies; page 0 is too small for them here, so
  // the map stays in memory and says so.
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_PERSIST, nullptr), 0);
  EXPECT_NE(c.Log().find("cannot hold the LEB map"), std::string::npos) << c.Log();
  const norwyn_ioctl_lebmap_copy_t p = c.Copy(0), s = c.Copy(1);
  EXPECT_LT(p.eb, 100u);
  EXPECT_LT(s.eb, 100u);
  EXPECT_NE(p.eb, s.eb);

  // An ECC event on chip 2 (bank 0, pad 2) retires the pad and is logged;
  // a held map takes more events.
  const std::vector<uint8_t> before = c.Entities();
  ASSERT_EQ(c.EccEvent(kEventEb, 2, 40), 0) << c.Log();
  EXPECT_EQ(Bank0Mask(c.LebInfo(kEventEb)), all & ~0x4u);
  const std::vector<uint8_t> after = c.Entities();
  EXPECT_GT(after.size(), before.size());
  uint32_t hold = 1;
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_HOLD, &hold), 0);
  ASSERT_EQ(c.EccEvent(kEventEb, 3, 40), 0);
  EXPECT_EQ(Bank0Mask(c.LebInfo(kEventEb)), all & ~0xCu);
  EXPECT_GT(c.Entities().size(), after.size());
  hold = 0;
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_HOLD, &hold), 0);
  // An EB past the count is refused with the event log's message.
  EXPECT_EQ(c.EccEvent(uint16_t(geo.geom.eb_count), 2, 40), -EINVAL);

  // The reset gives back an all-good map with an empty log; clearing
  // forgets the copies.
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_MEL_CLEAR, nullptr), 0);
  EXPECT_EQ(Bank0Mask(c.LebInfo(kEventEb)), all);
  EXPECT_EQ(c.Entities(), before);
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_CLEAR, nullptr), 0);
  EXPECT_EQ(c.Copy(0).eb, 0xFFFFu);
  EXPECT_EQ(c.HasMap(), 1u);
  c.Stop();
}

// ECC events the export holds for `eb`, and the chip indices they name.
std::vector<uint32_t> EccEventChips(const std::vector<uint8_t> &entities, uint16_t eb, uint32_t *events) {
  std::vector<uint32_t> chips;
  *events = 0;
  for (size_t at = 0; at + 4 <= entities.size();) {
    uint16_t type, size;
    std::memcpy(&type, &entities[at], 2);
    std::memcpy(&size, &entities[at + 2], 2);
    if (size < 4 || at + size > entities.size()) break;
    uint16_t on = 0;
    if (size >= 6) std::memcpy(&on, &entities[at + 4], 2);
    if (type == 1 && on == eb && size >= 10) {
      ++*events;
      uint32_t n;
      std::memcpy(&n, &entities[at + 6], 4);
      for (uint32_t i = 0; i < n && at + 10 + 8 * i + 2 <= entities.size(); i++) {
        uint16_t chip;
        std::memcpy(&chip, &entities[at + 10 + 8 * i], 2);
        chips.push_back(chip);
      }
    }
    at += size;
  }
  return chips;
}

// A raw read of one page through the low-level user request.
long RawRead(Card &c, uint16_t eb, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> mem(NORWYN_LL_DATA_OFFSET + length, 0);
  auto *r = reinterpret_cast<norwyn_user_ll_request *>(mem.data());
  r->type = 2;
  r->order_class = 3;
  r->data_kind = 1;
  r->parameter = 0xFFFFFFFFu;
  r->media_eb = eb;
  r->media_offset = offset;
  r->length = length;
  return c.Ioctl(NORWYN_IOCTL_LL_REQUEST, mem.data());
}

// Bit errors the card cannot correct in one die of page 0 of a data EB
// (written first): a tool's raw read of it is retried and recovered by
// rebuilding the die from the parity, the completion reports the EB, and
// the event log does not change, since the EB is none of the map's.
TEST(CardServicesHost, ToolReadErrorsOnADataEbAreNotRecorded) {
  rux_test::temp_root root{"card-map-errors"};
  uint32_t pads = 0, page = 0;
  std::vector<uint8_t> persisted;
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    norwyn_ioctl_channel_geometry_t geo = {};
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
    pads = geo.geom.total_pads;
    page = geo.geom.page_max_bytes;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_PERSIST, nullptr), 0) << c.Log();
    ASSERT_NE(c.Copy(0).eb, kEventEb);
    ASSERT_NE(c.Copy(1).eb, kEventEb);
    persisted = c.Entities();
    c.Stop();
  }
  // CHIP = bank x pads + pad (bank 0, pad 3); PAGE = block x 64 + row.
  const uint32_t chip = 3;
  (void)pads;
  const std::string profile = root.path("/cards/0/profile");
  rux_test::write_file(profile, rux_test::read_file(profile) + "fault.1 = nand_read " + std::to_string(chip) + ":" +
                                    std::to_string(uint32_t(kEventEb) * 64) + " 1+ corrupt 100\n");
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    EXPECT_EQ(Occurrences(c.Log(), "Unable to read LEB map"), 1u) << "only the first start, on blank media";
    EXPECT_EQ(c.Entities(), persisted);
    EXPECT_EQ(RawRead(c, kEventEb, 0, page), 0) << c.Log();
    EXPECT_EQ(c.Log().find("read failed"), std::string::npos) << c.Log();
    uint32_t events = 0;
    EccEventChips(c.Entities(), kEventEb, &events);
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(c.Entities(), persisted);
    c.Stop();
  }
}

// The default card: its page 0 holds the EB header chunk and a map copy.
TEST(CardServicesHost, MapIsCreatedPersistedAndLoadsBackWithItsEvents) {
  rux_test::temp_root root{"card-services"};
  std::vector<uint8_t> entities;
  norwyn_ioctl_lebmap_copy_t primary{}, shadow{};
  uint32_t mask_after = 0;
  uint16_t seed0 = 0;
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    // Blank media: no copy found, attach disabled, and the map in memory
    // (absent only when the media probe refuses the media).
    EXPECT_NE(c.Log().find("Unable to read LEB map.  Disabling attach."), std::string::npos) << c.Log();
    EXPECT_EQ(c.HasMap(), 1u);
    EXPECT_EQ(c.Copy(0).eb, 0xFFFFu);
    EXPECT_EQ(c.Copy(1).eb, 0xFFFFu);
    norwyn_ioctl_lebmap_copy_t bad = {};
    bad.index = 2;
    EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_GET_LEBMAP_COPY, &bad), -EINVAL);
    const uint32_t all = Bank0Mask(c.LebInfo(kEventEb));
    EXPECT_NE(all, 0u);
    EXPECT_EQ(c.LebInfo(kEventEb).map_state, 0u);

    // Persisting creates both copies on two EBs of their own.
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_PERSIST, nullptr), 0) << c.Log();
    primary = c.Copy(0);
    shadow = c.Copy(1);
    EXPECT_LT(primary.eb, 100u);
    EXPECT_LT(shadow.eb, 100u);
    EXPECT_NE(primary.eb, shadow.eb);
    EXPECT_GE(primary.page, 1u) << "page 0 holds the copy, the stream follows";
    EXPECT_EQ(c.LebInfo(primary.eb).map_state, 1u);
    seed0 = c.Seed(primary.eb);
    EXPECT_NE(seed0, 0u) << "a written copy's header chunk carries a drawn seed";

    // An ECC event on chip 2 (bank 0, pad 2) retires the pad.
    ASSERT_EQ(c.EccEvent(kEventEb, 2, 40), 0) << c.Log();
    mask_after = Bank0Mask(c.LebInfo(kEventEb));
    EXPECT_EQ(mask_after, all & ~0x4u);
    entities = c.Entities();
    EXPECT_FALSE(entities.empty());
    EXPECT_GT(c.Copy(0).page, primary.page) << "the event was appended to the primary's stream";

    // Held: an event stays in memory only.
    ASSERT_EQ([&] {
      uint32_t hold = 1;
      return c.Ioctl(NORWYN_IOCTL_LEBMAP_HOLD, &hold);
    }(), 0);
    ASSERT_EQ(c.EccEvent(kEventEb, 3, 40), 0);
    EXPECT_GT(c.Entities().size(), entities.size());
    c.Stop();
  }
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    // The host log runs on across restarts: only the first start, on blank
    // media, found no map.
    EXPECT_EQ(Occurrences(c.Log(), "Unable to read LEB map"), 1u) << c.Log();
    EXPECT_EQ(c.HasMap(), 1u);
    EXPECT_EQ(c.Copy(0).eb, primary.eb);
    EXPECT_EQ(c.Copy(1).eb, shadow.eb);
    EXPECT_EQ(c.Seed(primary.eb), seed0);
    // The replay retired the pad again; the held event never reached the media.
    EXPECT_EQ(Bank0Mask(c.LebInfo(kEventEb)), mask_after);
    EXPECT_EQ(c.Entities(), entities);

    // Held again, then released: the release persists.
    uint32_t hold = 1;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_HOLD, &hold), 0);
    ASSERT_EQ(c.EccEvent(kEventEb, 3, 40), 0);
    hold = 0;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_HOLD, &hold), 0);
    entities = c.Entities();
    mask_after = Bank0Mask(c.LebInfo(kEventEb));
    c.Stop();
  }
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    EXPECT_EQ(c.Entities(), entities);
    EXPECT_EQ(Bank0Mask(c.LebInfo(kEventEb)), mask_after);
    EXPECT_EQ(mask_after & 0xCu, 0u) << "pads 2 and 3 of bank 0 are retired";
    c.Stop();
  }
}

// Bit errors the card cannot correct in one die of the primary copy's
// first stream page (bank 1, row 0 of its EB): the load's read of that
// page is retried and recovered by rebuilding the die, the event log
// records the die and retires its pad on the map EB, and the copy is
// rewritten on that EB's remaining pads. The load succeeds with both
// copies where they were, and so does the next start, on which the copy's
// smaller pages read back without a new event.
TEST(CardServicesHost, DieRebuiltOnAMapEbAtLoadIsRecordedAndTheCopyRewritten) {
  rux_test::temp_root root{"card-map-rebuilt"};
  uint32_t pads = 0, banks = 0;
  norwyn_ioctl_lebmap_copy_t primary{}, shadow{};
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    norwyn_ioctl_channel_geometry_t geo = {};
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
    pads = geo.geom.total_pads;
    banks = geo.geom.banks;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_LEBMAP_PERSIST, nullptr), 0) << c.Log();
    ASSERT_EQ(c.EccEvent(kEventEb, 2, 40), 0) << c.Log();
    primary = c.Copy(0);
    shadow = c.Copy(1);
    ASSERT_GE(primary.page, 2u) << "the stream holds a page";
    c.Stop();
  }
  ASSERT_GE(banks, 2u) << "page 1 is bank 1's first row";
  const uint32_t pad = 3, chip = 1 * pads + pad;
  const std::string profile = root.path("/cards/0/profile");
  rux_test::write_file(profile, rux_test::read_file(profile) + "fault.1 = nand_read " + std::to_string(chip) + ":" +
                                    std::to_string(uint32_t(primary.eb) * 64) + " 1+ corrupt 100\n");
  std::vector<uint8_t> entities;
  uint32_t bank1 = 0;
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    EXPECT_EQ(Occurrences(c.Log(), "Unable to read LEB map"), 1u) << c.Log();
    EXPECT_EQ(c.Copy(0).eb, primary.eb) << c.Log();
    EXPECT_EQ(c.Copy(1).eb, shadow.eb);
    entities = c.Entities();
    uint32_t events = 0;
    const std::vector<uint32_t> chips = EccEventChips(entities, primary.eb, &events);
    EXPECT_EQ(events, 1u) << c.Log();
    EXPECT_EQ(chips, std::vector<uint32_t>{chip});
    bank1 = Word(c.LebInfo(primary.eb).map_bytes4, 2);
    EXPECT_EQ(bank1 & (1u << pad), 0u) << "the rebuilt die's pad left the map EB";
    EXPECT_NE(bank1, 0u);
    EXPECT_EQ(c.LebInfo(primary.eb).map_state, 1u);
    c.Stop();
  }
  {
    Card c(root.dir());
    ASSERT_TRUE(c.ok()) << c.Log();
    EXPECT_EQ(Occurrences(c.Log(), "Unable to read LEB map"), 1u) << c.Log();
    EXPECT_EQ(c.Copy(0).eb, primary.eb);
    EXPECT_EQ(c.Copy(1).eb, shadow.eb);
    EXPECT_EQ(c.Entities(), entities) << c.Log();
    EXPECT_EQ(Word(c.LebInfo(primary.eb).map_bytes4, 2), bank1);
    c.Stop();
  }
}

// floor(v / u) x u stepped down by u to a multiple of w (0 when not above u).
uint32_t AlignDown(uint32_t v, uint32_t u, uint32_t w) {
  if (v <= u) return 0;
  uint32_t x = v / u * u;
  while (x > u && x % w) x -= u;
  return x % w ? 0 : x;
}

TEST(CardServicesHost, EbSizesAndAddressesFollowTheGeometry) {
  rux_test::temp_root root{"card-eb"};
  Card c(root.dir());
  ASSERT_TRUE(c.ok()) << c.Log();
  norwyn_ioctl_channel_geometry_t geo = {};
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, &geo), 0);
  const norwyn_ioctl_geometry_block_t &g = geo.geom;
  ASSERT_EQ(g.planes, 1u) << "the sizes below are those of a one-plane card";
  ASSERT_GT(g.banks, 0u);
  ASSERT_GT(g.ecc_chunk_raw, g.ecc_chunk_size);
  // Every pad good: a bank's page holds its data pads' bytes in whole ECC
  // chunks, of which the data bytes are packet space.
  const uint32_t raw_bank = AlignDown(g.data_pads * g.phys_page_size, g.ecc_chunk_raw, 8);
  const uint32_t bank_packets = raw_bank / g.ecc_chunk_raw * g.ecc_chunk_size;
  const uint32_t rows = g.block_pages / g.banks;
  const uint32_t row_packets = g.banks * bank_packets;
  ASSERT_GT(bank_packets, 0u);

  const uint16_t eb = 60;
  norwyn_ioctl_eb_pages_t pages = {};
  pages.eb = eb;
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_EB_PAGES, &pages), 0);
  EXPECT_EQ(pages.usable_pages, g.block_pages);
  EXPECT_EQ(pages.packets, rows * row_packets);
  EXPECT_EQ(pages.raw_packets, rows * g.banks * raw_bank);
  norwyn_ioctl_eb_pages_t past = {};
  past.eb = uint16_t(g.eb_count);
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_GET_EB_PAGES, &past), -EINVAL);

  for (uint16_t page : {uint16_t(0), uint16_t(1), uint16_t(g.banks), uint16_t(g.block_pages - 1)}) {
    SCOPED_TRACE(page);
    norwyn_ioctl_eb_info_t info = {};
    info.eb = eb;
    info.page = page;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_EB_INFO, &info), 0);
    EXPECT_EQ(info.packets, bank_packets);
    EXPECT_EQ(info.packet_offset, uint32_t(page) * bank_packets);
  }

  // Positions to addresses and back: a table of offsets across banks and rows.
  const uint32_t D = g.ecc_chunk_size, W = g.ecc_chunk_raw;
  for (uint32_t pos : {0u, 1u, bank_packets - 1, bank_packets, row_packets + 3 * D + 5,
                       rows * row_packets - 1}) {
    SCOPED_TRACE(pos);
    const uint32_t page = pos / row_packets * g.banks + pos % row_packets / bank_packets;
    const uint32_t off = pos % row_packets % bank_packets;
    const uint64_t logical = uint64_t(eb) | uint64_t(page) << 16 | uint64_t(off) << 32;
    const uint64_t phys_off = off + uint64_t(W - D) * (off / D);
    const uint64_t phys = uint64_t(eb) | uint64_t(page) << 16 | phys_off << 32;
    const uint64_t packet = uint64_t(pos) | uint64_t(eb) << 32;

    // Each form of the address converted into the other two.
    const struct {
      uint32_t flags;
      uint64_t norwyn_ioctl_addr_xlate_t::*source;
      uint64_t value;
    } forms[] = {
        {NORWYN_XLATE_SRC_PACKET | NORWYN_XLATE_WANT_LOGICAL | NORWYN_XLATE_WANT_PHYSICAL,
         &norwyn_ioctl_addr_xlate_t::packet_position, packet},
        {NORWYN_XLATE_SRC_LOGICAL | NORWYN_XLATE_WANT_PACKET | NORWYN_XLATE_WANT_PHYSICAL,
         &norwyn_ioctl_addr_xlate_t::logical_address, logical},
        {NORWYN_XLATE_SRC_PHYSICAL | NORWYN_XLATE_WANT_PACKET | NORWYN_XLATE_WANT_LOGICAL,
         &norwyn_ioctl_addr_xlate_t::physical_address, phys},
    };
    for (const auto &f : forms) {
      norwyn_ioctl_addr_xlate_t x = {};
      x.flags = f.flags;
      x.*f.source = f.value;
      ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_TRANSLATE_ADDRESS, &x), 0) << std::hex << f.flags;
      EXPECT_EQ(x.packet_position, packet) << std::hex << f.flags;
      EXPECT_EQ(x.logical_address, logical) << std::hex << f.flags;
      EXPECT_EQ(x.physical_address, phys) << std::hex << f.flags;
    }

    // The die of the byte: chips of a bank in turn, raw bytes.
    norwyn_ioctl_page_info_t pi = {};
    pi.eb = eb;
    pi.packet_index = pos;
    ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_PAGE_INFO, &pi), 0);
    const uint32_t bank = page % g.banks;
    EXPECT_EQ(pi.die, bank * g.total_pads + uint32_t(phys_off % g.total_pads));
    EXPECT_EQ(pi.page_group, uint32_t((phys_off % g.data_pads + phys_off) / g.data_pads));
  }
  norwyn_ioctl_addr_xlate_t unknown = {};
  unknown.flags = 4 | NORWYN_XLATE_WANT_LOGICAL;
  EXPECT_EQ(c.Ioctl(NORWYN_IOCTL_TRANSLATE_ADDRESS, &unknown), -EINVAL);
  norwyn_ioctl_page_info_t out = {};
  out.eb = eb;
  out.packet_index = rows * row_packets;
  ASSERT_EQ(c.Ioctl(NORWYN_IOCTL_GET_PAGE_INFO, &out), 0);
  EXPECT_EQ(out.die, 0xFFFFFFFFu);
  EXPECT_EQ(out.page_group, 0xFFFFFFFFu);
  c.Stop();
}

}  // namespace
