// Pipeline attach and detach, the interrupt entry and the automatic
// attach; see brellan_attach.h.
#include "kernel/brellan/card/brellan_attach.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/card/brellan_devinit.h"
#include "kernel/brellan/card/brellan_hw.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "abi/pci/ids.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/brellan/card/brellan_datapipe.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// The data path gets the first look: when brellan_datapipe_intr returns true its `handled` value
// is final and the status register is not touched here. Otherwise only the low two status bits
// count, and the same bits are written back. A raw status of 0x6 is masked to 2, 2 is written, and
// the answer is 1.
int default_intr_service(brellan_pipeline *pl) {
  int handled = 0;
  if (brellan_datapipe_intr(pl, &handled)) return handled;
  uint32_t status = brellan_ctrl_read(&pl->csr, BRELLAN_REG_INTR_STATUS) & 3u;
  if (status == 0) return 0;
  brellan_ctrl_write(&pl->csr, BRELLAN_REG_INTR_STATUS, status);
  return 1;
}

// The two answers differ in the log: attach_body prints an error for -ENODEV but keeps quiet on
// -EAGAIN.
int default_attach_body(norwyn_nand_device *dev) { return dev->attach_disabled ? -EAGAIN : -ENODEV; }

// Subsystem labels: (subsystem vendor, subsystem device, label). A row
// applies only with a label; the ids are an OEM's.
struct subsystem_label {
  uint16_t vendor, device;
  const char *label;
};
// A label carries its own trailing space because the slot number is printed straight after it:
// subsystem device 0x0101 in slot 4 becomes "<product> Slot 4". Rows with a null label never
// match, so those boards are named by PCI name.
const subsystem_label brellan_subsystem_label[3] = {
    {KQOR_PCI_VENDOR_ID, 0x0101, "Slot "},
    {KQOR_PCI_VENDOR_ID, 0x0102, nullptr},
    {KQOR_PCI_VENDOR_ID, 0x0103, nullptr},
};

// Automatic attach bookkeeping (under qor_attach_lk).
uint32_t attach_pending = 0;
// Tested under the same lock as the increment of attach_pending, so an attach is either counted
// before the refusal or turned away, with no state between.
bool attach_refused = false;
// Attach threads that have not yet left the driver's code (atomic): the
// module stop waits for them before the attach lock goes away.
uint32_t attach_threads = 0;

}  // namespace

int (*brellan_intr_fast_pipeline)(brellan_pipeline *pl) = default_intr_service;
int (*qor_auto_attach_body)(norwyn_nand_device *dev) = default_attach_body;

// Reads product_name, pci_dev and slot_number, so these must be filled in first. A slot number of
// 0 skips the labels and falls back to the PCI name.
void brellan_set_display_name(norwyn_nand_device *dev) {
  const char *product = dev->product_name[0] ? dev->product_name : "Brellan";
  kqor_pci_dev *pdev = dev->pci_dev;
  uint32_t subvendor = kqor_pci_get_subsystem_vendor(pdev);
  uint32_t subdevice = kqor_pci_get_subsystem_device(pdev);
  for (const subsystem_label &row : brellan_subsystem_label) {
    if (row.label && row.vendor == subvendor && row.device == subdevice && dev->slot_number != 0) {
      kqor_snprintf(dev->display_name, sizeof dev->display_name, "%s %s%d", product, row.label,
                    int(dev->slot_number));
      return;
    }
  }
  kqor_snprintf(dev->display_name, sizeof dev->display_name, "%s %s", product, kqor_pci_name(pdev));
}

