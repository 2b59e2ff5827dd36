// A model card with a power management processor for the monitoring tests.
// The driver's link waits in test-clock time (platform_clock_advance), so
// no test sleeps for real.
#pragma once

#include <string>

#include "../brellan/model_card.h"
#include "cardsim/monitor/pmp_node.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "platform/clock.h"

inline void test_clock_sleep(uint32_t ms) { platform_clock_advance(uint64_t(ms) * 1000); }

inline cardsim::Profile pmp_profile(const std::string &address = "1", bool pmp = true) {
  cardsim::Profile p = cardsim::Profile::defaults(0);
  p.set("board.pmp", pmp ? "1" : "0");
  p.set("pmp.address", address);
  return p;
}

struct PmpCard : ModelCard {
  explicit PmpCard(const cardsim::Profile &p = pmp_profile()) : ModelCard(p) {
    pmp = card->find_component<cardsim::PmpNode>();
    vart_link_sleep = test_clock_sleep;
  }
  ~PmpCard() {
    for (auto *d : devices) vart_link_close(d);
  }
  vart_address route(const cardsim::PmpNode::Route &r) {
    vart_address a{};
    a.len = uint8_t(r.size());
    for (size_t i = 0; i < r.size(); i++) a.route[i] = r[i];
    return a;
  }
  cardsim::PmpNode *pmp = nullptr;
};
