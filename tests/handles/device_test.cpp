// Device handle against in-process model cards: every group of the device
// registry, the derivations, LEB selection, the reserve computation on
// cards that answer zeros, the driver's export bounds, the preallocation
// list, references, factories and iteration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "card_double.h"
#include "lib/rux/handles/rux_adapter.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/rux_vsu.h"

namespace {

// Each test runs the real handle code against two model cards on one adapter, below a temporary
// root directory. Tests change a card's answers first and then open a handle, since a handle keeps
// what it has loaded. The teardown destroys the handle before it checks that no descriptor stayed
// open and that the driver double saw no violation.
class device : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/h11-dev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    cards_ = std::make_unique<card::double_driver>(2);
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
    card::fill_default_card(*cards_, 1, "SN0002", "ADP01");
    // Makes the caller internal, so the tests can read and set internal attributes. A test that
    // needs the refusal sets it back to 0 itself.
    rux::set_caller_value(RUX_INTERNAL_CALLER);
  }
  void TearDown() override {
    // Goes first, since a live handle may still hold a descriptor and the count below must be
    // zero.
    if (dev_) rux_destroy(&dev_, nullptr);
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    EXPECT_TRUE(cards_->drv().violations().empty());
    cards_.reset();
    rux_sdk_fini();
    // Reset because the value is shared beyond this fixture, and the accessor tests expect an
    // ordinary caller.
    rux::set_caller_value(0);
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  // The caller owns the handle. Storing it in dev_ leaves the release to TearDown, even when an
  // ASSERT ends the test early; other handles must be destroyed by the test.
  rux_handle_t open_device(uint32_t n = 0) {
    rux_handle_t h = nullptr;
    qor_error_t err;
    EXPECT_EQ(rux_hvl_create_by_number(n, &h, &err), 0u) << err.message;
    return h;
  }
  // Loads a group through its first attribute; answers the group's status.
  qor_error_code_t load(rux_handle_t h, uint16_t group) {
    // Needs a group with at least one attribute: the first id in the list stands for the whole
    // group.
    const uint32_t *list = rux::hvl_registry().group_list(group);
    qor_error_t err;
    // Cleared so that the code read afterwards can come from this load alone.
    qor_error_clear(&err);
    rux::handle_cast(h)->load_attribute(list[0], &err);
    return qor_error_code_of(&err);
  }
  float f(rux_handle_t h, uint32_t id) {
    qor_error_t err;
    return rux_attr_get_float(h, id, &err, rux_hvl_check_kind, rux_hvl_check_attr);
  }
  // Picks the getter that matches the attribute's declared width and widens the result, so the
  // tables can hold plain integers. Types other than U8, U16 and U32 go to the U64 getter, so this
  // is meant for unsigned attributes.
  uint64_t u(rux_handle_t h, uint32_t id) {
    qor_error_t err;
    switch ((rux_attr_type_t)rux::attr_table[id].type) {
      case RUX_ATTR_U8: return rux_attr_get_u8(h, id, &err, nullptr, rux_hvl_check_attr);
      case RUX_ATTR_U16: return rux_attr_get_u16(h, id, &err, nullptr, rux_hvl_check_attr);
      case RUX_ATTR_U32: return rux_attr_get_u32(h, id, &err, nullptr, rux_hvl_check_attr);
      default: return rux_attr_get_u64(h, id, &err, nullptr, rux_hvl_check_attr);
    }
  }
  bool has(rux_handle_t h, uint32_t id) {
    qor_error_t err;
    return rux_attr_has(h, id, &err, rux_hvl_check_attr);
  }
  std::string root_;
  std::unique_ptr<card::double_driver> cards_;
  // The one handle that TearDown releases; it stays null in tests that do not need it.
  rux_handle_t dev_ = nullptr;
};

