// Shape of a card's NAND array (see nand_geometry.h).
#include "cardsim/nand/nand_geometry.h"

#include "cardsim/core/profile.h"

namespace cardsim {

// Takes the array's shape from the profile. A pipeline or die count of zero becomes 1, and spare
// bytes fall back to 64 when the profile has no such key.
NandGeometry NandGeometry::from_profile(const Profile &p) {
  NandGeometry g;
  g.pipelines = p.pipelines ? p.pipelines : 1;
  g.banks = p.banks;
  g.pads = p.pads_per_bank;
  g.dies = uint32_t(p.get_u64("geometry.dies", 1));
  g.blocks = p.eb_count;
  g.pages = p.pages_per_eb;
  g.page_bytes = p.page_bytes;
  g.spare_bytes = uint32_t(p.get_u64("geometry.spare_bytes", 64));
  if (g.dies == 0) g.dies = 1;
  return g;
}

}  // namespace cardsim
