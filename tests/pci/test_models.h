// Small model functions for PCI tests.
#pragma once

#include <atomic>

#include "platform/pci_config_space.h"
#include "platform/pci_model.h"

// An endpoint with a 256-byte configuration space and an optional BAR 0,
// counting configuration writes.
class TinyFunction : public platform::PciFunction {
 public:
  explicit TinyFunction(uint16_t vendor = 0x1234, uint16_t device = 0x5678, uint64_t bar0 = 0)
      : cfg_(256), bar0_(bar0) {
    cfg_.init16(0, vendor);
    cfg_.init16(2, device);
    cfg_.set_write_mask(4, 2, 0x0547);
  }
  uint32_t config_size() const override { return cfg_.size(); }
  uint32_t config_read(uint32_t o, unsigned w) override { return cfg_.read(o, w); }
  void config_write(uint32_t o, unsigned w, uint32_t v) override {
    writes++;
    cfg_.write(o, w, v);
  }
  uint64_t bar_size(int bar) const override { return bar == 0 ? bar0_ : 0; }
  platform::ConfigSpace &config() { return cfg_; }
  std::atomic<int> writes{0};

 private:
  platform::ConfigSpace cfg_;
  uint64_t bar0_;
};

// A bridge: type-1 header with writable bus numbers.
class TinyBridge : public platform::PciFunction {
 public:
  TinyBridge() : cfg_(256) {
    cfg_.init16(0, 0x10B5);
    cfg_.init16(2, 0x0001);
    cfg_.init8(0x0E, 1);
    cfg_.set_write_mask(0x18, 4, 0x00FFFFFF);
  }
  uint32_t config_size() const override { return cfg_.size(); }
  uint32_t config_read(uint32_t o, unsigned w) override { return cfg_.read(o, w); }
  void config_write(uint32_t o, unsigned w, uint32_t v) override { cfg_.write(o, w, v); }

 private:
  platform::ConfigSpace cfg_;
};
