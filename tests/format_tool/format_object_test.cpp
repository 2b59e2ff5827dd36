// The format object against the model-card double: what its request
// carries to the driver for each setting, the parameter check's refusals,
// the size in bytes or percent whichever was set last, and a check that
// runs once until a setter changes the request.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/rux/handles/device_ops/device_ops_api.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tool_main_fixture.h"

namespace {

constexpr uint64_t kDefault = 4000000000ull, kMax = 5000000000ull;

class format_object : public tool_main_fixture {
 protected:
  format_object() : tool_main_fixture("format-object", nullptr) {}
  void SetUp() override {
    tool_main_fixture::SetUp();
    // 16,000 EBs of 1,000 usable packets; sector sizes in 512-byte units.
    auto &geo_bytes = cards_->card(0).answers[NORWYN_IOCTL_GET_CHANNEL_GEOMETRY];
    ASSERT_EQ(geo_bytes.size(), sizeof(norwyn_ioctl_channel_geometry_t));
    memcpy(&geo_, geo_bytes.data(), sizeof geo_);
    geo_.geom.eb_count = 16000;
    geo_.geom.ecc_chunk_size = 896;
    geo_.geom.sector_overhead = 0;
    geo_.geom.block_max_bytes = 28160 + 512 * 1003;
    geo_.geom.reduced_write_threshold = 0;
    geo_.geom.health_reserve = 0;
    geo_.geom.sector_size_multiplier = 512;
    cards_->answer(0, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, geo_);
    norwyn_ioctl_driver_info_t info = {};
    info.mode = 1;
    info.api_major = 63;
    info.api_minor = 5;
    info.release_major = 3;
    info.release_minor = 2;
    info.release_micro = 11;
    info.release_build = 1581;
    info.leb_map_present = 1;
    snprintf(info.version_text, sizeof info.version_text, "3.2.11.1581 thornwall@c4965ee1f0b2");
    cards_->answer(0, NORWYN_IOCTL_GET_DRIVER_INFO, info);
    norwyn_ioctl_capacity_t cap = {};
    cap.sector_size = 512;
    cap.default_format_bytes = kDefault;
    cap.max_format_bytes = kMax;
    cards_->answer(0, NORWYN_IOCTL_GET_CAPACITY, cap);
    // A card that does not count its good packets: every usable one counts.
    cards_->answer(0, NORWYN_IOCTL_GET_FORMAT_CAPACITY, norwyn_ioctl_format_capacity_t{});
    ASSERT_EQ(rux_sdk_init(0, nullptr), 0u);
    ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &dev_, nullptr), 0u);
    ASSERT_EQ(rux_hvl_format_create(dev_, &fmt_, nullptr), 0u);
  }
  void TearDown() override {
    if (fmt_) rux_destroy(&fmt_, nullptr);
    if (dev_) rux_destroy(&dev_, nullptr);
    rux_sdk_fini();
    tool_main_fixture::TearDown();
  }
  // Runs the format; the double does not know the request, so the run
  // fails after it. Answers the request as sent.
  bool sent_request(norwyn_ioctl_format_t *out) {
    cards_->drv().clear_calls();
    qor_error_t err;
    if (rux_operation_start(fmt_, &err) != 0) return false;
    rux_operation_result(fmt_, &err);
    for (const fake::call &c : cards_->drv().calls()) {
      if (c.code != NORWYN_IOCTL_FORMAT || c.record.size() != sizeof *out) continue;
      memcpy(out, c.record.data(), sizeof *out);
      return true;
    }
    return false;
  }
  uint32_t check() {
    qor_error_t err;
    rux_hvl_format_check_parameters(fmt_, &err);
    return err.code;
  }

  norwyn_ioctl_channel_geometry_t geo_ = {};
  rux_handle_t dev_ = nullptr, fmt_ = nullptr;
};