// Pipeline 0 has to be attached before pipeline 1, which takes card->devices[0] as its master. On
// success the device stays in card->devices[index] until detach; on failure it is freed here and a
// negative error returned.
int brellan_pci_attach_pipeline(kqor_pci_dev *pdev, brellan_pci_control *card, uint32_t index,
                                uint32_t card_number, int numa_node) {
  if (index >= BRELLAN_MAX_PIPELINES) return -EINVAL;
  norwyn_nand_device *dev = static_cast<norwyn_nand_device *>(kqor_malloc_node(sizeof *dev, numa_node));
  if (dev == nullptr) {
    kqor_err("%s: failed to get memory for device control structure\n", card->name);
    return -ENOMEM;
  }
  kqor_memset(dev, 0, sizeof *dev);
  // Kept on the stack because each attempt below zeroes the whole device; the name is copied back
  // in every time.
  char irq_name[BRELLAN_IRQ_NAME_LEN];
  kqor_snprintf(irq_name, sizeof irq_name, "brellan-%s-%u", kqor_pci_name(pdev), index);

  int rc = 0;
  // The handler may run as soon as the request succeeds; it finds the slots still empty and skips
  // them. The cookie is the card, not the device, so the interrupt outlives a failed pipeline and
  // detach releases it by irq_installed.
  if (index == 0) {
    rc = kqor_request_irq(pdev, irq_name, card);
    if (rc != 0) {
      kqor_err("%s: IRQ request failed\n", card->name);
      kqor_free(dev, sizeof *dev);
      return rc;
    }
    card->irq_installed = true;
  }
  // Pairs with the acquire load in brellan_intr_fast: a handler that sees the pointer also sees
  // the zeroed device, whose clear interrupts_active flag makes it pass on.
  __atomic_store_n(&card->devices[index], dev, __ATOMIC_RELEASE);
  card->pipeline_count++;

  norwyn_nand_device *master = index == 0 ? dev : card->devices[0];
  // Pass 0 is the normal attempt and passes 1 to 3 are the retries, four in all. Only -EAGAIN from
  // the registration comes round again; other errors leave the loop for the cleanup below.
  for (uint32_t k = 0; k <= BRELLAN_ATTACH_RETRIES; k++) {
    kqor_memset(dev, 0, sizeof *dev);
    kqor_memcpy(dev->irq_name, irq_name, sizeof dev->irq_name);
    dev->pipeline_index = index;
    kqor_snprintf(dev->display_name, sizeof dev->display_name, "%s %s.%u", "Brellan", kqor_pci_name(pdev), index);
    dev->pci_dev = pdev;
    dev->slot_number = uint8_t(kqor_pci_get_slot(pdev));
    dev->numa_node = uint32_t(numa_node);
    brellan_csr_windows_setup(&dev->csr, card->bar, index == 1 ? 1 : 0, card->csr.indirect);
    // Finds out how registers are reached: if the firmware version register reads back the marker
    // after this write, the window is switched to indirect access. This must come before the
    // revision read, which depends on the right mode.
    brellan_ctrl_write(&dev->csr, BRELLAN_INDIRECT_SELECT, BRELLAN_INDIRECT_SELECT);
    if (brellan_ctrl_read(&dev->csr, BRELLAN_REG_FW_VERSION) == BRELLAN_INDIRECT_MARKER) dev->csr.indirect = true;
    uint32_t revision = brellan_ctrl_read(&dev->csr, BRELLAN_REG_FW_REVISION);
    if (revision == 0) {
      kqor_err("%s: Failed to communicate with the card. This may be due to incompatible firmware or a "
               "hardware failure. Please contact Customer Support.\n",
               dev->display_name);
      rc = -EINVAL;
      break;
    }
    dev->blkdev_major = 0;  // no block devices of its own in this port
    if (k > 0)
      kqor_info("%s: stuck flush request on startup detected, retry iteration %u of %u...\n", dev->display_name, k,
                BRELLAN_ATTACH_RETRIES);
    rc = brellan_nand_device_init(dev, card_number, index, master);
    if (rc < 0) break;
    brellan_set_display_name(dev);
    kqor_info("%s: Found device %s (%s) on pipeline %u\n", card->name, dev->dev_name, dev->display_name, index);
    rc = brellan_nand_device_register(dev);
    // On the last pass (k = 3) -EAGAIN is no longer retried and falls through to the failure test
    // below.
    if (rc == -EAGAIN && k < BRELLAN_ATTACH_RETRIES) continue;
    if (rc < 0) break;
    if (k > 0) kqor_info("%s: stuck flush request got better on retry.\n", dev->dev_name);
    kqor_info("%s: probed %s\n", dev->display_name, dev->dev_name);
    return rc;
  }

  // The count drops only together with a filled slot, so pipeline_count stays equal to the number
  // of devices published.
  if (card->devices[index] != nullptr) {
    __atomic_store_n(&card->devices[index], nullptr, __ATOMIC_RELEASE);
    card->pipeline_count--;
  }
  brellan_nand_release(&dev->pipeline.nand);  // tables of a channel bring-up
  kqor_free(dev, sizeof *dev);
  kqor_err("%s: Driver probe on pipeline %u failed with error %d: %s\n", card->name, index, rc, iqor_strerror(rc));
  return rc;
}

