// The SMP boot loader and queries over the board I2C master, against the
// model's SMP node: images landing byte-equal, image and protocol refusals,
// retries, the boot-loader switch and the version and status queries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cardsim/board/smp_node.h"
#include "lib/rux/handles/update/smp_boot.h"
#include "model_port.h"

namespace {

using cardsim::SmpNode;

void no_delay(uint32_t) {}

struct slept {
  uint64_t ms = 0;
  static void record(uint32_t ms, void *ctx) { static_cast<slept *>(ctx)->ms += ms; }
};

std::vector<uint8_t> image(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13 + (i >> 7));
  return v;
}

struct smp_rig {
  explicit smp_rig(std::vector<std::pair<std::string, std::string>> keys = {{"smp.node", "1"}})
      : card(make_model_card(keys)), port(*card), bus(port, no_delay) {
    auto *c = card->find_component<cardsim::SmpComponent>();
    smp = c ? c->node(0x88) : nullptr;
    base = c ? c->node(0x8C) : nullptr;
  }
  int load(const std::vector<uint8_t> &img, int32_t *status, uint8_t app = 0x88,
           const rux_progress_t *progress = nullptr) {
    rux::smp_options o;
    o.sleep_ms = slept::record;
    o.sleep_context = &sleep;
    // The image in a buffer of exactly its size: a read past it is a
    // sanitizer report.
    std::vector<uint8_t> exact(img);
    return rux::smp_bootload(bus, exact.data(), exact.size(), progress, status, app, uint8_t(app + 2), o);
  }
  std::unique_ptr<cardsim::Card> card;
  model_port port;
  rux::i2c_master bus;
  SmpNode *smp = nullptr, *base = nullptr;
  slept sleep;
};

struct load_case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> keys;
  size_t length;
  std::function<void(SmpNode &)> arrange;
  int32_t status;
  bool lands;           // the image is in the flash, its last page padded with 0xFF
  uint32_t switches;    // 0xF0 writes seen by the application
  uint32_t pages;       // page numbers the boot loader received
  uint32_t leaves;      // 0x19: the application runs again afterwards
};

const std::vector<load_case> kLoads = {
    {"whole pages", {{"smp.node", "1"}}, 4 * 128, nullptr, rux::kSmpOk, true, 1, 4, 1},
    {"last page partial", {{"smp.node", "1"}}, 300, nullptr, rux::kSmpOk, true, 1, 3, 1},
    {"one byte", {{"smp.node", "1"}, {"smp.page_size", "512"}}, 1, nullptr, rux::kSmpOk, true, 1, 1, 1},
    {"empty image", {{"smp.node", "1"}}, 0, nullptr, rux::kSmpOk, true, 1, 0, 1},
    {"already in the boot loader", {{"smp.node", "1"}, {"smp.in_boot", "1"}}, 256, nullptr, rux::kSmpOk, true, 0, 2, 1},
    {"page size 512", {{"smp.node", "1"}, {"smp.page_size", "512"}}, 1500, nullptr, rux::kSmpOk, true, 1, 3, 1},
    {"page size 0", {{"smp.node", "1"}, {"smp.page_size", "0"}}, 256, nullptr, rux::kSmpFailed, false, 1, 0, 1},
    {"page size 513", {{"smp.node", "1"}, {"smp.page_size", "513"}}, 256, nullptr, rux::kSmpFailed, false, 1, 0, 1},
    {"no SMP on the bus", {{"i2c.sensor_mcu", "0"}}, 256, nullptr, rux::kSmpNoDevice, false, 0, 0, 0},
    {"application never switches", {{"smp.node", "1"}}, 256, [](SmpNode &n) { n.ignore_boot_switch(true); },
     rux::kSmpNoDevice, false, 0, 0, 0},
    {"page number refused: not retried", {{"smp.node", "1"}}, 256, [](SmpNode &n) { n.fail_page_numbers(1); },
     rux::kSmpFailed, false, 1, 0, 1},
    {"page data refused six times", {{"smp.node", "1"}}, 256, [](SmpNode &n) { n.fail_page_data(6); }, rux::kSmpOk,
     true, 1, 2 + 6, 1},
    {"page data refused seven times", {{"smp.node", "1"}}, 256, [](SmpNode &n) { n.fail_page_data(7); },
     rux::kSmpFailed, false, 1, 7, 1},
    {"program refused once", {{"smp.node", "1"}}, 256, [](SmpNode &n) { n.refuse_programs(1); }, rux::kSmpOk, true,
     1, 2 + 1, 1},
    {"image past the flash's end", {{"smp.node", "1"}, {"smp.flash_bytes", "256"}}, 300, nullptr, rux::kSmpFailed,
     false, 1, 3 + 6, 1},
};

TEST(SmpBoot, ImagesLoadedIntoTheModel) {
  for (const load_case &c : kLoads) {
    SCOPED_TRACE(c.name);
    smp_rig r(c.keys);
    std::vector<uint8_t> img = image(c.length, uint8_t(c.length));
    SmpNode *n = r.smp;
    if (n) {
      n->fill_flash(0x00);  // so that the 0xFF tail of the last page shows
      n->set_version_after_load(0x020304);
      if (c.arrange) c.arrange(*n);
    }
    int32_t status = -1;
    int rc = r.load(img, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rc, c.status == rux::kSmpOk ? 0 : -1);
    if (!n) continue;
    EXPECT_EQ(n->boot_switches, c.switches);
    EXPECT_EQ(n->page_numbers, c.pages);
    EXPECT_EQ(n->leaves, c.leaves);
    if (c.leaves) { EXPECT_FALSE(n->in_boot()); }
    EXPECT_EQ(n->version(), c.lands ? 0x020304u : 0x010203u);
    if (c.lands) {
      uint32_t p = n->page_size();
      size_t padded = (c.length + p - 1) / p * p;
      std::vector<uint8_t> want(img);
      want.resize(padded, 0xFF);
      std::vector<uint8_t> got(n->flash().begin(), n->flash().begin() + long(padded));
      EXPECT_EQ(got, want);
      // Nothing past the last page was touched.
      EXPECT_EQ(n->flash()[padded], 0x00);
    }
    if (c.status == rux::kSmpFailed && c.pages == 0) { EXPECT_EQ(n->programs, 0u); }
  }
}

