// EB header chunk of the LEB map; see brellan_lebmap_header.h.
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/media/brellan_mac_hdr.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// Number of header copies passed to the codec: the pads of a plane less the header pad, but at
// least 1. 16 pads with a header pad give 15.
uint32_t copies(const brellan_lebmap *m) {
  const uint32_t d = m->g.pads - (m->g.header_pads ? 1u : 0u);
  return d == 0 ? 1u : d;
}

// Flags live in byte 1 of the status word, hence the shift by 8: flag 0x4 is bit 0x400, and the EB
// status in byte 0 is untouched.
void set_flag(brellan_lebmap *m, uint32_t eb, uint32_t flag, bool on) {
  uint32_t &w = m->rec[eb][BRELLAN_LEBMAP_W_STATUS];
  if (on) w |= flag << 8;
  else w &= ~(flag << 8);
}

// Stores seed and randomizer mode (0, 1, 2) in the record.
void set_seed_mode(brellan_lebmap *m, uint32_t eb, uint16_t seed, uint32_t mode) {
  uint32_t *r = m->rec[eb];
  r[BRELLAN_LEBMAP_W_SEED] = seed;
  // Both mode bits are cleared first, so mode 0 is stored as neither bit and a change of mode
  // never leaves two set.
  set_flag(m, eb, BRELLAN_LEBMAP_F_RAND_MODE1 | BRELLAN_LEBMAP_F_RAND_MODE2, false);
  if (mode == 1) set_flag(m, eb, BRELLAN_LEBMAP_F_RAND_MODE1, true);
  if (mode == 2) set_flag(m, eb, BRELLAN_LEBMAP_F_RAND_MODE2, true);
}

}  // namespace

namespace {

// Draws the EB's seed from gen, stores it with mode 2 and builds the
// header chunk in buf[0, C).
void build_header(brellan_lebmap *m, uint8_t *buf, uint32_t eb, brellan_rand_gen *gen) {
  set_flag(m, eb, BRELLAN_LEBMAP_F_HEADER_BAD, false);
  uint16_t seed = 0;
  if (!m->g.ecc_bypass) {
    // Zero and the erased marker are drawn again because the read path rejects a zero seed outside
    // ECC bypass and takes the marker for an erased EB. In bypass the seed stays 0.
    do seed = uint16_t(brellan_rand_gen_next(gen));
    while (seed == 0 || seed == BRELLAN_MAC_ERASED_SEED);
  }
  set_seed_mode(m, eb, seed, 2);
  brellan_mac_hdr hdr{};
  hdr.seed = seed;
  hdr.mode = 3;  // header mode = randomizer mode + 1
  // Only the mask of bank 0, plane 0 is recorded in the header; brellan_lebmap_read_eb_header
  // applies it to each plane of bank 0.
  hdr.pads = m->rec[eb][BRELLAN_LEBMAP_W_MASK(0, 0)] & BRELLAN_MAC_PAD_BITS;
  std::memset(buf, 0, m->g.chunk_data);
  brellan_mac_hdr_build(m->codec, &hdr, buf, copies(m), m->g.chunk_data, gen, 1);
}

}  // namespace

// The statistics are reset before the header is built, so the pad mask it carries is the base mask
// and not the one from before the reset.
void brellan_lebmap_write_header_chunk(brellan_lebmap *m, uint8_t *buf, uint32_t eb) {
  if (eb >= m->g.eb_count) return;
  brellan_lebmap_reset_eb_stats(m, eb);
  build_header(m, buf, eb, &m->gen);
}

// Unlike brellan_lebmap_write_header_chunk, this keeps the EB's current plane masks and draws the
// seed from the caller's generator.
void brellan_lebmap_open_eb_header(brellan_lebmap *m, uint8_t *buf, uint32_t eb, brellan_rand_gen *gen) {
  if (eb >= m->g.eb_count || gen == nullptr) return;
  build_header(m, buf, eb, gen);
}

