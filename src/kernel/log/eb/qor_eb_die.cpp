// Chips and dies of an EB's bytes.
#include "kernel/log/eb/qor_eb_die.h"

#include <cerrno>

#include "kernel/log/eb/qor_eb_geometry.h"

namespace {

bool bank_values(const qor_eb_dev *dev, uint16_t eb, uint32_t bank, qor_eb_bank *out) {
  *out = qor_eb_bank{};
  if (eb == QOR_EB_NONE || eb >= dev->geo.eb_count || !dev->src.bank || bank >= dev->geo.banks) return false;
  return dev->src.bank(dev->src.ctx, eb, bank, out) >= 0;
}

// Position of the (k + 1)-th set bit of mask (32 when there is none).
uint32_t nth_set_bit(uint32_t mask, uint32_t k) {
  for (uint32_t i = 0; i < 32; i++) {
    if (!(mask >> i & 1u)) continue;
    if (k == 0) return i;
    k--;
  }
  return 32;
}

}  // namespace

uint32_t qor_eb_chip_is_header_pad(const qor_eb_dev *dev, uint16_t eb, uint32_t chip) {
  const uint32_t pads = dev->geo.total_pads, planes = dev->geo.planes ? dev->geo.planes : 1;
  if (!pads) return 0;
  qor_eb_bank b;
  if (!bank_values(dev, eb, chip / pads / planes, &b)) return 0;
  if (chip % pads != b.header_pad) return 0;
  return ((chip / pads) & ~0xFFu) | 1u;
}

int32_t qor_eb_addr_to_die(const qor_eb_dev *dev, uint64_t address, uint32_t n, uint32_t replace_chip,
                           uint32_t *count) {
  const uint16_t eb = qor_eb_addr_eb(address);
  const uint32_t B = dev->geo.banks, pads = dev->geo.total_pads, planes = dev->geo.planes ? dev->geo.planes : 1;
  if (!B || !pads) return -EINVAL;
  const uint32_t page0 = qor_eb_addr_page(address);
  // How far the byte reaches: past a page's data bytes it moves on to the
  // next page. The bank used is the address's own page's bank.
  uint64_t x = (uint64_t)qor_eb_addr_offset(address) + n;
  for (uint32_t page = page0; page < dev->geo.pages_per_block; page++) {
    const uint32_t s = qor_eb_page_bank_value(dev, eb, page);
    if (!s || x <= s) break;
    x -= s;
  }
  const uint32_t bank = page0 % B;
  qor_eb_bank b;
  if (!bank_values(dev, eb, bank, &b)) return -EINVAL;
  const uint32_t c = (uint32_t)__builtin_popcount(b.plane_mask);
  if (!c) return -EINVAL;
  const uint64_t share = b.plane_bytes;
  uint32_t k;
  uint64_t at;
  uint32_t plane = 0;
  if (x < share) {
    k = (uint32_t)(x % c);
    at = x / c;
  } else {
    k = (uint32_t)((x - share) % c);
    at = (x - share) / c + share / c + 1;
    plane = 1;
  }
  if (count) *count = at > UINT32_MAX ? UINT32_MAX : (uint32_t)at;
  uint32_t chip = nth_set_bit(b.plane_mask, k);
  if (chip == replace_chip) chip = b.header_pad;
  return (int32_t)((bank * planes) * pads + chip + (plane ? pads : 0));
}
