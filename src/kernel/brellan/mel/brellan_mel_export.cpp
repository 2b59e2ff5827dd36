// The media event log's export record for the tools; see brellan_mel.h.
//
//   0   u32  total length: 165 + the entity bytes
//   4   u32  pads per bank and plane
//   8   u32  planes
//   12  u32  banks
//   16  u32  EB count
//   20  u32  export version 3
//   24  u32  program time (day stamp of copy 0's image)
//   28  129  serial number, NUL-terminated
//   157 u32  primary map EB
//   161 u32  shadow map EB
//   165 ...  the entities in order, without page markers
#include <cerrno>

#include "kernel/brellan/mel/brellan_mel.h"
#include "kernel/port/shim/kqor_uaccess.h"
#include "kernel/port/util/kqor_string.h"

namespace {

void put32(uint8_t *p, uint32_t v) { kqor_memcpy(p, &v, 4); }

}  // namespace

int brellan_mel_export(brellan_mel *mel, void *user, const brellan_mel_export_info *info) {
  uint32_t size = 0;
  if (kqor_copy_from_user(&size, user, 4) != 0) return -EFAULT;
  if (mel->map_mutex) norwyn_mutex_lock(mel->map_mutex);
  const uint64_t need = BRELLAN_MEL_EXPORT_HEADER + brellan_mel_bytes(mel);
  int rc = 0;
  if (need > size) {
    const uint32_t want = uint32_t(need + 4096u);
    if (mel->map_mutex) norwyn_mutex_unlock(mel->map_mutex);
    return kqor_copy_to_user(user, &want, 4) != 0 ? -EFAULT : -ENOSPC;
  }
  uint8_t h[BRELLAN_MEL_EXPORT_HEADER] = {};
  put32(h + 0, uint32_t(need));
  put32(h + 4, mel->geo.pads);
  put32(h + 8, mel->geo.planes);
  put32(h + 12, mel->geo.banks);
  put32(h + 16, mel->geo.eb_count);
  put32(h + 20, BRELLAN_MEL_EXPORT_VERSION);
  put32(h + 24, info ? info->program_time : 0);
  if (info && info->serial)
    for (uint32_t i = 0; i < 128 && info->serial[i]; i++) h[28 + i] = uint8_t(info->serial[i]);
  put32(h + 157, mel->map_eb[0]);
  put32(h + 161, mel->map_eb[1]);
  uint8_t *out = static_cast<uint8_t *>(user);
  if (kqor_copy_to_user(out, h, sizeof h) != 0) rc = -EFAULT;
  out += sizeof h;
  for (const brellan_mel_chunk *c = mel->head; c && rc == 0; c = c->next) {
    if (kqor_copy_to_user(out, c->data, c->used) != 0) rc = -EFAULT;
    out += c->used;
  }
  if (mel->map_mutex) norwyn_mutex_unlock(mel->map_mutex);
  return rc;
}