namespace {

// The seed and mode of every usable EB but the copies, from its header.
int restore_seeds_locked(brellan_lebmap *m) {
  if (m->media.read == nullptr || m->page_buf == nullptr) return 0;
  uint8_t *buf = m->page_buf;
  // Taking the buffer out of the map for the whole scan marks it as lent; a call that finds it
  // already lent restores nothing and returns 0.
  m->page_buf = nullptr;
  int restored = 0;
  for (uint32_t eb = 0; eb < m->g.eb_count; eb++) {
    if (eb == m->copy_eb[0] || eb == m->copy_eb[1] || brellan_lebmap_get_eb_status(m, eb) != 0) continue;
    // An uncorrectable answer (-1024) still brings the chunk's bytes: the
    // header is on every data pad and decodes from any that read well.
    int rc = m->media.read(m->media.ctx, uint16_t(eb), 0, 0, buf, m->g.chunk_data);
    if (rc != 0 && rc != -1025 && rc != -1024) continue;
    uint16_t seed = 0;
    uint8_t mode = 0;
    uint32_t pads = 0;
    // An EB whose header does not decode is passed over with its record unchanged: no bad-header
    // flag is set here, and the decoded pad mask is not applied either.
    if (brellan_lebmap_decode_header(m, buf, rc == 0, &seed, &mode, &pads) != 0 || mode < 1 || mode > 3) continue;
    set_seed_mode(m, eb, seed, uint32_t(mode - 1));
    restored++;
  }
  m->page_buf = buf;
  return restored;
}

}  // namespace

int brellan_lebmap_restore_seeds(brellan_lebmap *m) {
  if (m == nullptr) return 0;
  norwyn_mutex_lock(&m->mutex);
  const int n = restore_seeds_locked(m);
  norwyn_mutex_unlock(&m->mutex);
  return n;
}


// Returns -EINVAL when the codec cannot decode the chunk and -ENOENT when it decodes to the erased
// seed. The outputs are written only on success.
int brellan_lebmap_decode_header(brellan_lebmap *m, const uint8_t *chunk, bool clean, uint16_t *seed, uint8_t *mode,
                                 uint32_t *pads) {
  brellan_mac_geom geom{copies(m), copies(m)};
  brellan_mac_hdr hdr{};
  int rc = brellan_mac_hdr_decode(m->codec, chunk, m->g.chunk_data, &hdr, &geom, clean ? 0 : 0, 1);
  if (rc != 0) return -EINVAL;
  if (hdr.seed == BRELLAN_MAC_ERASED_SEED) return -ENOENT;
  *seed = hdr.seed;
  *mode = hdr.mode;
  *pads = hdr.pads;
  return 0;
}

int brellan_lebmap_read_eb_header(brellan_lebmap *m, uint8_t *buf, uint32_t eb) {
  if (eb >= m->g.eb_count || m->media.read == nullptr) return -EINVAL;
  int rc = m->media.read(m->media.ctx, uint16_t(eb), 0, 0, buf, m->g.chunk_data);
  // -1025 means the data was corrected, so decoding goes on; any other error marks the header bad.
  if (rc != 0 && rc != -1025) {
    set_flag(m, eb, BRELLAN_LEBMAP_F_HEADER_BAD, true);
    return rc;
  }
  uint16_t seed = 0;
  uint8_t mode = 0;
  uint32_t pads = 0;
  rc = brellan_lebmap_decode_header(m, buf, rc == 0, &seed, &mode, &pads);
  // An erased EB has no header to be bad, so this returns before the flag is set.
  if (rc == -ENOENT) return rc;
  if (rc == 0 && (mode < 1 || mode > 3)) rc = -EINVAL;
  if (rc == 0 && seed == 0 && !m->g.ecc_bypass) rc = -EINVAL;
  if (rc != 0) {
    set_flag(m, eb, BRELLAN_LEBMAP_F_HEADER_BAD, true);
    return rc;
  }
  // The header stores the mode plus one, so 1 to 3 become randomizer modes 0 to 2.
  set_seed_mode(m, eb, seed, uint32_t(mode - 1));
  const uint32_t all = m->g.pads >= 32 ? 0xFFFFFFFFu : (1u << m->g.pads) - 1u;
  // Only bank 0 is updated, so only its layout needs recomputing; the other banks keep their
  // masks.
  for (uint32_t p = 0; p < m->g.planes; p++) m->rec[eb][BRELLAN_LEBMAP_W_MASK(0, p)] = pads & all;
  brellan_lebmap_compute_bank_layout(m, 0, eb, m->rec[eb]);
  return 0;
}
