// A private root with model cards on the bus and the driver loaded over
// them, for the probe and attach tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/core/card.h"
#include "cardsim/board/firmware_regs.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/module/module.h"
#include "platform/klog.h"
#include "platform/miscdev.h"
#include "platform/procfs.h"
#include "platform/thread.h"

using Settings = std::map<std::string, std::string>;

// Module parameters a test changes, restored afterwards.
struct ParamGuard {
  // Whole buffers are kept, not just the strings, so restoring also overwrites what a test left
  // behind the terminator.
  char include[KQOR_PARAM_TEXT_SIZE], exclude[KQOR_PARAM_TEXT_SIZE];
  // These read the parameters when the guard is constructed, so it must be declared before the
  // test changes any.
  int force = force_minimal_mode, bg = background_attach, aa = auto_attach, pa = parallel_attach;
  ParamGuard() {
    memcpy(include, include_devices, sizeof include);
    memcpy(exclude, exclude_devices, sizeof exclude);
  }
  // Only the two lists and these four integers come back. A test that changes another parameter,
  // such as use_workqueue, restores it by itself.
  ~ParamGuard() {
    memcpy(include_devices, include, sizeof include);
    memcpy(exclude_devices, exclude, sizeof exclude);
    force_minimal_mode = force;
    background_attach = bg;
    auto_attach = aa;
    parallel_attach = pa;
  }
};

inline void set_text_param(char *param, const std::string &v) {
  // Clearing everything first keeps the last byte zero, so a value too long for the buffer is cut
  // and still terminated.
  memset(param, 0, KQOR_PARAM_TEXT_SIZE);
  strncpy(param, v.c_str(), KQOR_PARAM_TEXT_SIZE - 1);
}

// The constructor sets up the root directory and plugs the cards, so they are on the bus before
// load() starts the module. Load and unload may be repeated over the same cards. The root variable
// and the module belong to the whole process, so only one rig should live at a time.
class Rig {
 public:
  // Each entry holds one card's settings, and an empty one keeps the defaults: {{}, {}} gives two
  // default cards.
  Rig(std::initializer_list<Settings> cards) : Rig(std::vector<Settings>(cards)) {}
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
  explicit Rig(const std::vector<Settings> &cards) {
    char tmpl[] = "/tmp/h10-probe.XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    root_ = mkdtemp(tmpl);
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
#if defined(__SANITIZE_THREAD__)
    // The thread checker cannot see inside the FUSE library: a file where
    // the tree's mount point would be keeps the view from being mounted.
    mkdir((root_ + "/proc").c_str(), 0700);
    FILE *f = fopen((root_ + "/proc/norwyn").c_str(), "w");
    if (f) fclose(f);
#endif
    for (size_t i = 0; i < cards.size(); i++) {
      cardsim::Profile p = cardsim::Profile::defaults(int(i));
      std::string text, err;
      // Settings are laid over the defaults as text lines, for example "firmware.pipelines = 2".
      for (const auto &kv : cards[i]) text += kv.first + " = " + kv.second + "\n";
      EXPECT_TRUE(p.parse(text, &err)) << err;
      std::string dir = root_ + "/cards/" + std::to_string(i);
      // The parent has to exist before the card's own directory. From the second card on it is
      // already there and this call just fails.
      mkdir((root_ + "/cards").c_str(), 0700);
      mkdir(dir.c_str(), 0700);
      auto card = cardsim::Card::create(p, dir, int(i));
      EXPECT_TRUE(card->plug());
      cards_.push_back(std::move(card));
    }
  }
  ~Rig() {
    // The driver is stopped before the cards it is bound to are destroyed, and the directory goes
    // last. After a failed load loaded_ is false, so no stop is run.
    if (loaded_) unload();
    cards_.clear();
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }

  int load() {
    // Taken before the start, so said() and log() cover this load and its unload but no earlier
    // one.
    mark_ = platform_klog_mark();
    int rc = init_module();
    loaded_ = rc == 0;
    return rc;
  }
  void unload() {
    cleanup_module();
    loaded_ = false;
  }

  bool exists(const std::string &host_path) const { return access((root_ + host_path).c_str(), F_OK) == 0; }
  // The text may match anywhere in a line: "waiting for userspace tool(s)" also counts the "done
  // waiting" line.
  size_t said(const char *needle) const { return platform_klog_count_since(mark_, needle); }
  std::string log() const {
    std::string all;
    for (const std::string &l : platform_klog_lines_since(mark_)) all += l;
    return all;
  }
  cardsim::Card &card(size_t i) { return *cards_.at(i); }
  const char *pci_name(size_t i) { return kqor_pci_name(cards_.at(i)->pci_dev()); }
  // Tests read a null result as the driver not being bound to the card. An index past the last
  // card throws from at().
  brellan_pci_control *control(size_t i) {
    return static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(cards_.at(i)->pci_dev()));
  }
  const std::string &root() const { return root_; }

 private:
  std::string root_;
  std::vector<std::unique_ptr<cardsim::Card>> cards_;
  uint64_t mark_ = 0;
  bool loaded_ = false;
};

// Nothing the module made outlives its stop.
inline void expect_clean_stop() {
  EXPECT_EQ(platform_misc_count(), 0);
  EXPECT_EQ(platform_procfs_count(), 0);
  // Threads may need a moment to end, so they get up to 200 waits of 10 ms, two seconds in all.
  // Devices and proc entries must be gone at once.
  for (int i = 0; i < 200 && platform_thread_count() > 0; i++) usleep(10000);
  EXPECT_EQ(platform_thread_count(), 0);
}
