// The device groups against the running module host: on one and on two
// model cards every group loads or reports why it cannot, and the groups
// that a card answers in every mode load.
#include <unistd.h>

#include <string>

#include "host_fixture.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"

namespace {

using host = host_fixture;

void walk_groups(uint32_t number) {
  rux_handle_t h = nullptr;
  qor_error_t err;
  ASSERT_EQ(rux_hvl_create_by_number(number, &h, &err), 0u) << err.message;
  // Identity, paths, driver, firmware, PCI location, state and the version
  // literal are answered by every card, also in minimal mode.
  const uint16_t always[] = {1, 7, 8, 9, 10, 14, 30, 33, 41};
  for (uint16_t g = 1; g <= 45; ++g) {
    SCOPED_TRACE(g);
    const uint32_t *list = rux::hvl_registry().group_list(g);
    ASSERT_NE(list, nullptr);
    qor_error_clear(&err);
    rux::handle_cast(h)->load_attribute(list[0], &err);
    EXPECT_TRUE(rux::handle_cast(h)->group_loaded(g));
    bool must = false;
    for (uint16_t a : always) must |= a == g;
    if (must) {
      EXPECT_EQ(err.code, 0u) << err.message;
    }
    if (err.code) {  // unavailable, with the reason
      EXPECT_NE(err.message[0], '\0');
    }
  }
  EXPECT_FALSE(rux_is_open(h, nullptr));
  EXPECT_STREQ(rux_hvl_get_driver_version(h, &err), "3.2.11");
  rux_destroy(&h, nullptr);
}

TEST_F(host, EveryDeviceGroupLoadsOrSaysWhyNot) {
  ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
  walk_groups(0);
  rux_sdk_fini();
}

TEST_F(host, TwoCardsLoadTheirGroupsApart) {
  ASSERT_TRUE(restart({"--card", path("/cards/0"), "--card", path("/cards/1")})) << module_host().log();
  ASSERT_EQ(access(path("/dev/wyc1").c_str(), F_OK), 0) << "no control device for the second card\n" << module_host().log();
  ASSERT_EQ(rux_sdk_init(RUX_INTERNAL_CALLER, nullptr), 0u);
  walk_groups(0);
  walk_groups(1);
  rux_sdk_fini();
}

}  // namespace
