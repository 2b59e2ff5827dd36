// Identity, version and configuration codes.
#include <cstdlib>
#include <cstring>

#include "kernel/core/kqor_info.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/core/qor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_modparam.h"

namespace {

// The version bounds and the minimum revision are compiled in. The firmware version handler hands
// them to the tool beside the readings and does not compare the two itself.
#define FW_MIN_VERSION 0x70040Du
#define FW_MAX_VERSION 0x700800u
#define FW_MIN_REVISION 109322u
#define REG_FW_VERSION 0x1208u
#define REG_REVISION 0xD0u
#define REG_REVISION_ALT 0x120Cu
#define REG_PENDING_VERSION 0x1258u
#define REG_PENDING_REVISION 0x1268u
#define REG_HW_CLASS 0x1200u
// Unlike the other REG_ names this is a value, not an offset: handlers compare what they read with
// it.
#define REG_UNMODELLED 0xCAFECAFEu

// A card without a read service yields 0, which a caller cannot tell from a register that holds 0.
// Handlers built on this therefore report zeros on such a card instead of failing.
uint32_t read_reg(norwyn_nand_device *dev, brellan_pipeline *pl, uint32_t offset) {
  if (dev->card == nullptr || dev->card->read_register == nullptr) return 0;
  return dev->card->read_register(pl, offset);
}

// A pipeline without a master link counts as its own master, so the result can be used without a
// null check. Identity data is taken through this, so a secondary channel answers with its
// master's data.
brellan_pipeline *master_of(brellan_pipeline *pl) {
  return pl->master != nullptr ? pl->master : pl;
}

bool is_minimal(const norwyn_nand_device *dev) {
  return (dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) != 0;
}

// Both conditions must hold: a client of another kind, or a device client that is not in the
// attached state, counts as no client.
bool client_attached(brellan_pipeline *pl) {
  return pl->client_kind == QOR_CLIENT_KIND_DEVICE &&
         qor_state_value(&pl->client_state) == QOR_CLIENT_ATTACHED;
}

// Text into a fixed field: at most field - 1 characters, the rest zero.
void put_text(char *dst, const char *src, size_t field) {
  // Clearing the whole field first supplies the terminating NUL and keeps old bytes from reaching
  // the tool. A null source leaves the field empty.
  memset(dst, 0, field);
  // The source is scanned for at most field - 1 bytes, so a longer text is cut: 20 characters into
  // a 16-byte field leave 15 and a NUL. The field size must be at least 1, or the subtraction
  // wraps.
  if (src != nullptr) memcpy(dst, src, strnlen(src, field - 1));
}

// Large records live on the heap, cleared.
template <typename T>
T *alloc_record() {
  // Returns null when memory runs out, which each caller must check. The record has to go back
  // through free_record with the same type.
  T *r = static_cast<T *>(kqor_malloc(sizeof(T)));
  if (r != nullptr) memset(r, 0, sizeof(T));
  return r;
}
template <typename T>
void free_record(T *r) {
  // The size passed here must equal the one allocated, which holds as long as T is the type given
  // to alloc_record.
  kqor_free(r, sizeof(T));
}

}  // namespace

NORWYN_HANDLER(norwyn_ioctl_get_channel_count) {
  uint32_t count = dev->channel_count;
  return norwyn_copy_out(arg, &count, sizeof count);
}

NORWYN_HANDLER(norwyn_ioctl_get_api_version) {
  norwyn_ioctl_api_version_t rec = {NORWYN_API_VERSION_MAJOR, NORWYN_API_VERSION_MINOR};
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_version_string) {
  // The text and its NUL only; the rest of the caller's buffer stays.
  return norwyn_copy_out(arg, NORWYN_VERSION_TEXT, sizeof NORWYN_VERSION_TEXT);
}