TEST_F(format_object, TheRequestCarriesEachSetting) {
  struct row {
    const char *what;
    void (*set)(rux_handle_t);
    uint64_t sectors;
    uint8_t index, sparse, cache;
    uint32_t pstore_sectors;
  } rows[] = {
      {"defaults", [](rux_handle_t) {}, kDefault / 512, 1, 1, 1, 0},
      {"half", [](rux_handle_t f) { rux_hvl_format_set_size_pct(f, 50, nullptr); }, kDefault / 2 / 512, 1, 1, 1, 0},
      {"bytes", [](rux_handle_t f) { rux_hvl_format_set_size_bytes(f, 1000000000ull, nullptr); }, 1953125, 1, 1, 1, 0},
      {"index level 3 goes as 2", [](rux_handle_t f) { rux_hvl_format_set_eb_index_type(f, 3, nullptr); },
       kDefault / 512, 2, 1, 1, 0},
      {"no index", [](rux_handle_t f) { rux_hvl_format_set_eb_index_type(f, 0, nullptr); }, kDefault / 512, 0, 1, 1, 0},
      {"sparse", [](rux_handle_t f) { rux_hvl_format_set_size_mode(f, 12, nullptr); }, kDefault / 512, 1, 2, 1, 0},
      {"overformat", [](rux_handle_t f) { rux_hvl_format_set_size_mode(f, 11, nullptr); }, kMax / 512, 1, 1, 1, 0},
      {"cache", [](rux_handle_t f) { rux_hvl_format_set_target(f, 1, nullptr); }, kDefault / 512, 1, 1, 2, 0},
      {"parameter store",
       [](rux_handle_t f) {
         rux_hvl_format_set_create_pstore(f, 1, nullptr);
         rux_hvl_format_set_pstore_reserved_bytes(f, 1000, nullptr);
       },
       kDefault / 512, 1, 1, 1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rux_destroy(&fmt_, nullptr);
    ASSERT_EQ(rux_hvl_format_create(dev_, &fmt_, nullptr), 0u);
    r.set(fmt_);
    ASSERT_EQ(check(), 0u);
    norwyn_ioctl_format_t f;
    ASSERT_TRUE(sent_request(&f));
    EXPECT_EQ(f.sector_size, 512u);
    EXPECT_EQ(f.capacity_sectors, r.sectors);
    EXPECT_EQ(f.eb_index_type, r.index);
    EXPECT_EQ(f.sparse_format, r.sparse);
    EXPECT_EQ(f.cache_format, r.cache);
    // The double answers the store query with what it was given: none.
    EXPECT_EQ(f.pps_sectors, r.pstore_sectors);
  }
}

TEST_F(format_object, TheCheckRefusesWhatTheCardCannotTake) {
  struct row {
    const char *what;
    void (*set)(rux_handle_t);
    uint32_t code;
  } rows[] = {
      {"above the default", [](rux_handle_t f) { rux_hvl_format_set_size_bytes(f, kDefault + 1, nullptr); },
       QOR_ERR_FORMAT_SIZE_TOO_LARGE},
      {"overformat takes the larger", [](rux_handle_t f) {
         rux_hvl_format_set_size_mode(f, 11, nullptr);
         rux_hvl_format_set_size_bytes(f, kDefault + 1, nullptr);
       }, 0},
      {"0 %", [](rux_handle_t f) { rux_hvl_format_set_size_pct(f, 0, nullptr); }, QOR_ERR_FORMAT_SIZE_ZERO},
      {"trim without an index",
       [](rux_handle_t f) {
         rux_hvl_format_set_eb_index_type(f, 0, nullptr);
         rux_hvl_format_set_ptrim_available(f, 1, nullptr);
       },
       QOR_ERR_FAST_RESCAN_REQUIRED},
      {"atomic writes without an index",
       [](rux_handle_t f) {
         rux_hvl_format_set_eb_index_type(f, 0, nullptr);
         rux_hvl_format_set_atomic_writes_available(f, 1, nullptr);
       },
       QOR_ERR_FAST_RESCAN_REQUIRED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rux_destroy(&fmt_, nullptr);
    ASSERT_EQ(rux_hvl_format_create(dev_, &fmt_, nullptr), 0u);
    r.set(fmt_);
    EXPECT_EQ(check(), r.code);
  }
}

TEST_F(format_object, ACardInTheWrongStateOrWithoutFiguresIsRefused) {
  struct row {
    const char *what;
    uint32_t client_state, minimal, multiplier;
    uint32_t code;
  } rows[] = {
      {"attached", 6, 0, 512, QOR_ERR_DEVICE_NOT_DETACHED},
      {"detaching", 7, 0, 512, QOR_ERR_DEVICE_NOT_DETACHED},
      {"failed", 10, 0, 512, QOR_ERR_INVALID_DEVICE_STATE},
      {"minimal mode", 1, 1, 512, QOR_ERR_INVALID_DEVICE_STATE},
      {"no sector size multiplier", 1, 0, 0, QOR_ERR_DEVICE_COMMUNICATION},
      {"a multiplier 512 does not fit", 1, 0, 1024, QOR_ERR_SECTOR_SIZE_MULTIPLIER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    norwyn_ioctl_state_t st = {};
    st.client_state = r.client_state;
    st.minimal = (uint8_t)r.minimal;
    cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
    geo_.geom.sector_size_multiplier = r.multiplier;
    cards_->answer(0, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, geo_);
    rux_destroy(&fmt_, nullptr);
    rux_destroy(&dev_, nullptr);
    ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &dev_, nullptr), 0u);
    ASSERT_EQ(rux_hvl_format_create(dev_, &fmt_, nullptr), 0u);
    EXPECT_EQ(check(), r.code);
  }
}

TEST_F(format_object, TheSizeSetLastIsTheAuthoritativeOne) {
  EXPECT_EQ(rux_hvl_format_get_size_pct(fmt_, nullptr), 100);
  EXPECT_EQ(rux_hvl_format_get_size_bytes(fmt_, nullptr), kDefault);
  ASSERT_EQ(rux_hvl_format_set_size_bytes(fmt_, kDefault / 4, nullptr), 0u);
  EXPECT_EQ(rux_hvl_format_get_size_pct(fmt_, nullptr), 25);
  ASSERT_EQ(rux_hvl_format_set_size_pct(fmt_, 60, nullptr), 0u);
  EXPECT_EQ(rux_hvl_format_get_size_bytes(fmt_, nullptr), kDefault * 60 / 100);
  // Below 1 GB in bytes is refused and changes nothing.
  qor_error_t err;
  EXPECT_EQ(rux_hvl_format_set_size_bytes(fmt_, 999999000ull, &err), (uint64_t)QOR_ERR_FORMAT_SIZE_TOO_SMALL);
  EXPECT_STREQ(err.message, "Minimum format size is 1 GByte.  Try again, specifying a larger format size.");
  EXPECT_EQ(rux_hvl_format_get_size_bytes(fmt_, nullptr), kDefault * 60 / 100);
  ASSERT_EQ(rux_hvl_format_set_size_bytes(fmt_, 1000000000ull, nullptr), 0u);
  EXPECT_EQ(rux_hvl_format_get_size_bytes(fmt_, nullptr), 1000000000ull);
}

TEST_F(format_object, TheCheckRunsOnceUntilASetterChangesTheRequest) {
  ASSERT_EQ(check(), 0u);
  const unsigned queries = cards_->count(0, NORWYN_IOCTL_GET_STATE);
  ASSERT_EQ(check(), 0u);
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_GET_STATE), queries);
  // The card is attached meanwhile. A size refused for being below 1 GB
  // keeps the check; any other setter call drops it, and the next check
  // reads the card's state again.
  norwyn_ioctl_state_t st = {};
  st.client_state = 6;
  cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
  rux_hvl_format_set_size_bytes(fmt_, 1, nullptr);
  EXPECT_EQ(check(), 0u);
  rux_hvl_format_set_force(fmt_, 0, nullptr);
  EXPECT_EQ(check(), (uint32_t)QOR_ERR_DEVICE_NOT_DETACHED);
}

}  // namespace