TEST_F(device, EveryGroupOfTheRegistryLoadsOrSaysWhyNot) {
  dev_ = open_device();
  ASSERT_TRUE(dev_);
  EXPECT_EQ(rux::hvl_registry().group_count(), 45);
  // Lists the groups expected to fail; a group that is not listed must load with status 0.
  struct {
    uint16_t group;
    qor_error_code_t status;
  } expected[] = {
      {17, QOR_ERR_INVALID_DEVICE_STATE},  // groomer statistics need an attached card
      {28, QOR_ERR_INTERNAL_FAILURE},      // the double has no register window
  };
  for (uint16_t g = 1; g <= 45; ++g) {
    SCOPED_TRACE(g);
    qor_error_code_t want = 0;
    for (auto &e : expected)
      if (e.group == g) want = e.status;
    EXPECT_EQ(load(dev_, g), want);
    // Holds for the two failing groups as well: a load that ended in an error still marks its
    // group as loaded.
    EXPECT_TRUE(rux::handle_cast(dev_)->group_loaded(g));
  }
  EXPECT_FALSE(rux_is_open(dev_, nullptr));  // every load closed what it opened
}

TEST_F(device, DerivedValuesOfTheModelCard) {
  dev_ = open_device();
  qor_error_t err;
  EXPECT_STREQ(rux_object_get_serial_number(dev_, &err), "SN0001");
  EXPECT_STREQ(rux_storage_get_device_path(dev_, &err), "/dev/wyc0");
  EXPECT_STREQ(rux_hvl_get_ctrl_dev_path(dev_, &err), "/dev/wyc0");
  EXPECT_STREQ(rux_hvl_base_get_location_in_adapter(dev_, &err), "0 Upper");
  EXPECT_STREQ(rux_hvl_base_get_fw_current_version(dev_, &err), "7.1.13");
  EXPECT_FALSE(rux_hvl_base_has_fw_barrier_major_ver(dev_, &err));  // newer than the barrier
  EXPECT_STREQ(rux_hvl_get_driver_version(dev_, &err), "3.2.11");
  EXPECT_STREQ(rux_product_get_smp_app_version(dev_, &err), "1.2.3.4");
  // The product keeps the part number as written, while the legacy board number below is the same
  // text with the dash and the suffix removed.
  EXPECT_STREQ(rux_product_get_part_number_pa(dev_, &err), "AB-12345_C");
  EXPECT_STREQ(rux_board_get_part_number_legacy(dev_, &err), "AB12345");
  EXPECT_EQ(rux_board_get_board_kind(dev_, &err), 2u);
  EXPECT_EQ(rux_hvl_base_get_shipped_capacity_bytes(dev_, &err), 1600000000ull);
  EXPECT_EQ(rux_hvl_base_get_nand_module_count(dev_, &err), 4u);
  EXPECT_EQ(rux_product_get_oem(dev_, &err), 0u);  // from the maker's PCI subsystem vendor
  EXPECT_STREQ(rux_hvl_get_format_uuid(dev_, &err), "10111213-1415-1617-1819-1a1b1c1d1e1f");
  // 300,000 sectors of 512 bytes make 153,600,000 bytes, the figure that the RAM requirement below
  // starts from.
  EXPECT_EQ(rux_storage_get_size_bytes(dev_, &err), 300000ull * 512);
  // 153,600,000 x 12.701 = 1,950,873,600, and divided by 512,000,000 that is 3.81, cut to 3.
  EXPECT_EQ(rux_hvl_get_prealloc_ram_required_mb(dev_, &err), 3u);  // floor(floor(153.6e6 x 12.701) / 512e6)
  // Four lanes of a gen-2 link at 500 MB/s each.
  EXPECT_EQ(rux_product_get_pcie_bandwidth_mbps(dev_, &err), 2000.0f);
  EXPECT_EQ(rux_product_get_pcie_bandwidth_compatibility(dev_, &err), 2u);
  // The raw reading is a 10-bit count: 646 x 503.975 / 1024 is 317.94 kelvin, or about 44.79
  // degrees Celsius.
  EXPECT_NEAR(rux_hvl_base_get_temp_internal_deg_c(dev_, &err), 646 * 503.975 / 1024 - 273.15, 1e-3);
  // About 67.55 percent, well above the level where the status would leave 0.
  EXPECT_NEAR(rux_hvl_get_reserve_space_pct(dev_, &err), 80078.0 / 118539 * 100, 0.01) << err.message;
  EXPECT_EQ(rux_hvl_get_reserve_status(dev_, &err), 0u);
  EXPECT_EQ(rux_hvl_get_hvl_state(dev_, &err), 0u);
  EXPECT_EQ(rux_hvl_base_get_current_errors(dev_, &err), 0u);
  // Powerloss protection present but off, and no persistent LEB map.
  EXPECT_EQ(rux_hvl_base_get_current_warnings(dev_, &err), 0x10u | 0x400u);
  EXPECT_EQ(rux_hvl_base_get_current_info(dev_, &err), 0x2u);  // an unactivated FPGA version
  EXPECT_EQ(rux_hvl_get_good_data_leb_count(dev_, &err), 59u);
  EXPECT_STREQ(rux_hvl_get_driver_version_detail(dev_, &err), "3.2.11.1581 thornwall@c4965ee1f0b2");
}