NORWYN_HANDLER(norwyn_ioctl_get_driver_info) {
  auto *rec = alloc_record<norwyn_ioctl_driver_info_t>();
  if (rec == nullptr) return -ENOMEM;
  // Mode 2 covers both a minimal device and one whose last attach ended for lack of memory;
  // otherwise the mode is 1.
  rec->mode = (is_minimal(dev) || dev->last_attach_result == -ENOMEM) ? 2 : 1;
  rec->api_major = NORWYN_API_VERSION_MAJOR;
  rec->api_minor = NORWYN_API_VERSION_MINOR;
  // The release parts are text, and the explicit base 10 keeps a leading zero from selecting
  // octal: "010" gives 10, not 8.
  rec->release_major = uint32_t(strtoul(NORWYN_RELEASE_MAJOR_TEXT, nullptr, 10));
  rec->release_minor = uint32_t(strtoul(NORWYN_RELEASE_MINOR_TEXT, nullptr, 10));
  rec->release_micro = uint32_t(strtoul(NORWYN_RELEASE_MICRO_TEXT, nullptr, 10));
  rec->release_build = uint32_t(strtoul(NORWYN_RELEASE_BUILD_TEXT, nullptr, 10));
  rec->leb_map_present = pl->lebmap_absent ? 0 : 1;
  rec->upgrade_in_progress = pl->upgrade_pending ? 1 : 0;
  // A running conversion overrides both flags set just above, so the map is reported present even
  // when lebmap_absent is set.
  if (pl->vc_conversion) {
    rec->leb_map_present = 1;
    rec->upgrade_in_progress = 1;
  }
  put_text(rec->version_text, NORWYN_VERSION_TEXT, sizeof rec->version_text);
  // The result is held so that the record is freed on a failed copy too.
  int rc = norwyn_copy_out(arg, rec, sizeof *rec);
  free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_get_device_type) {
  norwyn_ioctl_device_type_t rec;
  // The record is read in first, so fields not set below return to the tool as it sent them.
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  rec.kind = 2;
  put_text(rec.client_name, pl->client_name, sizeof rec.client_name);
  put_text(rec.device_name, dev->dev_name, sizeof rec.device_name);
  rec.api_major = NORWYN_API_VERSION_MAJOR;
  rec.api_minor = NORWYN_API_VERSION_MINOR;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_pci_info) {
  norwyn_ioctl_pci_info_t rec;
  memset(&rec, 0, sizeof rec);  // the filler leaves the last bytes alone
  // The card's own service takes precedence and the PCI device is the fallback. With neither, the
  // tool gets a zeroed record and success.
  if (dev->card != nullptr && dev->card->get_pci_info != nullptr) {
    dev->card->get_pci_info(dev, &rec);
  } else if (dev->pci_dev != nullptr) {
    rec.bus = uint8_t(kqor_pci_get_bus(dev->pci_dev));
    rec.device = uint8_t(kqor_pci_get_devicenum(dev->pci_dev));
    rec.function = uint8_t(kqor_pci_get_function(dev->pci_dev));
    rec.slot = uint8_t(kqor_pci_get_slot(dev->pci_dev));
    rec.vendor_id = kqor_pci_get_vendor(dev->pci_dev);
    rec.device_id = kqor_pci_get_devnum(dev->pci_dev);
    rec.subsystem_vendor_id = uint16_t(kqor_pci_get_subsystem_vendor(dev->pci_dev));
    rec.subsystem_device_id = uint16_t(kqor_pci_get_subsystem_device(dev->pci_dev));
    rec.domain = uint16_t(kqor_pci_get_domain(dev->pci_dev));
  }
  // Cleared after the filler has run, so nothing it may have left in these bytes reaches the tool.
  memset(rec.reserved18, 0, sizeof rec.reserved18);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_pci_resource) {
  norwyn_ioctl_pci_resource_t rec = {0, 0};
  // Both outputs are zeroed before either source is tried, so a BAR that nobody can describe reads
  // as absent.
  auto bar = [&](int n, uint64_t *start, uint64_t *len) {
    *start = *len = 0;
    if (dev->card != nullptr && dev->card->get_bar != nullptr) {
      dev->card->get_bar(dev, n, start, len);
    } else if (dev->pci_dev != nullptr) {
      *start = kqor_pci_resource_start(dev->pci_dev, n);
      *len = kqor_pci_resource_len(dev->pci_dev, n);
    }
  };
  bar(5, &rec.start, &rec.length);
  // BAR 5 is preferred, but a zero start or a zero length is enough to replace both values with
  // those of BAR 0. If that is absent too, zeros are returned with success.
  if (rec.start == 0 || rec.length == 0) bar(0, &rec.start, &rec.length);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_nand_id) {
  norwyn_ioctl_nand_id_t rec;
  memset(&rec, 0, sizeof rec);
  rec.manufacturer_id = pl->nand_id[0];
  rec.device_id = pl->nand_id[1];
  // The length is that of the destination, so nand_id must hold at least that many bytes. The
  // first two bytes appear here again as well as in their own fields.
  memcpy(rec.id_bytes, pl->nand_id, sizeof rec.id_bytes);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_fw_versions) {
  // A bad channel is refused before any of its registers is read.
  if (qor_state_value(&pl->channel_state) == NORWYN_CHANNEL_BAD) return -ENXIO;
  norwyn_ioctl_fw_versions_t rec;
  memset(&rec, 0, sizeof rec);
  rec.fw_version = read_reg(dev, pl, REG_FW_VERSION);
  // Two readings send the handler to the alternate register. For 105900 the alternate value is
  // raised by 100000, so 9322 there is reported as 109322; for REG_UNMODELLED it is taken
  // unchanged. Other readings are reported as they are.
  uint32_t rev = read_reg(dev, pl, REG_REVISION);
  if (rev == 105900u)
    rev = read_reg(dev, pl, REG_REVISION_ALT) + 100000u;
  else if (rev == REG_UNMODELLED)
    rev = read_reg(dev, pl, REG_REVISION_ALT);
  rec.controller_revision = rev;
  rec.min_fw_version = FW_MIN_VERSION;
  rec.max_fw_version = FW_MAX_VERSION;
  rec.min_revision = FW_MIN_REVISION;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_unactivated_versions) {
  norwyn_ioctl_unactivated_versions_t rec;
  memset(&rec, 0, sizeof rec);
  uint32_t v = read_reg(dev, pl, REG_PENDING_VERSION);
  // A set top bit leaves the record zero, so 0x80000001 reports nothing while 0x00700500 is passed
  // on. REG_UNMODELLED also has its top bit set and needs its own test to be passed through.
  if ((v & 0x80000000u) == 0 || v == REG_UNMODELLED) {
    rec.version = v;
    rec.revision = read_reg(dev, pl, REG_PENDING_REVISION);
  }
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_smp_versions) {
  norwyn_ioctl_smp_versions_t rec;
  memset(&rec, 0, sizeof rec);
  // The length is that of the source array, so the record must be no smaller than it; any bytes
  // beyond stay zero.
  memcpy(&rec, master_of(pl)->smp_versions, sizeof master_of(pl)->smp_versions);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

// The board information is the card's identity PROM location keys 0 to 7
// as the master pipeline keeps them: key 1 (adapter PROM) lands at +16 and
// key 3 (main board PROM) at +48, where the library takes its MID request
// headers from.
static_assert(sizeof(norwyn_ioctl_board_info_t) <= sizeof(brellan_pipeline::peripheral_keys),
              "board information is a prefix of the peripheral keys");

NORWYN_HANDLER(norwyn_ioctl_get_board_info) {
  norwyn_ioctl_board_info_t rec;
  // The copy fills the whole record, so no clearing is needed first, and the assertion above keeps
  // it within the key array.
  memcpy(&rec, master_of(pl)->peripheral_keys, sizeof rec);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_device_info) {
  auto *rec = alloc_record<norwyn_ioctl_device_info_t>();
  if (rec == nullptr) return -ENOMEM;
  put_text(rec->device_name, dev->dev_name, sizeof rec->device_name);
  put_text(rec->identity_text, pl->identity_text, sizeof rec->identity_text);
  put_text(rec->serial_number, pl->serial_number, sizeof rec->serial_number);
  // Only the low seven bits decide: 0x82 masks to 2 and gives class 1. Anything else gives class
  // 2, including the 0 read on a card without a read service.
  rec->hardware_class = (read_reg(dev, pl, REG_HW_CLASS) & 0x7F) == 2 ? 1 : 2;
  put_text(rec->bus_name, norwyn_nand_get_bus_name(dev), sizeof rec->bus_name);
  // Without an attached client the UUID stays zero from the allocation.
  if (client_attached(pl) && pl->client_uuid != nullptr)
    memcpy(rec->uuid, pl->client_uuid, sizeof rec->uuid);
  brellan_pipeline *m = master_of(pl);
  // The identity blocks come from the master's device, which need not be the one addressed. If the
  // master has none, they stay zero.
  if (m->dev != nullptr) {
    memcpy(rec->identity_block_a, m->dev->identity_block[0], sizeof rec->identity_block_a);
    memcpy(rec->identity_block_b, m->dev->identity_block[1], sizeof rec->identity_block_b);
  }
  // A minimal device does not ask the card, so both flush fields stay zero.
  if (!is_minimal(dev) && dev->card != nullptr && dev->card->get_powercut_flush_state != nullptr)
    dev->card->get_powercut_flush_state(pl, &rec->powercut_flush_supported,
                                        &rec->powercut_flush_enabled);
  rec->is_master = m == pl ? 1 : 0;
  rec->pipeline_index = uint8_t(pl->index);
  rec->controller_count = uint8_t(dev->controller_count);
  int rc = norwyn_copy_out(arg, rec, sizeof *rec);
  free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_mid_query) {
  auto *rec = alloc_record<norwyn_ioctl_mid_request_t>();
  if (rec == nullptr) return -ENOMEM;
  int rc = norwyn_copy_in(rec, arg, sizeof *rec);
  // Operation 0 reads an image. Any other value configures the virtual controller, with the card
  // told only whether it was 2, and that path copies nothing back to the tool.
  if (rc == 0 && rec->operation == 0) {
    if (rec->reserved16 != 0) {
      rc = -EINVAL;
    } else {
      rc = -EFAULT;  // no image can be had
      if (dev->card != nullptr && dev->card->mid_read_cached != nullptr)
        rc = dev->card->mid_read_cached(master_of(pl), rec->key, rec->image);
      // The record goes back even when the card's read failed, and a failed copy replaces the
      // card's result.
      int crc = norwyn_copy_out(arg, rec, sizeof *rec);
      if (crc != 0) rc = crc;
    }
  } else if (rc == 0) {
    // Configuring the virtual controller rewrites the identity PROM: while
    // the device is locked only the lock's owner may do it.
    if (__atomic_load_n(&pl->lock_count, __ATOMIC_ACQUIRE) != 0 &&
        norwyn_ioctl_caller_pid(NORWYN_LOCK_NO_OWNER) != pl->lock_owner) {
      kqor_info("%s: IOCTL 0x%x unsupported in lock mode\n", norwyn_nand_get_bus_name(dev),
                NORWYN_IOCTL_MID_QUERY);
      rc = -EINVAL;
    } else if (dev->card == nullptr || dev->card->configure_virtual_controller == nullptr) {
      rc = -EOPNOTSUPP;
    } else {
      rc = dev->card->configure_virtual_controller(master_of(pl), rec->operation == 2,
                                                   rec->argument);
    }
  }
  free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_mid_set) {
  auto *rec = alloc_record<norwyn_ioctl_mid_request_t>();
  uint8_t *work = static_cast<uint8_t *>(kqor_malloc(NORWYN_MID_IMAGE_SIZE));
  int rc = 0;
  // Either allocation may fail alone, so the error is carried in rc and the cleanup at the end
  // frees whichever one succeeded.
  if (rec == nullptr || work == nullptr) rc = -ENOMEM;
  if (rc == 0) rc = norwyn_copy_in(rec, arg, sizeof *rec);
  if (rc == 0) {
    // The work image starts with eight bytes that are zero except for the 16-bit length 1024 in
    // the first two, in host byte order. The rest is filled with 0xFF before the card receives it.
    memset(work, 0, 8);
    uint16_t len = 1024;
    memcpy(work, &len, sizeof len);
    memset(work + 8, 0xFF, NORWYN_MID_IMAGE_SIZE - 8);
    rc = -EOPNOTSUPP;
    if (dev->card != nullptr && dev->card->mid_write != nullptr)
      rc = dev->card->mid_write(master_of(pl), rec, work);
  }
  if (work != nullptr) kqor_free(work, NORWYN_MID_IMAGE_SIZE);
  if (rec != nullptr) free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_reload_mid) {
  if (dev->card == nullptr || dev->card->midprom_load_all == nullptr) return -EOPNOTSUPP;
  // Restarting the channel clears its append point: not under a storage
  // device or a running format.
  if (pl->client_kind != QOR_CLIENT_KIND_NONE || pl->client_device != nullptr) return -EBUSY;
  // The PROM data must load before the restart; if loading fails, the channel is not restarted.
  int rc = dev->card->midprom_load_all(pl, dev);
  if (rc != 0) return rc;
  // The load has already succeeded, so a card without a restart service still answers success.
  if (dev->card->restart_channel == nullptr) return 0;
  return dev->card->restart_channel(pl);
}

NORWYN_HANDLER(norwyn_ioctl_get_nv_flags) {
  norwyn_ioctl_nv_flags_t rec;
  memset(&rec, 0, sizeof rec);
  qor_nv_format_info fi;
  memset(&fi, 0, sizeof fi);
  // This is the answer when the card has no NV service; the zeroed record is still copied out with
  // it.
  int rc = -1;
  if (dev->card != nullptr && dev->card->nv_get_format_info != nullptr)
    rc = dev->card->nv_get_format_info(dev, &fi);
  // The flag bytes are the NV data's, filled whenever the card has NV data
  // (also when it holds no stored format).
  rec.endurance_meter_reset = fi.endurance_meter_reset;
  rec.nv_scan_skipped = fi.nv_scan_skipped;
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_get_timestamps) {
  norwyn_ioctl_timestamps_t rec = {0, 0};
  // The service fills eight values, of which only the first and the last are reported.
  uint64_t usage[8] = {0};
  int rc = -1;
  if (!is_minimal(dev) && dev->card != nullptr && dev->card->nv_get_usage != nullptr)
    rc = dev->card->nv_get_usage(dev, usage);
  if (rc == 0) {
    rec.origin_time = usage[0];
    rec.first_use_time = usage[7];
  } else {
    // Every failure is folded into -1, so the card's own error code does not reach the tool, which
    // gets zero times.
    rc = -1;
  }
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_config_enum_size) {
  norwyn_ioctl_config_size_t rec = {0, 0};
  int rc = qorcfg_enum_get_size(&rec);
  // The record is copied out whatever the lookup returned, and a copy error takes precedence over
  // the lookup's result.
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_config_get) {
  auto *rec = alloc_record<norwyn_ioctl_config_param_t>();
  if (rec == nullptr) return -ENOMEM;
  int rc = norwyn_copy_in(rec, arg, sizeof *rec);
  if (rc == 0) {
    // The lookup works in place on the tool's record, which is copied back even when it fails.
    rc = qorcfg_get(rec);
    int crc = norwyn_copy_out(arg, rec, sizeof *rec);
    if (crc != 0) rc = crc;
  }
  free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_config_set) {
  auto *rec = alloc_record<norwyn_ioctl_config_set_t>();
  if (rec == nullptr) return -ENOMEM;
  int rc = norwyn_copy_in(rec, arg, sizeof *rec);
  if (rc == 0) rc = qorcfg_set(rec);
  if (rc == 0) {
    // The parameter's file shows the new value.
    const qor_config_entry *e = qor_config_find(rec->name, NORWYN_CONFIG_SET_NAME_LEN);
    // Reached only after a successful set. An entry without a backing variable has no parameter to
    // announce.
    if (e != nullptr && e->variable != nullptr) kqor_param_changed(e->variable);
  }
  free_record(rec);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_config_enumerate) {
  const uint32_t s = config_table_count * QOR_CONFIG_ENUM_BYTES_PER_NAME;
  // The first 8 bytes stand in for the header, so offsets in this buffer match those in the tool's
  // buffer.
  const size_t total = 8 + size_t(s) + 1;  // room for the final NUL of an empty table
  char *buf = static_cast<char *>(kqor_malloc(total));
  if (buf == nullptr) return -ENOMEM;
  memset(buf, 0, total);
  norwyn_ioctl_config_names_t hdr;
  int rc = norwyn_copy_in(&hdr, arg, sizeof hdr);
  // The size must match exactly: a larger buffer is refused just like a smaller one.
  if (rc == 0 && hdr.buffer_size != s) rc = -ENOMEM;
  uint32_t used = 0;
  if (rc == 0) rc = qorcfg_enumerate(&used, buf + 8);
  // Only the bytes used are written, behind the tool's own header, which stays untouched: 40 used
  // bytes land at offsets 8 to 47.
  if (rc == 0 && used != 0) rc = norwyn_copy_out(norwyn_user_offset(arg, 8), buf + 8, used);
  kqor_free(buf, total);
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_info_node) {
  norwyn_ioctl_info_request_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  // The payload area follows the request record directly in the tool's buffer, so its address is
  // derived from the record's size. On an error the record is not copied back.
  int rc = info_ioctl_proc(&rec, norwyn_user_offset(arg, sizeof rec));
  if (rc != 0) {
    kqor_info("%s: Error from info_ioctl_proc %d\n", norwyn_nand_get_bus_name(dev), rc);
    return rc;
  }
  return norwyn_copy_out(arg, &rec, sizeof rec);
}
