// The model card: PCI function, register BAR and interrupt of one board.
//
// A Card is built from a card directory (Card::open: the profile there, or
// the defaults written there on first use) or from a profile given in full
// (Card::create). Building it lays out the register map of the frame (below)
// and then runs every registered component factory (component.h), which may
// claim registers. plug() puts the card on the platform's PCI bus (one or two
// switch ports above the function, so the driver sees a parent bridge) and
// starts the components; a registered driver is probed before plug returns.
// unplug() (also run by the destructor) stops the components and takes the
// card off the bus, which removes the driver from it first.
//
// Register BAR (pci.register_bar, 0 or 5; pci.bar_size bytes, default 128 KiB):
//   pipeline 0: ctrl 0x8000, dma0 0x0000, dma1 0x2000, pcie 0x4000
//   pipeline 1: ctrl 0x10000, dma0 0x0200, dma1 0x2100, pcie 0x4100
// Every access is dispatched by offset: a claimed range goes to its
// component, a plain register keeps the last value written (initial values
// from the profile), and any other offset reads 0xCAFECAFE and drops writes;
// both are counted. Accesses are 32-bit; a 64-bit access is two 32-bit ones
// (low word first). On a profile with firmware.indirect set, a direct read
// of a controller register at or above 0x40 (other than the window select
// 0xFFC and claims marked direct) reads 0xCAFECAFE; the value is read by
// writing the register's offset to ctrl + 0xFFC and reading ctrl + 0x3C.
// Writes are always direct.
//
// Interrupts: post_interrupt(pipeline, bits) sets bits of that pipeline's
// interrupt status register (ctrl + 0x504; writing 1s clears them) and
// raises the card's interrupt, which the platform delivers on the device's
// interrupt thread. It may be called from any model thread, also from
// inside a register handler: the raise never runs driver code itself.
//
// All methods are thread-safe; claims and plain-register declarations are
// accepted only while the card is being built (from component factories).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cardsim/core/component.h"
#include "cardsim/faults/faults.h"
#include "cardsim/core/profile.h"
#include "cardsim/board/switch_port.h"
#include "platform/pci_config_space.h"
#include "platform/pci_model.h"

namespace cardsim {

// Window bases of a pipeline inside the register BAR.
struct Windows {
  uint32_t ctrl, dma0, dma1, pcie;
};
constexpr uint32_t kCtrlWindowSize = 0x2000;
constexpr uint32_t kIndirectSelect = 0xFFC;  // ctrl-relative
constexpr uint32_t kIndirectData = 0x3C;     // ctrl-relative
constexpr uint32_t kIntrStatus = 0x504;      // ctrl-relative
constexpr uint32_t kUnmodelled = 0xCAFECAFE;
// Configuration space layout of the card function.
constexpr uint32_t kPmCap = 0x40, kMsiCap = 0x50, kPcieCap = 0x60;

// Handlers of a claimed range; offsets are BAR offsets, accesses 32-bit.
// `direct`: the range answers direct reads also on a card whose controller
// reads otherwise go through the indirect window (a block the driver always
// reads directly, such as the two-wire bus).
struct RegisterOps {
  std::function<uint32_t(uint32_t offset)> read;
  std::function<void(uint32_t offset, uint32_t value)> write;
  bool direct = false;
};

class Card : public platform::PciFunction {
 public:
  static std::unique_ptr<Card> open(const std::string &dir, int index, std::string *error);
  // Uses `profile` as given; `dir` (may be empty) is only handed to components.
  static std::unique_ptr<Card> create(const Profile &profile, const std::string &dir, int index);
  ~Card() override;
  Card(const Card &) = delete;
  Card &operator=(const Card &) = delete;

  // Puts the card on the bus of PCI domain `domain`: false when no slot is
  // free on the root bus.
  bool plug(int domain = 0);
  void unplug();
  bool plugged() const { return dev_.load() != nullptr; }

  const Profile &profile() const { return profile_; }
  const std::string &dir() const { return dir_; }
  int index() const { return index_; }
  int pipelines() const { return int(profile_.pipelines); }
  static Windows windows(int pipeline);

  platform_pci_dev *pci_dev() const { return dev_.load(); }
  // The switch port right above the function (the downstream port).
  platform_pci_dev *bridge_dev() const { return bridge_dev_; }
  SwitchPort *downstream_port() const { return ports_.empty() ? nullptr : ports_.back().get(); }
  platform::ConfigSpace &config() { return cfg_; }

  // ---- register map (building time only) ----
  void claim(uint32_t bar_offset, uint32_t length, RegisterOps ops, const char *owner);
  void claim_ctrl(int pipeline, uint32_t reg, uint32_t length, RegisterOps ops, const char *owner);
  void add_plain(uint32_t bar_offset, uint32_t initial);
  // Called on every configuration access of the function, on the caller's
  // thread: before a read (`write` false, value 0) and after a write has
  // been applied. Building time only.
  using ConfigObserver = std::function<void(bool write, uint32_t offset, unsigned width, uint32_t value)>;
  void observe_config(ConfigObserver fn);