TEST_F(device, StateAndSensorDerivations) {
  // The first four columns are what the driver reports, the others what the handle must derive.
  // Client state 6 reads as 4 while the busy column is set and as 2 otherwise, and client state 3
  // gives no state at all. Minimal-mode reason 0x2 is shown as 0x4, while 0x6 and 0x9 are shown
  // unchanged.
  struct {
    uint32_t client, busy, minimal, reason;
    bool has_state;
    uint64_t state, shown_reason;
  } states[] = {
      {1, 0, 1, 0x6, true, 5, 0x6}, {1, 0, 1, 0x2, true, 5, 0x4}, {1, 0, 1, 0x9, true, 5, 0x9},
      {6, 2, 0, 0, true, 4, 0},     {6, 0, 0, 0, true, 2, 0},     {10, 0, 0, 0, true, 6, 0},
      {3, 0, 0, 0, false, 0, 0},
  };
  for (auto &s : states) {
    SCOPED_TRACE(s.client * 100 + s.reason);
    // Folds client state and reason into one number for the trace, so state 1 with reason 0x6
    // prints as 106.
    norwyn_ioctl_state_t st = {};
    st.client_state = s.client;
    st.client_kind = s.busy;
    st.minimal = (uint8_t)s.minimal;
    st.minimal_reasons = s.reason;
    // Replaced before the handle is opened, so that the handle's first load already sees this row.
    cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
    rux_handle_t h = open_device();
    EXPECT_EQ(has(h, rux::attr::hvl_state), s.has_state);
    if (s.has_state) {
      EXPECT_EQ(u(h, rux::attr::hvl_state), s.state);
    }
    if (s.minimal) {
      // Checked for minimal-mode rows alone; the other rows make no claim about the reason.
      EXPECT_EQ(u(h, rux::attr::minimal_mode_reason), s.shown_reason);
    }
    // Each row opens its own handle because an old one would answer from its cache, and TearDown
    // knows only dev_.
    rux_destroy(&h, nullptr);
  }
  norwyn_ioctl_sensors_t sensors = {};
  // The 10-bit count sits in the upper bits: 0x8000 >> 6 is 512, and 512 x 503.975 / 1024 - 273.15
  // gives -21.1625. The other sensor fields stay 0.
  sensors.reg510[0] = 0x8000;
  cards_->answer(0, NORWYN_IOCTL_GET_SENSORS, sensors);
  dev_ = open_device();
  EXPECT_NEAR(f(dev_, rux::attr::temp_internal_deg_c), -21.1625f, 1e-4);
  EXPECT_FALSE(has(dev_, rux::attr::vccint_avg_volts));  // a raw voltage of 0 is not stored
}