TEST(SmpBoot, WaitsEndAsSoonAsTheSmpAnswers) {
  // The model switches at once and reads ready at the first poll but after
  // programming, where it is busy for two polls: no wait for the switch or
  // before the closing commands, ready waits of 5 ms, program settle 5 ms.
  smp_rig r;
  int32_t status;
  ASSERT_EQ(r.load(image(2 * 128, 1), &status), 0);
  uint64_t begin = 5 + 5;                       // two ready waits after 0x15
  uint64_t page = 5 + (5 + 5 + 5 + 5);          // data ready; settle, ready wait with two busy polls
  uint64_t end = 5;                             // the ready wait after 0x16
  EXPECT_EQ(r.sleep.ms, begin + 2 * page + end);
  EXPECT_EQ(r.smp->leaves, 1u);

  // A switch that never happens is watched for 1.6 s plus 500 polls.
  smp_rig never;
  never.smp->ignore_boot_switch(true);
  ASSERT_EQ(never.load(image(128, 1), &status), -1);
  EXPECT_EQ(never.sleep.ms, 1600u + 500u * 10u);
}

TEST(SmpBoot, ABootLoaderThatStaysBusyFailsThePageAfterSevenAttempts) {
  smp_rig r;
  r.smp->stay_busy(true);
  int32_t status;
  EXPECT_EQ(r.load(image(128, 1), &status), -1);
  EXPECT_EQ(status, rux::kSmpFailed);
  EXPECT_EQ(r.smp->page_numbers, 7u);
  EXPECT_EQ(r.smp->leaves, 1u);
  // Every ready wait runs out (5 ms, then 1,000 polls of 5 ms): two after
  // 0x15, one for each of the page's seven attempts; before leaving, the
  // boot loader gets its second, and 0x19 goes out all the same.
  const uint64_t ready_wait = 5 + 1000 * 5;
  EXPECT_EQ(r.sleep.ms, 2 * ready_wait + 7 * ready_wait + 1000);
}

TEST(SmpBoot, TheBaseBoardPairIsLoadedOnItsOwnAddresses) {
  smp_rig r({{"smp.node", "1"}, {"smp_base.node", "1"}, {"smp_base.page_size", "64"}});
  ASSERT_NE(r.base, nullptr);
  std::vector<uint8_t> img = image(200, 3);
  int32_t status;
  ASSERT_EQ(r.load(img, &status, rux::kSmpBaseApplication), 0);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), r.base->flash().begin()));
  EXPECT_EQ(r.base->page_numbers, 4u);
  EXPECT_EQ(r.smp->boot_switches, 0u);
  EXPECT_EQ(r.smp->page_numbers, 0u);
}

TEST(SmpBoot, ProgressRunsFromZeroByPage) {
  std::vector<uint16_t> seen;
  rux_progress_t p{0, 0, [](uint32_t, uint32_t, uint16_t pc, void *ctx) {
                     static_cast<std::vector<uint16_t> *>(ctx)->push_back(pc);
                   },
                   -1, &seen};
  smp_rig r;
  int32_t status;
  ASSERT_EQ(r.load(image(4 * 128, 1), &status, 0x88, &p), 0);
  EXPECT_EQ(seen, (std::vector<uint16_t>{0, 0, 25, 50, 75}));
}

TEST(SmpBoot, VersionAndStatusQueries) {
  struct query_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> keys;
    uint32_t version;
    bool status_read;
  };
  const std::vector<query_case> cases = {
      {"application", {{"smp.node", "1"}, {"smp.version", "0x070809"}}, 0x070809, true},
      {"boot loader", {{"smp.node", "1"}, {"smp.in_boot", "1"}, {"smp.boot_version", "0x040500"}}, 0x040500, true},
      {"no SMP", {{"i2c.sensor_mcu", "0"}}, 0, false},
  };
  for (const query_case &c : cases) {
    SCOPED_TRACE(c.name);
    smp_rig r(c.keys);
    if (r.smp) r.smp->application()->regs[4] = 0x5A;
    EXPECT_EQ(rux::smp_read_version(r.bus, 0x88, 0x8A), c.version);
    EXPECT_EQ(rux::smp_bootloader_present(r.bus, 0x88, 0x8A), std::string(c.name) == "boot loader");
    uint8_t low = 0xEE, high = 0xEE;
    EXPECT_EQ(rux::smp_read_status_nibbles(r.bus, 0x88, 0x8A, &low, &high), c.status_read);
    if (c.status_read) {
      EXPECT_EQ(low, 0xA);
      EXPECT_EQ(high, 0x5);
    } else {
      EXPECT_EQ(low, 0xEE);
    }
  }
}

TEST(SmpBoot, TheApplicationKeepsTheSensorRecordsItReplaces) {
  smp_rig r;
  // The sensor microcontroller's temperature record table (register 16:
  // its byte count) still answers at 0x88.
  uint8_t count = 0;
  ASSERT_EQ(r.bus.read_byte_data(0x88, 16, &count), 0);
  EXPECT_EQ(count, 5);
}

}  // namespace
