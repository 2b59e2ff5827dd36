// Shape of a card's NAND array, from its profile.
//
// A card has `pipelines` x `banks` banks (chip enables). Every bank has
// `pads` pads (byte lanes of the NAND bus); one pad of one bank is one chip,
// which holds `dies` dies of `blocks` erase blocks of `pages` pages; a
// page holds `page_bytes` data bytes and `spare_bytes` spare bytes, and
// the model keeps both (the raw page). Blocks of a chip are counted over
// its dies (die d holds blocks d x blocks .. (d + 1) x blocks - 1).
//
// Chip index (fault targets, the journal) = bank x pads + pad, bank
// counted over all pipelines (pipeline p's bank b is p x banks + b).
#pragma once

#include <cstdint>

namespace cardsim {

struct Profile;

struct NandGeometry {
  uint32_t pipelines = 1;
  uint32_t banks = 0;  // per pipeline
  uint32_t pads = 0;
  uint32_t dies = 1;
  uint32_t blocks = 0;  // per die
  uint32_t pages = 0;
  uint32_t page_bytes = 0;
  uint32_t spare_bytes = 0;

  // geometry.* keys of the profile (README.md); firmware.pipelines.
  static NandGeometry from_profile(const Profile &p);

  uint32_t raw_page() const { return page_bytes + spare_bytes; }
  uint32_t all_banks() const { return pipelines * banks; }
  uint32_t chips() const { return all_banks() * pads; }
  uint32_t chip_blocks() const { return dies * blocks; }
  uint64_t chip_pages() const { return uint64_t(chip_blocks()) * pages; }
  uint64_t total_pages() const { return chips() * chip_pages(); }
  uint64_t total_bytes() const { return total_pages() * raw_page(); }
  uint32_t chip(uint32_t bank, uint32_t pad) const { return bank * pads + pad; }
  // Index of a page over the whole array (chip major).
  uint64_t page_index(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page) const {
    return (uint64_t(chip(bank, pad)) * chip_blocks() + block) * pages + page;
  }
  bool valid(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page) const {
    return bank < all_banks() && pad < pads && block < chip_blocks() && page < pages;
  }
  // Bits of the page number in a row address (pages rounded up to a power of two).
  uint32_t page_bits() const {
    uint32_t b = 0;
    while ((1u << b) < pages) b++;
    return b;
  }
};

}  // namespace cardsim