// Returns nonzero when some pipeline's service handled the interrupt. With two pipelines, only one
// whose low status bits are set is serviced; with a single pipeline the service is called even
// when both bits are clear and decides for itself.
int brellan_intr_fast(int irq, brellan_pci_control *card) {
  if (card == nullptr) return 0;
  int handled = 0;
  for (uint32_t i = 0; i < BRELLAN_MAX_PIPELINES; i++) {
    norwyn_nand_device *dev = __atomic_load_n(&card->devices[i], __ATOMIC_ACQUIRE);
    if (dev == nullptr || __atomic_load_n(&dev->interrupts_active, __ATOMIC_ACQUIRE) == 0) continue;
    uint32_t status = brellan_ctrl_read(&dev->pipeline.csr, BRELLAN_REG_INTR_STATUS);
    if ((status & 3u) != 0 || card->pipeline_count == 1) handled |= brellan_intr_fast_pipeline(&dev->pipeline);
  }
  return handled;
}

void brellan_pci_detach(kqor_pci_dev *pdev) {
  brellan_pci_control *card = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(pdev));
  if (card == nullptr) return;
  // Holds the devices between the two passes: card->devices stays filled until the interrupt is
  // released, and the second pass then empties and frees.
  norwyn_nand_device *devs[BRELLAN_MAX_PIPELINES] = {};
  // The master last: the further pipelines refer to it.
  for (int i = int(BRELLAN_MAX_PIPELINES) - 1; i >= 0; i--) {
    norwyn_nand_device *dev = card->devices[i];
    if (dev == nullptr) continue;
    brellan_device_stop(dev);
    brellan_intr_active_clear(dev);
    devs[i] = dev;
  }
  if (card->bar != nullptr) {
    kqor_csr_write(1, card->csr.pcie + 4 * 25);
    kqor_csr_write(2, card->csr.pcie + 0);
  }
  // Once the handler is gone no interrupt entry can still look at a device.
  if (card->irq_installed) kqor_free_irq(pdev, card);
  card->irq_installed = false;
  for (int i = int(BRELLAN_MAX_PIPELINES) - 1; i >= 0; i--) {
    if (devs[i] == nullptr) continue;
    __atomic_store_n(&card->devices[i], nullptr, __ATOMIC_RELEASE);
    card->pipeline_count--;
    brellan_nand_device_unregister(devs[i]);
    brellan_nand_release(&devs[i]->pipeline.nand);  // tables of a channel bring-up
    kqor_free(devs[i], sizeof *devs[i]);
  }
  // MSI may be turned off only after the interrupt using it has been freed.
  if (card->msi) kqor_pci_disable_msi(pdev);
  card->msi = false;
  // The mapping goes after the devices, whose windows point into it.
  if (card->bar != nullptr) kqor_iounmap(const_cast<uint8_t *>(card->bar));
  card->bar = nullptr;
  kqor_pci_set_drvdata(pdev, nullptr);
  kqor_free(card, sizeof *card);
}

// ---- automatic attach ----

