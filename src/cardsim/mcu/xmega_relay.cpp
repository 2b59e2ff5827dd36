// The board microcontroller's PDI relay; see xmega_relay.h.
#include "cardsim/mcu/xmega_relay.h"

namespace cardsim {

namespace {
constexpr uint8_t kCmdReset = 5, kCmdPdiData = 18, kCmdPdiControl = 19;
constexpr uint8_t kOpWriteFuse = 0, kOpErase = 1, kOpEnter = 2, kOpEnd = 3, kOpNvm = 4;
constexpr uint8_t kNvmEraseUserSig = 0x18;
constexpr size_t kHeader = 8;
}  // namespace

XmegaRelay::XmegaRelay(PmpNode &node) : pmp_(node) {
  pmp_.set_request_hook([this](const PmpNode::Route &n, const std::vector<uint8_t> &p, std::vector<uint8_t> &r) {
    return handle(n, p, r);
  });
}

uint32_t XmegaRelay::resets(const PmpNode::Route &node) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = resets_.find(std::string(node.begin(), node.end()));
  return it == resets_.end() ? 0 : it->second;
}

void XmegaRelay::begin() {
  if (!programming_) programming_runs++;
  programming_ = true;
}

bool XmegaRelay::relay(uint8_t command, uint32_t address, const uint8_t *data, size_t n) {
  if (command == kCmdPdiData) {
    begin();
    relayed_writes++;
    return chip_.program(address, data, n);
  }
  if (n < 2) return false;
  relayed_operations++;
  const uint8_t op = data[0], value = data[1];
  switch (op) {
    case kOpWriteFuse:
      begin();
      return chip_.write_fuse(address, value);
    case kOpEnter:
      begin();
      return true;
    case kOpErase:
      begin();
      chip_.chip_erase();
      return true;
    case kOpEnd:
      programming_ = false;
      return true;
    case kOpNvm:
      if (value != kNvmEraseUserSig || address != Xmega::kUserSig) return false;
      begin();
      chip_.erase_user_sig();
      return true;
    default:
      return false;
  }
}

bool XmegaRelay::handle(const PmpNode::Route &node, const std::vector<uint8_t> &p, std::vector<uint8_t> &reply) {
  if (p.size() < kHeader) return false;
  const uint8_t command = p[0], flags = p[1], n = p[2];
  const uint32_t address = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  std::lock_guard<std::mutex> g(mu_);
  if (command == kCmdReset && !(flags & 1)) {
    resets_[std::string(node.begin(), node.end())]++;
    if (node == pmp_.own_route()) programming_ = false;
    reply.assign(p.begin(), p.begin() + kHeader);
    reply[1] |= 1;
    reply[2] = 0;
    reply[3] = 1;
    return true;
  }
  if (command != kCmdPdiData && command != kCmdPdiControl) return false;
  if (!(flags & 1) || node != pmp_.own_route() || p.size() < kHeader + n) return true;
  if (!relay(command, address, p.data() + kHeader, n)) return true;
  if (drop_acks > 0) {
    drop_acks--;
    return true;
  }
  reply.assign(p.begin(), p.begin() + kHeader);
  reply[1] |= 1;
  reply[2] = 0;
  return true;
}

namespace {

// Registered after `pmp` (factories run in name order), whose node it
// extends.
std::unique_ptr<Component> make(Card &card) {
  PmpNode *pmp = card.find_component<PmpNode>();
  if (pmp == nullptr) return nullptr;
  return std::make_unique<XmegaRelay>(*pmp);
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(xmega_relay, make);

}  // namespace cardsim