  // ---- register state ----
  // Value of a plain register (no side effects); kUnmodelled for others.
  uint32_t peek(uint32_t bar_offset) const;
  // Sets a plain register as the hardware would; ignored for other offsets.
  void poke(uint32_t bar_offset, uint32_t value);
  uint32_t peek_ctrl(int pipeline, uint32_t reg) const { return peek(windows(pipeline).ctrl + reg); }
  void poke_ctrl(int pipeline, uint32_t reg, uint32_t value) { poke(windows(pipeline).ctrl + reg, value); }
  // 32-bit accesses as the driver would make them (dispatch included).
  uint32_t bar_read32(uint32_t bar_offset);
  void bar_write32(uint32_t bar_offset, uint32_t value);

  uint64_t unmodelled_reads() const { return unmodelled_reads_; }
  uint64_t unmodelled_writes() const { return unmodelled_writes_; }
  uint64_t indirect_refusals() const { return indirect_refusals_; }
  // The first distinct unmodelled offsets touched (at most 64).
  std::vector<uint32_t> unmodelled_offsets() const;
  // Unmodelled reads per offset, in offset order (at most kUnmodelledReadOffsets
  // distinct offsets; reads at further offsets are in unmodelled_reads() only).
  std::map<uint32_t, uint64_t> unmodelled_read_counts() const;
  // One line for a log: "card <index>: <n> unmodelled register reads" and,
  // when there were some, ": 0x1234 x2, 0x5678 x1" (every offset counted).
  std::string unmodelled_read_report() const;
  static constexpr size_t kUnmodelledReadOffsets = 256;

  // ---- fault rules (faults.h): the profile's fault.<n> lines, then any
  // rules a test adds; checked on register accesses, two-wire
  // transactions and DMA transfers ----
  FaultTable &faults() { return faults_; }

  // ---- interrupts ----
  void post_interrupt(int pipeline, uint32_t status_bits);
  uint32_t interrupt_status(int pipeline) const;
  void clear_interrupt_status(int pipeline, uint32_t bits);

  // ---- PCI Express events ----
  // Sets error bits (low four bits) in the device status of the function,
  // or of switch port `level` (0 = the downstream port above the card).
  void raise_pcie_error(uint16_t bits);
  void raise_port_error(int level, uint16_t bits);

  // ---- DMA, for components ----
  int dma_from_host(uint64_t bus, void *dst, size_t len);
  int dma_to_host(uint64_t bus, const void *src, size_t len);

  template <class T>
  T *find_component() const {
    for (const auto &c : components_)
      if (auto *t = dynamic_cast<T *>(c.get())) return t;
    return nullptr;
  }

  // ---- platform::PciFunction ----
  uint32_t config_size() const override { return cfg_.size(); }
  uint32_t config_read(uint32_t offset, unsigned width) override {
    for (const ConfigObserver &f : config_observers_) f(false, offset, width, 0);
    return cfg_.read(offset, width);
  }
  void config_write(uint32_t offset, unsigned width, uint32_t value) override {
    cfg_.write(offset, width, value);
    for (const ConfigObserver &f : config_observers_) f(true, offset, width, value);
  }
  uint64_t bar_size(int bar) const override { return bar == profile_.register_bar ? profile_.bar_size : 0; }
  void set_bar_address(int bar, uint64_t address) override;
  uint64_t mmio_read(int bar, uint64_t offset, unsigned width) override;
  void mmio_write(int bar, uint64_t offset, unsigned width, uint64_t value) override;
  void attached(platform_pci_dev *dev) override;
  void detached() override;

 private:
  Card(const Profile &profile, const std::string &dir, int index);
  void build();
  void build_config();
  void build_registers();
  uint32_t read_direct(uint32_t off);
  uint32_t dispatch_read(uint32_t off);
  void dispatch_write(uint32_t off, uint32_t value);
  bool dma_fault(uint64_t direction, uint64_t bus, size_t len, int *rc, uint8_t *corrupt);
  void note_unmodelled(uint32_t off);
  uint32_t unmodelled_read(uint32_t off, uint32_t answer);
  int pipeline_of_ctrl(uint32_t off, uint32_t *rel) const;

  Profile profile_;
  std::string dir_;
  int index_;
  bool building_ = true;

  platform::ConfigSpace cfg_;
  std::vector<ConfigObserver> config_observers_;  // fixed once built
  std::vector<std::unique_ptr<SwitchPort>> ports_;  // top first
  // Posts and transfers hold dev_mu_ shared, so the device record cannot go
  // away under them.
  std::atomic<platform_pci_dev *> dev_{nullptr};
  mutable std::shared_mutex dev_mu_;
  platform_pci_dev *bridge_dev_ = nullptr;
  platform_pci_dev *top_dev_ = nullptr;

  // Per dword of the BAR: 0 unmodelled, 1 plain, 2 + i claimed by claims_[i].
  std::vector<uint16_t> kind_;
  std::unique_ptr<std::atomic<uint32_t>[]> plain_;
  struct Claim {
    uint32_t start, length;
    RegisterOps ops;
    std::string owner;
  };
  std::vector<Claim> claims_;
  std::atomic<uint32_t> intr_status_[2];

  std::atomic<uint64_t> unmodelled_reads_{0}, unmodelled_writes_{0}, indirect_refusals_{0};
  mutable std::mutex note_mu_;
  std::set<uint32_t> unmodelled_seen_;
  std::map<uint32_t, uint64_t> unmodelled_read_counts_;

  FaultTable faults_;
  std::vector<std::unique_ptr<Component>> components_;
  bool started_ = false;
};

}  // namespace cardsim
