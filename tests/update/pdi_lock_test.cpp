// Two update workers programming two cards' controller boards at once take
// turns: the PDI lock keeps their register traffic apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/rux/handles/update/xmega_steps.h"
#include "model_port.h"
#include "pdi_images.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Records when a programmer first and last touched its card.
class timed_port : public rux::reg_port {
 public:
  explicit timed_port(rux::reg_port &inner) : inner_(inner) {}
  uint32_t read32(uint32_t reg) override {
    mark();
    return inner_.read32(reg);
  }
  void write32(uint32_t reg, uint32_t value) override {
    mark();
    inner_.write32(reg, value);
  }
  // A default time point stands for "not touched yet". One worker uses each port and the test
  // reads both fields only after the join, so they need no lock.
  clock_type::time_point first{}, last{};

 private:
  // Called before the access is forwarded, so last is the start of the final access, not its end.
  void mark() {
    auto now = clock_type::now();
    if (first == clock_type::time_point{}) first = now;
    last = now;
  }
  rux::reg_port &inner_;
};

TEST(PdiLock, ConcurrentControllerStepsTakeTurns) {
  ASSERT_EQ(rux::pdi_lock_init(), 0);
  rux::xmega_step_options o;
  o.image.pdi.erase_settle_ms = 5;
  o.image.pdi.fuse_settle_ms = 1;
  o.image.pdi.page_settle_ms = 1;
  o.reset_settle_ms = 5;
  const std::vector<uint8_t> img =
      xmega_container({{rux::kMcu_fuses, bytes(2, 1)}, {rux::kMcu_application, bytes(1500, 3)}});
  constexpr int kWorkers = 3;
  // Each timed port refers to its model port, and that to its card. The unique_ptr elements keep
  // the objects in place while the vectors grow, and reverse destruction order frees the users
  // first.
  std::vector<std::unique_ptr<cardsim::Card>> cards;
  std::vector<std::unique_ptr<model_port>> ports;
  std::vector<std::unique_ptr<timed_port>> timed;
  for (int i = 0; i < kWorkers; i++) {
    cards.push_back(make_model_card());
    ports.push_back(std::make_unique<model_port>(*cards.back()));
    timed.push_back(std::make_unique<timed_port>(*ports.back()));
  }
  // Sized before the threads start, so each worker writes its own slot and nothing moves. A slot
  // left at -9 fails the checks.
  std::vector<int> results(kWorkers, -9);
  std::vector<int32_t> status(kWorkers, -9);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; i++)
    workers.emplace_back(
        [&, i] { results[i] = rux::program_ctrl_pdi(*timed[i], img.data(), img.size(), nullptr, &status[i], o); });
  for (auto &t : workers) t.join();
  for (int i = 0; i < kWorkers; i++) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(status[i], 0) << i;
    for (int j = 0; j < kWorkers; j++)
      if (i != j) {
        // Two runs took turns when one ended strictly before the other began; which worker goes
        // first is left open.
        EXPECT_TRUE(timed[i]->last < timed[j]->first || timed[j]->last < timed[i]->first) << i << " " << j;
      }
  }
  rux::pdi_lock_fini();
}

}  // namespace
