// The board microcontroller's PDI relay; see xmega_relay.h.
#include "cardsim/mcu/xmega_relay.h"

#include "cardsim/mcu/pdi_channel.h"

namespace cardsim {

namespace {
constexpr uint8_t kCmdReset = 5, kCmdPdiData = 18, kCmdPdiControl = 19;
constexpr uint8_t kOpWriteFuse = 0, kOpErase = 1, kOpEnter = 2, kOpEnd = 3, kOpNvm = 4;
constexpr uint8_t kNvmEraseUserSig = 0x18;
constexpr size_t kHeader = 8;
}  // namespace

XmegaRelay::XmegaRelay(PmpNode &node, const std::string &path) : pmp_(node), path_(path) {
  chip_.load(path_);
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
      chip_.save(path_);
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

void XmegaRelay::stop() {
  std::lock_guard<std::mutex> g(mu_);
  chip_.save(path_);
}

bool XmegaRelay::handle(const PmpNode::Route &node, const std::vector<uint8_t> &p, std::vector<uint8_t> &reply) {
  if (p.size() < kHeader) return false;
  const uint8_t command = p[0], flags = p[1], n = p[2];
  const uint32_t address = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  std::lock_guard<std::mutex> g(mu_);
  if (command == kCmdReset && !(flags & 1)) {
    resets_[std::string(node.begin(), node.end())]++;
    if (node == pmp_.own_route()) {
      programming_ = false;
      chip_.save(path_);
    }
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

void set_node_version(PmpNode &pmp, const PmpNode::Route &node, const uint8_t v[4]) {
  std::vector<uint8_t> &info = pmp.space(node, 1);
  if (info.size() < 19) info.resize(31, 0);
  info[18] = v[0];
  info[17] = v[1];
  info[16] = v[2];
  info[15] = v[3];
}

// Registered after `pmp` (factories run in name order), whose node it
// extends.
std::unique_ptr<Component> make(Card &card) {
  PmpNode *pmp = card.find_component<PmpNode>();
  if (pmp == nullptr) return nullptr;
  auto relay = std::make_unique<XmegaRelay>(*pmp, card.dir().empty() ? std::string() : card.dir() + "/xmega_adapter.img");
  // The microcontrollers run what their flash holds: the version stamped in
  // an application shows in the node information (bytes 18, 17, 16 major,
  // minor, micro; 15 revision) of the controller board's node, next to the
  // card, and of the adapter's node above it.
  const PmpNode::Route own = pmp->own_route();
  uint8_t v[4];
  PdiChannel *channel = card.find_component<PdiChannel>();
  if (channel && channel->chip().version_stamp(v)) set_node_version(*pmp, own, v);
  if (own.size() > 1 && relay->adapter().version_stamp(v))
    set_node_version(*pmp, PmpNode::Route(own.begin(), own.end() - 1), v);
  return relay;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(xmega_relay, make);

}  // namespace cardsim