TEST_F(device, SelectingAnotherLebRefreshesEveryPerLebGroup) {
  // LEB 3 has an ECC event entity followed by a retirement; LEB 7 is
  // retired in the LEB records.
  std::vector<uint8_t> mel(165, 0);
  // Appends an 8-byte entity: subclass, class, a size of 8 and the LEB number, the last two low
  // byte first, then two unused bytes.
  auto entity = [&](uint8_t sub, uint8_t cls, uint16_t leb) {
    uint8_t e[8] = {sub, cls, 8, 0, (uint8_t)leb, (uint8_t)(leb >> 8), 0, 0};
    mel.insert(mel.end(), e, e + 8);
  };
  entity(1, 1, 3);
  // The retirement carries LEB 0; the LEB it marks as bad is the one named by the event before it,
  // LEB 3.
  entity(1, 2, 0);
  // The first four bytes of the log hold its total length, here 165 + 2 x 8 = 181, so this has to
  // be written after the last entity.
  uint32_t size = (uint32_t)mel.size();
  memcpy(mel.data(), &size, 4);
  cards_->drv().dev(0).mel = mel;
  dev_ = open_device();
  qor_error_t err;
  // The model card counts 100 erases plus the LEB number. LEB 3 is bad through the event log and
  // LEB 7 is retired through its record, so the two flags come from separate sources. The return
  // to LEB 0 shows that flags from an earlier choice do not stick.
  struct {
    uint32_t leb;
    uint32_t erase;
    uint8_t bad, retired;
  } rows[] = {{0, 100, 0, 0}, {3, 103, 1, 0}, {7, 107, 0, 1}, {63, 163, 0, 0}, {0, 100, 0, 0}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.leb);
    ASSERT_EQ(rux_hvl_set_selected_leb(dev_, r.leb, &err), 0u);
    EXPECT_EQ(rux_hvl_get_selected_leb(dev_, &err), r.leb);
    EXPECT_EQ(rux_hvl_get_selected_leb_erase_count(dev_, &err), r.erase) << err.message;
    EXPECT_EQ(rux_hvl_get_selected_leb_bad(dev_, &err), r.bad);
    EXPECT_EQ(rux_hvl_get_selected_leb_lwl_retired(dev_, &err), r.retired);
  }
  // The erase-count table and the event log were fetched once.
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_GET_LEB_ERASE_COUNT), 1u);
  // The setter takes a LEB past the end without complaint. The error appears when a per-LEB value
  // is read, with 63 being the last valid number.
  ASSERT_EQ(rux_hvl_set_selected_leb(dev_, 64, &err), 0u);
  EXPECT_EQ(rux_hvl_get_selected_leb_erase_count(dev_, &err), 0u);
  EXPECT_EQ(err.code, QOR_ERR_INVALID_LEB);
}

TEST_F(device, EraseCountsBeyondTheBlocksTheCardReportsAreOutOfRange) {
  cards_->card(0).reported_blocks = 10;  // the card has fewer blocks than LEBs
  dev_ = open_device();
  qor_error_t err;
  // The last block the card reports, so its count of 100 + 9 is still answered.
  rux_hvl_set_selected_leb(dev_, 9, &err);
  EXPECT_EQ(rux_hvl_get_selected_leb_erase_count(dev_, &err), 109u);
  // One past the last reported block: the read gives 0 and an error instead of a table entry the
  // card did not fill.
  rux_hvl_set_selected_leb(dev_, 10, &err);
  EXPECT_EQ(rux_hvl_get_selected_leb_erase_count(dev_, &err), 0u);
  EXPECT_EQ(err.code, QOR_ERR_INVALID_LEB);
}

