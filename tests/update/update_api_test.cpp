// The update object's flat API against the module host and its model card:
// creation and its refusals, the plan through the getters, setters that
// plan again, the accessors' refusals, and a pretended run whose results
// come back through the getters while the card's flash stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "archive_fixtures.h"
#include "host_fixture.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_operation.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/update_api.h"

namespace {

class update_api : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(archive_dir().empty());
    // A card with the option-ROM base (the placeholder address).
    ASSERT_EQ(stop(), 0);
    rux_test::write_file(path("/cards/0/profile"),
                         rux_test::read_file(path("/cards/0/profile")) + "firmware.optrom_base = 0xCAFECAFE\n");
    ASSERT_TRUE(start()) << module_host().log();
    ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
    qor_error_t err;
    ASSERT_EQ(rux_hvl_create_by_name("/dev/wyc0", &device_, &err), 0u) << err.message;
  }
  void TearDown() override {
    if (update_) rux_destroy(&update_, nullptr);
    if (device_) rux_destroy(&device_, nullptr);
    rux_sdk_fini();
    host_fixture::TearDown();
  }
  rux_handle_t device_ = nullptr, update_ = nullptr;
};

TEST_F(update_api, PlanSettersAndAPretendedRun) {
  qor_error_t err;
  // Creation refusals: no object, a missing archive, an invalid one.
  rux_handle_t h = nullptr;
  EXPECT_EQ(rux_hvl_update_create(nullptr, archive("nor.ozk").c_str(), &h, &err), 1u);
  EXPECT_EQ(rux_hvl_update_create(device_, archive("absent.ozk").c_str(), &h, &err), 50u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(rux_hvl_update_create(device_, archive("notzip.ozk").c_str(), &h, &err), 51u);
  EXPECT_EQ(h, nullptr);

  // The card's own part number (QRCARD-01) is not in the NOR archive: the
  // plan says 52 until a part is given.
  ASSERT_EQ(rux_hvl_update_create(device_, archive("nor.ozk").c_str(), &update_, &err), 0u) << err.message;
  EXPECT_EQ(rux_hvl_update_get_plan_error(update_, &err), 52u);
  EXPECT_STREQ(rux_hvl_update_get_part_number(update_, &err), "QRCARD-01");
  EXPECT_EQ(rux_hvl_update_get_fw_before_revision(update_, &err), 109400u);
  EXPECT_FALSE(rux_hvl_update_has_controller_after_ver(update_, &err));
  // The archive has no option ROM for that part: no attached update.
  EXPECT_EQ(rux_hvl_update_set_attached_update_enabled(update_, 1, &err), 19u);
  EXPECT_NE(std::string(err.message).find("attached update"), std::string::npos) << err.message;

  ASSERT_EQ(rux_hvl_update_set_override_part_number(update_, "QRNOR-1", &err), 0u) << err.message;
  EXPECT_EQ(rux_hvl_update_get_plan_error(update_, &err), 0u);
  EXPECT_STREQ(rux_hvl_update_get_controller_before_ver(update_, &err), "7.1.16.109400");
  EXPECT_STREQ(rux_hvl_update_get_controller_after_ver(update_, &err), "7.1.17.109500");
  EXPECT_EQ(rux_hvl_update_get_fw_after_micro_ver(update_, &err), 17u);
  EXPECT_EQ(rux_hvl_update_get_forcing_downgrade(update_, &err), 0u);
  EXPECT_FALSE(rux_hvl_update_has_uefi_after_ver(update_, &err)) << "the card boots no option ROM";

  // The option ROM asked for: planned (its after version appears); setting
  // it to 0 afterwards is ignored.
  ASSERT_EQ(rux_hvl_update_set_program_optrom(update_, 1, &err), 0u);
  EXPECT_STREQ(rux_hvl_update_get_uefi_after_ver(update_, &err), "1.0.0.6");
  ASSERT_EQ(rux_hvl_update_set_program_optrom(update_, 0, &err), 0u);
  EXPECT_TRUE(rux_hvl_update_has_uefi_after_ver(update_, &err));

  // Leaving the controller out keeps the option ROM alone planned.
  ASSERT_EQ(rux_hvl_update_set_program_fpga(update_, 0, &err), 0u);
  EXPECT_FALSE(rux_hvl_update_has_controller_after_ver(update_, &err));
  EXPECT_EQ(rux_hvl_update_get_plan_error(update_, &err), 0u);

  // Refusals of the accessors.
  struct refusal {
    const char *what;
    qor_error_code_t code;
    qor_error_code_t got;
  } refusals[] = {
      {"null object", 1, rux_hvl_update_set_pretend(nullptr, 1, &err)},
      {"another kind of object", 20, rux_hvl_update_set_pretend(device_, 1, &err)},
      {"program_version is not settable", 5, rux_hvl_update_set_program_version(update_, 1, &err)},
      {"optrom_arch as a u64", 5, rux_hvl_update_set_optrom_arch(update_, 1, &err)},
      {"two virtual controllers", 15, rux_hvl_update_set_virtual_controller_convert(update_, 2, &err)},
      {"a change to one virtual controller (the card has one: nothing changes)", 0,
       rux_hvl_update_set_virtual_controller_convert(update_, 1, &err)},
      {"attached update with an option ROM for the part", 0,
       rux_hvl_update_set_attached_update_enabled(update_, 1, &err)},
  };
  for (const refusal &r : refusals) EXPECT_EQ(r.got, r.code) << r.what;
  rux::set_caller_value(0);  // an outside caller: internal attributes are closed
  EXPECT_EQ(rux_hvl_update_set_nor_address(update_, 0x800000, &err), QOR_ERR_NOT_AVAILABLE);
  EXPECT_EQ(rux_hvl_update_set_pretend(update_, 1, &err), 0u) << "pretend is not internal";
  rux::set_caller_value(RUX_INTERNAL_CALLER);

  // A pretended run: the planned step succeeds, nothing is written.
  const std::string before = rux_test::read_file(path("/cards/0/nor.img"));
  ASSERT_EQ(rux_operation_start(update_, &err), 0u) << err.message;
  EXPECT_EQ(rux_operation_result(update_, &err), 0u) << err.message;
  EXPECT_EQ(rux_hvl_update_get_optrom_result(update_, &err), 1u);
  EXPECT_EQ(rux_hvl_update_get_fpga_result(update_, &err), 0u) << "left out, not run";
  EXPECT_EQ(rux_test::read_file(path("/cards/0/nor.img")), before);
}

}  // namespace
