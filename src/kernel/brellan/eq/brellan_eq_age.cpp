// Arrhenius age scaling and the retention interval.
#include "kernel/brellan/eq/brellan_eq_age.h"

#include "kernel/port/shim/kqor_log.h"

namespace {

// The .def file supplies (t, factor) rows and the macro keeps just the factor, so a row's position
// is its temperature: rows must run from 0 C upward with none skipped.
constexpr uint32_t kArrhenius[BRELLAN_EQ_ARRHENIUS_ENTRIES] = {
#define BRELLAN_ARRHENIUS(t, factor) factor,
#include "kernel/brellan/eq/brellan_eq_arrhenius.def"
#undef BRELLAN_ARRHENIUS
};

int32_t reading(brellan_eq *eq, int source) {
  return eq->ops.temperature ? eq->ops.temperature(eq->ops.ctx, source) : 0;
}

}  // namespace

uint32_t brellan_eq_arrhenius(uint32_t celsius) {
  return kArrhenius[celsius < BRELLAN_EQ_ARRHENIUS_ENTRIES ? celsius : BRELLAN_EQ_ARRHENIUS_ENTRIES - 1];
}

int32_t brellan_eq_card_temperature(brellan_eq *eq) {
  int32_t t = reading(eq, BRELLAN_EQ_TEMP_NAND);
  if (t == 0) t = reading(eq, BRELLAN_EQ_TEMP_BOARD);
  // The subtraction also applies when the controller has no reading: 0 - 10 = -10, which is
  // reported below and clamped to 0 C.
  if (t == 0) t = reading(eq, BRELLAN_EQ_TEMP_CONTROLLER) - 10;
  if (t < 0 || t > 100) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unlikely temperature from card: %d C\n", eq->name, int(t));
    t = t < 0 ? 0 : 100;
  }
  return t;
}

uint64_t brellan_temperature_scaled_age(brellan_eq *eq, int32_t age) {
  if (age < 0) return 0;
  const uint32_t t = uint32_t(brellan_eq_card_temperature(eq));
  // A 32-bit factor times an age below 2^31 stays under 2^63, so the product cannot overflow.
  return uint64_t(brellan_eq_arrhenius(t)) * uint64_t(age) / 1000000u;
}

uint32_t brellan_eq_retention_interval(brellan_eq *eq, uint32_t eb) {
  const brellan_eq_retention *rt = eq->model ? eq->model->retention : nullptr;
  if (!rt || !rt->count) return BRELLAN_EQ_DEFAULT_RETENTION;
  // Without the callback the count is 0, which selects the first interval.
  const uint32_t c = eq->ops.erase_count ? eq->ops.erase_count(eq->ops.ctx, eb) : 0;
  return rt->intervals[brellan_eq_bucket(c, rt->thresholds, uint32_t(rt->count))];
}