TEST_F(device, ReserveOfACardThatAnswersZerosStaysUnset) {
  struct {
    const char *what;
    // Edits copies of the geometry and the format info before they are handed back to the card, so
    // a row states just what differs from the model card.
    std::function<void(norwyn_ioctl_channel_geometry_t &, norwyn_ioctl_format_info_t &)> change;
    // Whether a percentage can be computed at all. Where a divisor would be zero or a block has no
    // room for data, the attributes stay unset instead of holding a made-up number.
    bool percent;
  } cases[] = {
      {"all zero", [](auto &g, auto &) { memset(&g, 0, sizeof g); }, false},
      {"no ECC chunk", [](auto &g, auto &) { g.geom.ecc_chunk_size = 0; }, false},
      {"no sector size anywhere", [](auto &g, auto &fi) { g.geom.default_sector_size = 0; g.geom.sector_overhead = 0; fi.sector_size = 0; }, false},
      {"block smaller than its overhead", [](auto &g, auto &) { g.geom.block_max_bytes = 4096; }, false},
      {"equal thresholds", [](auto &g, auto &) { g.geom.health_reserve = 10000; g.geom.reduced_write_threshold = 0; g.geom.eb_count = 0; }, true},
      {"the model card", [](auto &, auto &) {}, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled for each row so that the zeros of one row do not leak into the next.
    card::fill_default_card(*cards_, 0, "SN0001");
    // The card keeps its answers as raw bytes; the structure is copied out, so the edits below do
    // not touch the stored answer until it is replaced.
    auto g = *reinterpret_cast<norwyn_ioctl_channel_geometry_t *>(
        cards_->card(0).answers[NORWYN_IOCTL_GET_CHANNEL_GEOMETRY].data());
    auto fi = *reinterpret_cast<norwyn_ioctl_format_info_t *>(
        cards_->card(0).answers[NORWYN_IOCTL_GET_FORMAT_INFO].data());
    c.change(g, fi);
    cards_->answer(0, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, g);
    cards_->answer(0, NORWYN_IOCTL_GET_FORMAT_INFO, fi);
    rux_handle_t h = open_device();
    // Unusable geometry is not a load error: the group succeeds and leaves out what it could not
    // derive.
    EXPECT_EQ(load(h, 19), 0u);
    EXPECT_TRUE(has(h, rux::attr::packets_available));  // the card's own count is always kept
    if (c.percent) {
      float pct = f(h, rux::attr::reserve_space_pct);
      EXPECT_GE(pct, 0.0f);
      EXPECT_LE(pct, 100.0f);
    } else {
      // The status depends on the percentage, so both are missing together.
      EXPECT_FALSE(has(h, rux::attr::reserve_space_pct));
      EXPECT_FALSE(has(h, rux::attr::reserve_status));
    }
    rux_destroy(&h, nullptr);
  }
}

TEST_F(device, BadLebWalkStaysInsideWhatWasReceived) {
  // The log header is 165 bytes and starts with the claimed total length. That length is set apart
  // from the real one, so a row can make the two disagree.
  auto header = [](std::vector<uint8_t> &v, uint32_t claimed) {
    v.assign(165, 0);
    memcpy(v.data(), &claimed, 4);
  };
  // Writes a six-byte entity head and pads it up to the declared size. A size below 6 still takes
  // six bytes, which lets a row declare 0. Two plain entities end at 165 + 12 = 177, three at 183.
  auto add = [](std::vector<uint8_t> &v, uint8_t sub, uint8_t cls, uint16_t size, uint16_t leb) {
    uint8_t e[6] = {sub, cls, (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)leb, (uint8_t)(leb >> 8)};
    v.insert(v.end(), e, e + 6);
    v.resize(v.size() + (size > 6 ? size - 6 : 0));
  };
  struct {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> build;
    size_t received_cut;  // bytes removed from the end of what was received
    // The LEBs that must be found. An event counts once a retirement follows it, so a row whose
    // retirement is cut off or cannot be reached expects none.
    std::set<uint32_t> bad;
  } cases[] = {
      {"retired LEB", [&](auto &v) { header(v, 177); add(v, 1, 1, 6, 9); add(v, 1, 2, 6, 0); }, 0, {9}},
      {"a class-0 entity stops the scan", [&](auto &v) { header(v, 183); add(v, 1, 1, 6, 9); add(v, 1, 0, 6, 0); add(v, 1, 2, 6, 0); }, 0, {}},
      {"length claimed past the buffer", [&](auto &v) { header(v, 100000); add(v, 1, 1, 6, 4); add(v, 1, 2, 6, 0); }, 0, {4}},
      {"entity longer than the log", [&](auto &v) { header(v, 177); add(v, 1, 1, 6, 4); add(v, 1, 2, 60000, 0); v.resize(177); }, 0, {}},
      {"retirement cut off", [&](auto &v) { header(v, 177); add(v, 1, 1, 6, 4); add(v, 1, 2, 6, 0); }, 4, {}},
      {"entity of size 0 ends the walk", [&](auto &v) { header(v, 177); add(v, 1, 1, 0, 4); add(v, 1, 2, 6, 0); }, 0, {}},
      {"shorter than its header", [&](auto &v) { v.assign(3, 0xFF); }, 0, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> log;
    c.build(log);
    // With a cut of 4 the log keeps 173 of its 177 bytes, so the second entity has two of its six
    // head bytes and must be ignored.
    size_t received = log.size() - c.received_cut;
    // Exactly the received bytes, so that any read past them is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[received]);
    memcpy(copy.get(), log.data(), received);
    std::set<uint32_t> bad;
    // Gets the received size, which limits the walk even when the log claims more: a claimed
    // 100,000 bytes still yields LEB 4 and ends at the buffer.
    rux::hvl_handle::collect_bad_lebs(copy.get(), received, &bad);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST_F(device, PreallocationListHasNoEmptyItemAndKeepsItsLimit) {
  // Covers the edges of a comma-separated list: adding to an empty list, adding a serial twice,
  // removing repeated entries, an empty item at the front, and SN10, which must not match SN1.
  struct {
    std::string list, serial;
    bool enable, changed;
    std::string out;
  } edits[] = {
      {"", "SN1", true, true, "SN1"},        {"SN1", "SN1", true, false, ""},
      {"SN0", "SN1", true, true, "SN0,SN1"}, {"SN1", "SN1", false, true, ""},
      {"SN0,SN1,SN2", "SN1", false, true, "SN0,SN2"}, {"SN1,SN0,SN1", "SN1", false, true, "SN0"},
      {"SN10", "SN1", false, false, ""},     {",SN0", "SN0", false, true, ""},
  };
  for (auto &e : edits) {
    SCOPED_TRACE(e.list + (e.enable ? " + " : " - ") + e.serial);
    std::string out;
    // Starts as true to show that the edit clears it when the text fits.
    bool too_long = true;
    EXPECT_EQ(rux::prealloc_list_edit(e.list, e.serial, e.enable, rux::kParamTextMax, &out, &too_long), e.changed);
    EXPECT_FALSE(too_long);
    // Without a change the output is not compared, since there is nothing to write back.
    if (e.changed) {
      EXPECT_EQ(out, e.out);
    }
  }
  // Three characters short of the limit, while adding SN1 needs four with its comma, so the result
  // would be one too long.
  std::string full(rux::kParamTextMax - 3, 'x');
  std::string out;
  bool too_long = false;
  EXPECT_FALSE(rux::prealloc_list_edit(full, "SN1", true, rux::kParamTextMax, &out, &too_long));
  EXPECT_TRUE(too_long);

  // Through the device: enable writes the bare serial, disable the empty text.
  dev_ = open_device();
  qor_error_t err;
  ASSERT_EQ(rux_hvl_set_prealloc_enabled(dev_, 1, &err), 0u) << err.message;
  EXPECT_EQ(cards_->drv().dev(0).params[0].text, "SN0001");
  EXPECT_EQ(rux_hvl_get_prealloc_enabled(dev_, &err), 1u);
  ASSERT_EQ(rux_hvl_set_prealloc_enabled(dev_, 0, &err), 0u);
  EXPECT_EQ(cards_->drv().dev(0).params[0].text, "");
  cards_->drv().dev(0).params[0].text = full;
  EXPECT_EQ(rux_hvl_set_prealloc_enabled(dev_, 1, &err), (qor_error_code_t)QOR_ERR_BUFFER_TOO_SMALL);
  // The edit is refused before anything is written, so the old text stays whole and is not cut
  // off.
  EXPECT_EQ(cards_->drv().dev(0).params[0].text, full);
}

TEST_F(device, SettersAndTheirRefusals) {
  dev_ = open_device();
  qor_error_t err;
  ASSERT_EQ(rux_hvl_set_beacon_state(dev_, 1, &err), 0u);
  EXPECT_EQ(cards_->drv().dev(0).beacon, 1u);
  EXPECT_EQ(rux_hvl_get_beacon_state(dev_, &err), 1u);
  // The card allows neither change of the lifetime extension: nothing is sent.
  EXPECT_EQ(rux_hvl_set_lifetime_ext_enabled(dev_, 0, &err), 0u + QOR_ERR_OPERATION_NOT_SUPPORTED);
  // The refusal is decided from what the card says it allows, before any request reaches the
  // driver.
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_SET_LIFETIME_EXT), 0u);
  EXPECT_EQ(rux_hvl_set_lifetime_ext_enabled(dev_, 1, &err), 0u);  // enabling is allowed
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_SET_LIFETIME_EXT), 1u);
  // Goes past the public accessors to the class's own setter, which has no case for this
  // attribute; the message carries its id, 7.
  EXPECT_EQ(rux::handle_cast(dev_)->set_u8(rux::attr::bus_amps, 1, &err), 0u + QOR_ERR_ATTRIBUTE_NOT_SETTABLE);
  EXPECT_STREQ(err.message, "Attribute 7 is not settable for object hvl.");
  // Internal setters are refused to ordinary callers.
  rux::set_caller_value(0);
  EXPECT_EQ(rux_hvl_set_selected_leb(dev_, 2, &err), 17u);
  EXPECT_STREQ(err.message, "selected_leb is not available.");
}

