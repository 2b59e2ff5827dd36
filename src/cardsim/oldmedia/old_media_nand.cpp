// The older format's media in the NAND array: old_media_nand.h.
#include "cardsim/oldmedia/old_media_nand.h"

#include <cstring>

#include "cardsim/board/factory_prom.h"
#include "cardsim/coding/keystream.h"
#include "cardsim/nand/nand.h"
#include "cardsim/oldmedia/old_bch.h"
#include "cardsim/oldmedia/old_media.h"

namespace cardsim {

uint32_t old_media_page_bytes(const NandGeometry &g, uint32_t data_pads, uint32_t chunk_bytes,
                              uint32_t chunk_data_bytes) {
  if (chunk_bytes == 0) return 0;
  return uint32_t(uint64_t(data_pads) * g.raw_page() / chunk_bytes * chunk_data_bytes);
}

void old_media_scramble(uint32_t seed, uint32_t page, uint32_t unit_bytes, std::vector<uint8_t> &bytes) {
  const uint64_t first = uint64_t(page) * bytes.size() / unit_bytes;
  for (size_t u = 0; u * unit_bytes < bytes.size(); u++) {
    const size_t n = bytes.size() - u * unit_bytes < unit_bytes ? bytes.size() - u * unit_bytes : unit_bytes;
    keystream_apply(uint16_t((first + u + seed) & kSeedRunMask), bytes.data() + u * unit_bytes, n);
  }
}

bool lay_old_media(const Profile &p, NandArray &array, uint32_t chunk_bytes, uint32_t chunk_data_bytes,
                   bool check_bytes, std::string *error) {
  if (p.get_u64("old_media.enabled", 0) == 0) return true;
  const NandGeometry &g = array.geometry();
  const uint32_t data_pads = uint32_t(p.get_u64("nand.data_pads", g.pads ? g.pads - 1 : 0));
  const uint32_t cb = chunk_bytes, db = check_bytes ? chunk_data_bytes : chunk_bytes;
  const uint32_t logical = old_media_page_bytes(g, data_pads, cb, db);
  if (data_pads == 0 || data_pads > g.pads || g.banks == 0 || logical == 0) {
    *error = "old_media: the row holds no whole ECC chunk";
    return false;
  }
  // Media of the weak 11-bit code holds 240-byte codewords of 224 data
  // bytes where the current format's ECC chunks hold data.
  const std::string ecc = p.get_string("old_media.ecc", "current");
  if (ecc != "current" && ecc != "bch11") {
    *error = "old_media.ecc: current or bch11, not " + ecc;
    return false;
  }
  const bool bch11 = ecc == "bch11";
  // The 11-bit code's codewords fill the whole raw row of the data pads
  // (the older format had no chunks of the current ECC): its pages are
  // read in raw mode, which takes the raw row.
  const uint32_t raw_row = data_pads * g.raw_page();
  const uint32_t codewords = raw_row / OldBch::kCodewordBytes;
  const uint32_t old_page = bch11 ? codewords * OldBch::kDataBytes : logical;
  // The media's shape is the card's unless the profile says otherwise.
  Profile shaped = p;
  auto dflt = [&](const char *key, uint64_t v) {
    if (p.get_string(key, "").empty()) shaped.set(key, std::to_string(v));
  };
  dflt("old_media.eb_count", g.blocks);
  dflt("old_media.pages_per_eb", uint64_t(g.pages) * g.banks);
  dflt("old_media.page_bytes", old_page);
  OldMedia m;
  if (!m.load(shaped, error)) return false;
  if (m.page_bytes() != old_page || m.eb_count() > g.blocks) {
    *error = "old_media: pages of " + std::to_string(old_page) + " bytes in at most " + std::to_string(g.blocks) +
             " EBs on this card";
    return false;
  }
  const uint32_t chunks = logical / db, nand_bytes = bch11 ? raw_row : chunks * cb;
  const uint32_t per_pad = (nand_bytes + data_pads - 1) / data_pads;
  const uint32_t pages = uint32_t(p.get_u64("old_media.pages_per_eb", uint64_t(g.pages) * g.banks));
  std::vector<uint8_t> row(size_t(per_pad) * data_pads, 0xFF), lane(per_pad);
  // The older software wrote the pages after the first with the card's
  // randomizer on (the EB's seed; the first page's header fields carry
  // their own software scrambling), unless the profile says it was off.
  // Media of the 11-bit code was written with it off.
  const uint64_t randomizer = p.get_u64("old_media.randomizer", 1);
  if (randomizer > 1) {
    *error = "old_media.randomizer: 0 or 1";
    return false;
  }
  const OldBch bch;
  for (uint32_t eb = 0; eb < m.eb_count(); eb++) {
    for (uint32_t q = 0; q < pages; q++) {
      std::vector<uint8_t> bytes = m.page(eb, q);
      bool erased = true;
      for (uint8_t v : bytes) erased &= v == 0xFF;
      if (erased) continue;
      if (randomizer && !bch11 && q > 0 && m.seed_of(eb) != 0) old_media_scramble(m.seed_of(eb), q, db, bytes);
      if (bch11) {
        std::vector<uint8_t> coded(size_t(codewords) * OldBch::kCodewordBytes, 0xFF);
        for (uint32_t c = 0; c < codewords; c++)
          bch.encode(bytes.data() + size_t(c) * OldBch::kDataBytes, coded.data() + size_t(c) * OldBch::kCodewordBytes);
        bytes.swap(coded);
      }
      std::fill(row.begin(), row.end(), 0xFF);
      if (bch11) {
        // The older format's own code in the stored bytes: its codewords
        // back to back from the row's first byte to the last whole one of
        // the raw row (the bytes after it stay 0xFF), no chunks of the
        // current ECC (a raw read gives them back; a normal read of the
        // first chunk's data the first codewords).
        std::memcpy(row.data(), bytes.data(), size_t(codewords) * OldBch::kCodewordBytes);
      } else {
        for (uint32_t c = 0; c < chunks; c++) {
          std::memcpy(row.data() + size_t(c) * cb, bytes.data() + size_t(c) * db, db);
          if (cb > db) put_check_bytes(bytes.data() + size_t(c) * db, db, row.data() + size_t(c) * cb + db, cb - db);
        }
      }
      const uint32_t bank = q % g.banks, page = q / g.banks;
      for (uint32_t k = 0; k < data_pads; k++) {
        for (uint32_t j = 0; j < per_pad; j++) lane[j] = row[size_t(j) * data_pads + k];
        if (array.program(bank, k, eb, page, lane.data(), lane.size()) != kStatusOk) {
          *error = "old_media: the program of EB " + std::to_string(eb) + " page " + std::to_string(q) + " failed";
          return false;
        }
      }
    }
  }
  return true;
}

std::vector<uint8_t> old_media_identity_prom(const Profile &p) {
  MidImageBuilder b;
  b.add_identity(p.serial + 0x100000ull, "ADAPTER", "older form", "1198", "rev 1");
  return b.image();
}

}  // namespace cardsim