namespace {

// Wakes waiters only when the last pending attach ends: with two pending, the first call just
// lowers the count to 1.
void attach_done(void) {
  norwyn_spin_lock(&qor_attach_lk);
  if (--attach_pending == 0) norwyn_condvar_broadcast(&qor_attach_cv);
  norwyn_spin_unlock(&qor_attach_lk);
}

// Runs on the attach thread or in the caller, and expects the caller to have raised attach_pending
// already. The result is stored before attach_done, so whoever is woken there can read
// last_attach_result.
int attach_body(norwyn_nand_device *dev) {
  int rc = qor_auto_attach_body(dev);
  if (rc != 0 && rc != -EAGAIN)
    kqor_err("%s: auto attach failed with error %s: %s\n", dev->dev_name, iqor_strerror_sym(rc), iqor_strerror(rc));
  dev->last_attach_result = rc;
  attach_done();
  return rc;
}

// attach_pending can reach zero while this thread is still inside attach_done, which is why its
// exit is counted separately.
int attach_thread(void *arg) {
  attach_body(static_cast<norwyn_nand_device *>(arg));
  __atomic_fetch_sub(&attach_threads, 1u, __ATOMIC_RELEASE);  // the thread's last touch of driver data
  return 0;
}

}  // namespace

// An answer of 0 does not prove the device attached: it also covers auto attach switched off, a
// refusal, and a thread merely started. The outcome of an attach that ran is in
// last_attach_result.
int qor_auto_attach_device(norwyn_nand_device *dev) {
  if (!auto_attach) {
    kqor_info("%s: not auto attaching device %s.\n", dev->dev_name, dev->display_name);
    return 0;
  }
  norwyn_spin_lock(&qor_attach_lk);
  if (attach_refused) {
    norwyn_spin_unlock(&qor_attach_lk);
    return 0;
  }
  attach_pending++;
  norwyn_spin_unlock(&qor_attach_lk);
  if (parallel_attach) {
    // Counted before the thread exists, since it may finish and subtract itself before the create
    // call returns.
    __atomic_fetch_add(&attach_threads, 1u, __ATOMIC_ACQ_REL);
    int rc = norwyn_create_kthread(attach_thread, dev, int(dev->numa_node), "%s-attach", dev->dev_name);
    if (rc == 0) return 0;
    // Only the thread count is taken back; attach_pending stays raised because attach_body below
    // lowers it.
    __atomic_fetch_sub(&attach_threads, 1u, __ATOMIC_ACQ_REL);
    kqor_err("%s: cannot start the attach thread (%d); attaching in place\n", dev->dev_name, rc);
  }
  return attach_body(dev);
}

void qor_auto_attach_wait(void) {
  norwyn_spin_lock(&qor_attach_lk);
  while (attach_pending > 0) norwyn_condvar_timedwait(&qor_attach_cv, &qor_attach_lk, 10000000);
  norwyn_spin_unlock(&qor_attach_lk);
}

// A snapshot: the number may have changed by the time the caller uses it.
uint32_t qor_auto_attach_pending(void) {
  norwyn_spin_lock(&qor_attach_lk);
  uint32_t n = attach_pending;
  norwyn_spin_unlock(&qor_attach_lk);
  return n;
}

// The order matters: refusing first stops the pending count from rising again, then the wait
// drains it, and the last loop polls because a leaving thread signals no condition variable.
void qor_auto_attach_quiesce(void) {
  norwyn_spin_lock(&qor_attach_lk);
  attach_refused = true;
  norwyn_spin_unlock(&qor_attach_lk);
  qor_auto_attach_wait();
  while (__atomic_load_n(&attach_threads, __ATOMIC_ACQUIRE) != 0) kqor_msleep(1);
}

// Attaches turned away in the meantime are not made up for; they need a new call to
// qor_auto_attach_device.
void qor_auto_attach_allow(void) {
  norwyn_spin_lock(&qor_attach_lk);
  attach_refused = false;
  norwyn_spin_unlock(&qor_attach_lk);
}