TEST_F(device, ReferencesNestAndReleaseInOrder) {
  // Stored in dev_ within the same expression, so TearDown releases the handle even if the cast
  // fails.
  auto *h = rux::as_hvl_handle(rux::handle_cast(dev_ = open_device()));
  ASSERT_TRUE(h);
  qor_error_t err;
  EXPECT_EQ(h->open(&err), 0u);
  // Opens are counted: after two of them the first close leaves the device open and the second one
  // closes it.
  EXPECT_EQ(h->open(&err), 0u);
  EXPECT_EQ(h->close(&err), 0u);
  EXPECT_TRUE(h->is_open(nullptr));
  EXPECT_EQ(h->close(&err), 0u);
  EXPECT_FALSE(h->is_open(nullptr));
  // Locking takes an open reference of its own, so the device need not be opened first and is
  // closed again by the last unlock.
  EXPECT_EQ(h->lock_channel(&err), 0u);
  EXPECT_EQ(h->lock_channel(&err), 0u);
  EXPECT_EQ(h->unlock_channel(&err), 0u);
  // The inner unlock just lowers the count; the driver sees a single unlock, sent by the outer
  // one.
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_CHANNEL_UNLOCK), 0u);
  EXPECT_EQ(h->unlock_channel(&err), 0u);
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_CHANNEL_UNLOCK), 1u);
  EXPECT_FALSE(h->is_open(nullptr));
  // The failure stays in place, so the second attempt below gets 10 as well. That shows the first
  // failure left no lock count behind which would make the second call succeed.
  cards_->drv().dev(0).fail[NORWYN_IOCTL_CHANNEL_LOCK] = EBUSY;
  EXPECT_EQ(h->lock_channel(&err), 10u);
  EXPECT_FALSE(h->is_open(nullptr));  // the failed step gave back what it took
  EXPECT_EQ(h->lock_channel(&err), 10u);
  EXPECT_EQ(rux_hvl_get_fd(dev_, nullptr, &err), 1u);
}