namespace {

// A never-formatted card has no stored format to count its good packets
// against, and its format-capacity query answers -1 (EPERM); a driver
// without the query answers EOPNOTSUPP or ENOTTY. The check passes and the
// request carries the card's defaults, every usable packet counted as
// good. Any other failure of the query refuses the format.
TEST_F(format_object, ACardWithoutAStoredFormatIsFormattedWithItsDefaults) {
  struct row {
    const char *what;
    int err;
    bool accepted;
  } rows[] = {
      {"never formatted", EPERM, true},
      {"no query in the driver", EOPNOTSUPP, true},
      {"another driver", ENOTTY, true},
      {"the query failed", EIO, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    cards_->drv().dev(0).fail[NORWYN_IOCTL_GET_FORMAT_CAPACITY] = r.err;
    rux_destroy(&fmt_, nullptr);
    rux_destroy(&dev_, nullptr);
    ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &dev_, nullptr), 0u);
    ASSERT_EQ(rux_hvl_format_create(dev_, &fmt_, nullptr), 0u);
    const unsigned queries = cards_->count(0, NORWYN_IOCTL_GET_FORMAT_CAPACITY);
    qor_error_t err;
    rux_hvl_format_check_parameters(fmt_, &err);
    EXPECT_GT(cards_->count(0, NORWYN_IOCTL_GET_FORMAT_CAPACITY), queries) << "the check asks the card";
    norwyn_ioctl_format_t f;
    if (!r.accepted) {
      EXPECT_NE(err.code, 0u);
      EXPECT_FALSE(sent_request(&f));
      continue;
    }
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_TRUE(rux_hvl_format_has_resulting_reserve_space(fmt_, nullptr));
    ASSERT_TRUE(sent_request(&f));
    EXPECT_EQ(f.sector_size, 512u);
    EXPECT_EQ(f.capacity_sectors, kDefault / 512);
    EXPECT_EQ(f.eb_index_type, 1u);
  }
}

}  // namespace
