// Model components of the card and how they join it.
//
// The card frame (card.h) owns the PCI function, the register BAR and the
// interrupt; everything behind the registers (I2C bus, command rings, NAND,
// firmware registers, ...) is a component written in its own file. A
// component registers a factory once, at static-initialisation time:
//
//   namespace {
//   class I2cBus : public cardsim::Component { ... };
//   std::unique_ptr<cardsim::Component> make(cardsim::Card &card) {
//     auto c = std::make_unique<I2cBus>(card);
//     card.claim_ctrl(0, 0x1010, 4, {read_fn, write_fn}, "i2c");
//     return c;
//   }
//   }  // namespace
//   CARDSIM_REGISTER_COMPONENT(i2c, make);
//
// Every card built afterwards calls every factory (in name order) while it
// is being built, before it is on the bus: that is the only time register
// claims are accepted. start() runs once the card is on the bus, stop() just
// before it leaves (in reverse order); a component's threads run between the
// two. A factory may answer nullptr to stay out of a card (a profile without
// that part). rux_cardsim is linked whole, so a component file needs no
// reference from anywhere to take part.
#pragma once

#include <memory>

namespace cardsim {

class Card;

class Component {
 public:
  virtual ~Component() = default;
  virtual void start() {}
  virtual void stop() {}
};

using ComponentFactory = std::unique_ptr<Component> (*)(Card &card);

struct ComponentRegistration {
  ComponentRegistration(const char *name, ComponentFactory factory);
};

#define CARDSIM_REGISTER_COMPONENT(name, factory) \
  static ::cardsim::ComponentRegistration cardsim_component_registration_##name(#name, factory)

}  // namespace cardsim
