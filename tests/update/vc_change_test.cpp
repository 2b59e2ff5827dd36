// The change to a single virtual controller against the module host and a
// model card configured for two (its board identity behind the power
// management processor says so): the update plans the single-controller
// image only once the change is asked for, the run sends the change before
// programming, and the driver rewrites the model's identity, after which the
// card reports no virtual-controller configuration and the flash holds the
// programmed image.
#include <gtest/gtest.h>

#include <string>

#include "archive_fixtures.h"
#include "cardsim/nor/nor_boot.h"
#include "cardsim/nor/nor_flash.h"
#include "host_fixture.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_operation.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/update_api.h"

namespace {

class vc_change : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(archive_dir().empty());
    ASSERT_EQ(stop(), 0);
    rux_test::write_file(path("/cards/0/profile"), rux_test::read_file(path("/cards/0/profile")) +
                                                       "board.pmp = 1\nidentity.virtual_controllers = 2\n");
    ASSERT_TRUE(start()) << module_host().log();
    ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
  }
  void TearDown() override {
    if (update_) rux_destroy(&update_, nullptr);
    if (device_) rux_destroy(&device_, nullptr);
    rux_sdk_fini();
    host_fixture::TearDown();
  }
  // The configured count a fresh device object reads (0: not reported).
  uint32_t configured() {
    rux_handle_t d = nullptr;
    qor_error_t err;
    EXPECT_EQ(rux_hvl_create_by_name("/dev/wyc0", &d, &err), 0u) << err.message;
    uint32_t n = 0;
    if (d && rux_hvl_base_has_virtual_controller_configured_count(d, &err))
      n = rux_hvl_base_get_virtual_controller_configured_count(d, &err);
    if (d) rux_destroy(&d, nullptr);
    return n;
  }
  rux_handle_t device_ = nullptr, update_ = nullptr;
};

TEST_F(vc_change, TheChangeRunsBeforeTheControllerImageAndRewritesTheIdentity) {
  ASSERT_EQ(configured(), 2u);
  qor_error_t err;
  ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &device_, &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_update_create(device_, archive("nor.ozk").c_str(), &update_, &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_update_set_override_part_number(update_, "QRNOR-1", &err), 0u) << err.message;
  // Two controllers take the dual image, which the archive does not have.
  EXPECT_EQ(rux_hvl_update_get_plan_error(update_, &err), 92u);
  EXPECT_EQ(rux_hvl_update_set_virtual_controller_convert(update_, 2, &err), 15u);
  ASSERT_EQ(rux_hvl_update_set_virtual_controller_convert(update_, 1, &err), 0u) << err.message;
  EXPECT_EQ(rux_hvl_update_get_plan_error(update_, &err), 0u);
  EXPECT_STREQ(rux_hvl_update_get_controller_after_ver(update_, &err), "7.1.17.109500");

  // A pretended run changes nothing.
  ASSERT_EQ(rux_hvl_update_set_pretend(update_, 1, &err), 0u);
  ASSERT_EQ(rux_operation_start(update_, &err), 0u) << err.message;
  EXPECT_EQ(rux_operation_result(update_, &err), 0u) << err.message;
  EXPECT_EQ(configured(), 2u);
  EXPECT_EQ(module_host().log().find("Configuring for single virtual controller."), std::string::npos);
  rux_destroy(&update_, nullptr);

  ASSERT_EQ(rux_hvl_update_create(device_, archive("nor.ozk").c_str(), &update_, &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_update_set_override_part_number(update_, "QRNOR-1", &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_update_set_virtual_controller_convert(update_, 1, &err), 0u) << err.message;
  ASSERT_EQ(rux_operation_start(update_, &err), 0u) << err.message;
  EXPECT_EQ(rux_operation_result(update_, &err), 0u) << err.message << "\n" << module_host().log();
  EXPECT_EQ(rux_hvl_update_get_fpga_result(update_, &err), 1u);
  const std::string log = module_host().log();
  const size_t change = log.find("Configuring for single virtual controller.");
  EXPECT_NE(change, std::string::npos) << log;
  // The model's identity was rewritten: the driver reads it back without
  // the virtual-controller record.
  EXPECT_EQ(configured(), 0u);
  rux_destroy(&update_, nullptr);
  rux_destroy(&device_, nullptr);

  // The controller image is in the flash.
  ASSERT_EQ(stop(), 0);
  cardsim::NorFlash flash(cardsim::NorSettings{}, path("/cards/0/nor.img"));
  cardsim::NorBootVersion boot = cardsim::nor_boot_version(flash);
  ASSERT_TRUE(boot.found);
  EXPECT_EQ(boot.revision, 109500u);
  ASSERT_TRUE(start()) << module_host().log();
}

}  // namespace
