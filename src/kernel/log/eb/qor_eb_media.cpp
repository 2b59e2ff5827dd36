// The EB geometry as the request engine's media table.
#include "kernel/log/eb/qor_eb_media.h"

#include "kernel/log/eb/qor_eb_geometry.h"

namespace {
// Adapts the geometry functions to callbacks that take an untyped context, which must point to a
// qor_eb_dev. Sizes and page lookups pass straight through, so an EB without a record reads as
// unmapped with capacity 0.
const qor_eb_dev *of(void *dev) { return static_cast<const qor_eb_dev *>(dev); }
}  // namespace

int qor_eb_media_mapped(void *dev, uint16_t eb) { return qor_eb_packet_count(of(dev), eb) > 0; }

uint32_t qor_eb_media_capacity(void *dev, uint16_t eb) { return qor_eb_packet_count(of(dev), eb); }

void qor_eb_media_pos_to_page(void *dev, uint16_t eb, uint32_t offset, uint16_t *page, uint32_t *in_page) {
  const qor_eb_pos p{offset, eb};
  uint64_t a = 0;
  // The capacity test is needed because the conversion itself also accepts offsets beyond the EB's
  // packet space.
  if (offset < qor_eb_packet_count(of(dev), eb) && qor_eb_packet_pos_to_addr(of(dev), &p, &a) == 0) {
    *page = qor_eb_addr_page(a);
    *in_page = qor_eb_addr_offset(a);
    return;
  }
  *page = uint16_t(qor_eb_usable_pages(of(dev), eb));
  *in_page = 0;
}

uint32_t qor_eb_media_page_len(void *dev, uint16_t eb, uint16_t page) { return qor_eb_page_packets(of(dev), eb, page); }

uint32_t qor_eb_media_page_start(void *dev, uint16_t eb, uint16_t page) {
  return qor_eb_page_to_packet_offset(of(dev), eb, page);
}