TEST_F(device, FactoriesAndIteration) {
  qor_error_t err;
  rux_handle_t h = nullptr;
  EXPECT_EQ(rux_hvl_create_by_name(nullptr, &h, &err), 36u);
  cards_->drv().add(3);
  // A device of kind 3 exists but is not a control device, so creation fails with its own message
  // and leaves the handle null.
  cards_->drv().dev(3).kind = 3;
  EXPECT_EQ(rux_hvl_create_by_name("/dev/wyc3", &h, &err), 99u);
  EXPECT_STREQ(err.message, "Device '/dev/wyc3' is not a control device.");
  EXPECT_EQ(h, nullptr);
  // No device has number 9, which answers 2; a device that exists but cannot be opened for lack of
  // rights answers 3 below.
  EXPECT_EQ(rux_hvl_create_by_number(9, &h, &err), 2u);
  cards_->drv().add(5).open_errno = EACCES;
  EXPECT_EQ(rux_hvl_create_by_number(5, &h, &err), 3u);
  // Sets the stage for the walk: 5 and 1 are gone and 3 becomes a control device, which leaves 0
  // and 3 with a gap between them.
  cards_->drv().remove(5);
  cards_->drv().dev(3).kind = 2;
  cards_->drv().remove(1);
  std::vector<uint32_t> seen;
  rux_handle_t cursor = nullptr;
  // The cursor is input and output: null starts the walk, each call moves it to the next device,
  // and the end sets it back to null, so nothing is left to destroy.
  while (rux_hvl_iterate(&cursor, true, &err))
    seen.push_back(rux::as_hvl_handle(rux::handle_cast(cursor))->iteration_number());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(rux_hvl_create_by_name("/dev/wyc3", &h, &err), 0u);
  rux_handle_t copy = nullptr;
  // The copy is a handle of its own, opened from the first one's device, so both are destroyed.
  EXPECT_EQ(rux_hvl_create_from_hvl(h, &copy, &err), 0u);
  EXPECT_STREQ(rux::as_hvl_handle(rux::handle_cast(copy))->location_text(), "/dev/wyc3");
  rux_destroy(&copy, nullptr);
  rux_destroy(&h, nullptr);
  // The last number ends the iteration.
  cards_->drv().add(254);
  cursor = nullptr;
  // Leaving the loop early keeps the cursor on a live handle for number 254; the call below has to
  // end the walk and release it.
  while (rux_hvl_iterate(&cursor, true, &err))
    if (rux::as_hvl_handle(rux::handle_cast(cursor))->iteration_number() == 254) break;
  ASSERT_NE(cursor, nullptr);
  EXPECT_FALSE(rux_hvl_iterate(&cursor, true, &err));
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(device, AdapterOfTwoModulesReadsTheBoard) {
  dev_ = open_device();
  qor_error_t err;
  rux_handle_t a = nullptr;
  ASSERT_EQ(rux_adapter_create(dev_, &a, &err), 0u) << err.message;
  // The adapter's own serial, shared by both model cards, not the serial of the device it was
  // created from.
  EXPECT_STREQ(rux_object_get_serial_number(a, &err), "ADP01");
  EXPECT_EQ(rux_board_get_board_kind(a, &err), 2u);
  EXPECT_EQ(rux_adapter_base_get_num_expected_hvl(a, &err), 2u);
  EXPECT_EQ(rux_adapter_base_get_bus_volts(a, &err), 12.0f);
  EXPECT_EQ(rux_adapter_get_power_limit_watts(a, &err), 25.0f);
  // Required 1,000 MB/s from the identity PROM: a gen-2 x4 link suffices.
  EXPECT_EQ(rux_product_get_pcie_bandwidth_compatibility(a, &err), 2u);
  // An hvl accessor refuses an adapter by its kind: the value is the default 0 and the code is 20.
  EXPECT_EQ(rux_hvl_get_hvl_state(a, &err), 0u);
  EXPECT_EQ(err.code, 20u);
  rux_destroy(&a, nullptr);
  // Creating an adapter opens the card again, so the open error comes back as 2 and no handle is
  // handed out, although dev_ itself still exists.
  cards_->drv().dev(0).open_errno = ENOENT;
  EXPECT_EQ(rux_adapter_create(dev_, &a, &err), 2u);
  EXPECT_EQ(a, nullptr);
}

TEST_F(device, StorageUnitsOfACard) {
  norwyn_ioctl_state_t st = {};
  st.client_state = 6;  // attached
  cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  norwyn_ioctl_vsu_info_t info = {};
  info.type = 1;
  // Sixteen rising bytes, 0x12 to 0x21, so the device path below shows which of them were used and
  // where.
  for (int i = 0; i < 16; ++i) info.uuid[i] = (uint8_t)(0x12 + i);
  info.logical_length = 1000;
  info.sector_size = 4096;
  // Copies eight bytes: the seven letters and the terminating zero.
  memcpy(info.name, "qorhvla", 8);
  cards_->answer(0, NORWYN_IOCTL_VSU_GET_INFO, info);
  cards_->card(0).vsu_ids = {4, 9};
  dev_ = open_device();
  qor_error_t err;
  std::vector<uint64_t> ids;
  rux_handle_t cursor = nullptr;
  while (rux_vsu_iterate(dev_, &cursor, true, &err)) {
    ids.push_back(rux_vsu_get_numeric_id(cursor, &err));
    // 1000 sectors of 4096 bytes each.
    EXPECT_EQ(rux_storage_get_size_bytes(cursor, &err), 4096000u);
    EXPECT_EQ(rux_vsu_get_vsu_state(cursor, &err), 1u);
    // Built from the uuid: its first eight bytes, 12 to 19, then 00 23 a7, which do not come from
    // the uuid, then its last five bytes, 1d to 21. The bytes 1a to 1c do not appear.
    EXPECT_STREQ(rux_storage_get_device_path(cursor, &err), "/dev/disks/eui.12131415161718190023a71d1e1f2021");
    // The state can be read but not written for this class, so the setter answers 5.
    EXPECT_EQ(rux_vsu_set_vsu_state(cursor, 0, &err), 5u);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 9}));
  // A driver without lookup: one unit for the whole card, then the end.
  cards_->card(0).vsu_lookup_errno = ENXIO;
  // The cursor needs no reset, since the first walk ended with it at null and the next call starts
  // over.
  ids.clear();
  while (rux_vsu_iterate(dev_, &cursor, true, &err)) ids.push_back(rux_vsu_get_numeric_id(cursor, &err));
  EXPECT_EQ(ids, (std::vector<uint64_t>{0}));
}

}  // namespace
