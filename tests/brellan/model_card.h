// A model card on the platform bus with one pipeline object wired to its
// register BAR, for tests of the card-management code.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/board/i2c_devices.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/pci.h"

struct ModelCard {
  explicit ModelCard(cardsim::Profile p = cardsim::Profile::defaults(0), const std::string &dir = "") {
    static bool once = [] {
      iqor_init_memory();
      norwyn_mutex_init(&brellan_i2s_adapter_mutex, "qor_i2s_adapter");
      norwyn_init_spin(&indirect_read_spinlock, "qor_indir_read");
      return true;
    }();
    (void)once;
    profile = p;
    card = cardsim::Card::create(p, dir, 0);
    card->plug();
    platform_pci_enable_device(card->pci_dev());
    bar_len = p.bar_size;
    bar = static_cast<volatile uint8_t *>(
        kqor_ioremap_nocache(platform_pci_resource_start(card->pci_dev(), p.register_bar), bar_len));
    i2c = card->find_component<cardsim::I2cComponent>();
    dev = new_device(0, nullptr);
  }
  ~ModelCard() {
    for (auto *d : devices) {
      std::free(d);
    }
    kqor_iounmap(const_cast<uint8_t *>(bar));
    card.reset();
  }
  // A further device object on the same card (pipeline `index`), sharing
  // the slot's owner word when `slot` is given.
  norwyn_nand_device *new_device(uint32_t index, brellan_throttle_slot *slot) {
    auto *d = static_cast<norwyn_nand_device *>(std::calloc(1, sizeof(norwyn_nand_device)));
    brellan_pipeline *master = devices.empty() ? nullptr : &devices[0]->pipeline;
    brellan_pipeline_wire(&d->pipeline, d, index, master, bar, false, slot);
    std::snprintf(d->display_name, sizeof(d->display_name), "wyc%u", index);
    d->bus_name = d->display_name;
    devices.push_back(d);
    return d;
  }
  brellan_pipeline *pl() { return &dev->pipeline; }

  cardsim::Profile profile;
  std::unique_ptr<cardsim::Card> card;
  volatile uint8_t *bar = nullptr;
  uint64_t bar_len = 0;
  cardsim::I2cComponent *i2c = nullptr;
  norwyn_nand_device *dev = nullptr;
  std::vector<norwyn_nand_device *> devices;
};
