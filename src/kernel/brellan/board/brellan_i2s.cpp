/*
 * Drives the card's two-wire bus by toggling CSR bits with timed waits, and uses it to set the
 * board switch and to find a controller's position. Bit helpers build bytes, bytes build register
 * transactions, and these run acquire, start, stop and release in that order. A caller locks the
 * adapter and selects the switch first, because the switch setting is shared and remembered in
 * i2s_owner. The hw functions go through the controller's own engine instead, with a command and a
 * status register.
 */
#include "kernel/brellan/board/brellan_i2s.h"

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

norwyn_mutex brellan_i2s_adapter_mutex;
int (*brellan_i2s_pmp_route_hook)(brellan_pipeline *pl, uint8_t address[9]) = nullptr;
int (*brellan_i2s_sensor_read_hook)(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out) = nullptr;

namespace {

inline uint32_t lines(brellan_pipeline *pl) { return kqor_csr_read_direct(pl->csr.ctrl + BRELLAN_I2S_LINES); }

// The read and the write are separate steps, so two users at once could undo each other's line
// change; the adapter mutex has to be held around them.
inline void set_bits(brellan_pipeline *pl, uint32_t bits) {
  kqor_csr_write(lines(pl) | bits, pl->csr.ctrl + BRELLAN_I2S_LINES);
}

inline void clear_bits(brellan_pipeline *pl, uint32_t bits) {
  kqor_csr_write(lines(pl) & ~bits, pl->csr.ctrl + BRELLAN_I2S_LINES);
}

// Gives a stretching slave about 200 us, then goes on regardless.
void wait_scl(brellan_pipeline *pl) {
  uint32_t v = lines(pl);
  for (uint32_t i = 0; i < BRELLAN_I2S_SCL_POLLS && !(v & BRELLAN_I2S_SCL_IN); i++) {
    kqor_udelay(2);
    v = lines(pl);
  }
}

// Lock, unlock and trylock all resolve the mutex here, so the pipeline's i2s_adapter must not
// change while it is held.
norwyn_mutex *adapter(brellan_pipeline *pl) { return pl->i2s_adapter ? pl->i2s_adapter : &brellan_i2s_adapter_mutex; }

}  // namespace

void brellan_i2s_lock(brellan_pipeline *pl) { norwyn_mutex_lock(adapter(pl)); }
void brellan_i2s_unlock(brellan_pipeline *pl) { norwyn_mutex_unlock(adapter(pl)); }
int brellan_i2s_trylock(brellan_pipeline *pl) { return norwyn_mutex_trylock(adapter(pl)); }

void brellan_i2s_owner_hook(brellan_pipeline *) {}

void brellan_i2s_acquire(brellan_pipeline *pl) {
  norwyn_might_sleep();
  brellan_i2s_owner_hook(pl);
  set_bits(pl, BRELLAN_I2S_OWN);
  set_bits(pl, BRELLAN_I2S_SCL_OUT | BRELLAN_I2S_SDA_OUT);
}

void brellan_i2s_start(brellan_pipeline *pl) {
  set_bits(pl, BRELLAN_I2S_SCL_OUT | BRELLAN_I2S_SDA_OUT);
  kqor_udelay(7);
  // SDA falling while SCL is high is the START condition. SCL is then left low, so that the first
  // data bit may change SDA.
  clear_bits(pl, BRELLAN_I2S_SDA_OUT);
  kqor_udelay(10);
  clear_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(10);
}

void brellan_i2s_stop(brellan_pipeline *pl) {
  kqor_udelay(10);
  // SDA goes low while SCL is still low, because its rise under a high SCL is what makes the STOP.
  // SCL must be low on entry, as start and the bit helpers leave it.
  clear_bits(pl, BRELLAN_I2S_SDA_OUT);
  kqor_udelay(7);
  set_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(7);
  set_bits(pl, BRELLAN_I2S_SDA_OUT);
  kqor_udelay(10);
}

void brellan_i2s_release(brellan_pipeline *pl) {
  norwyn_might_sleep();
  clear_bits(pl, BRELLAN_I2S_OWN);
}

// Drives SDA to one bit and clocks it out, SCL held high for hold_us.
static void send_bit(brellan_pipeline *pl, bool one, uint32_t hold_us) {
  // SDA may change only while SCL is low; a change under a high SCL would read as START or STOP.
  if (one)
    set_bits(pl, BRELLAN_I2S_SDA_OUT);
  else
    clear_bits(pl, BRELLAN_I2S_SDA_OUT);
  kqor_udelay(3);
  set_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(hold_us);
  wait_scl(pl);
  clear_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(3);
}

// Raises SCL (waiting out a stretching device), samples the lines while it
// is high, and drops it again. SDA must already be released.
static uint32_t sample_bit(brellan_pipeline *pl) {
  set_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(3);
  wait_scl(pl);
  uint32_t sample = lines(pl);
  kqor_udelay(3);
  clear_bits(pl, BRELLAN_I2S_SCL_OUT);
  kqor_udelay(3);
  return sample;
}

int brellan_i2s_write_byte(brellan_pipeline *pl, uint8_t byte) {
  for (int bit = 7; bit >= 0; bit--) send_bit(pl, byte & (1u << bit), 7);
  // The ninth clock belongs to the device: SDA is released, and a device that pulls it low has
  // acknowledged. That gives 1, not 0, so callers can chain bytes with &&.
  set_bits(pl, BRELLAN_I2S_SDA_OUT);
  kqor_udelay(3);
  return (sample_bit(pl) & BRELLAN_I2S_SDA_IN) ? 0 : 1;
}

int brellan_i2s_read_byte(brellan_pipeline *pl, uint8_t *out, int last) {
  if (!out) return -1;
  *out = 0;
  set_bits(pl, BRELLAN_I2S_SDA_OUT);
  for (int bit = 7; bit >= 0; bit--) {
    set_bits(pl, BRELLAN_I2S_SDA_OUT);
    kqor_udelay(3);
    if (sample_bit(pl) & BRELLAN_I2S_SDA_IN) *out = uint8_t(*out | (1u << bit));
  }
  send_bit(pl, last != 0, 7);  // NACK after the last byte, ACK otherwise
  return 0;
}

int brellan_i2s_write_reg(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t value) {
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  // The chain stops at the first missing acknowledge, yet the STOP and the release below still
  // run.
  int ok = brellan_i2s_write_byte(pl, address) && brellan_i2s_write_byte(pl, reg) &&
           brellan_i2s_write_byte(pl, value);
  brellan_i2s_stop(pl);
  brellan_i2s_release(pl);
  return ok ? 0 : -1;
}

int brellan_i2s_read_reg(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out) {
  int result = -1;
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  if (brellan_i2s_write_byte(pl, address) && brellan_i2s_write_byte(pl, reg)) {
    // A STOP and a new START: the device keeps its register pointer.
    brellan_i2s_stop(pl);
    brellan_i2s_start(pl);
    // Bit 0 turns the write address into the read address, 0xE0 into 0xE1. The output is written
    // only once this is acknowledged, so a failed read leaves the caller's value alone.
    if (brellan_i2s_write_byte(pl, uint8_t(address | 1))) {
      uint8_t v = 0;
      brellan_i2s_read_byte(pl, &v, 1);
      if (out) *out = v;
      result = 0;
    }
  }
  brellan_i2s_stop(pl);
  brellan_i2s_release(pl);
  return result;
}

namespace {
// New switch value by the low nibble of register 1; -1 leaves it alone.
const int8_t kSwitchSelect[16] = {4, 4, 5, 5, -1, 4, 5, -1, -1, 0, 1, -1, 0, 0, 1, 1};
// Controller position by the low nibble of register 1.
const int8_t kSwitchPosition[16] = {0, -1, -1, -1, -1, 0, 1, 1, 0, 1, 0, 0, 1, -1, -1, -1};
}  // namespace

bool brellan_i2s_tool_holds(brellan_pipeline *pl) {
  if (!pl->csr.ctrl) return false;
  const uint32_t v = kqor_csr_read_direct(pl->csr.ctrl + 0x1264u);
  return v != 0xCAFECAFEu && (v & 1) != 0;  // an indirect card reads its marker here
}

// The device argument is not used. When i2s_owner already names this slot_master the bus is left
// alone; without an i2s_owner the switch is read on each call. Every path answers 0.
int brellan_i2s_select(brellan_pipeline *pl, uint8_t) {
  uint32_t previous = BRELLAN_I2S_OWNER_NONE;
  if (pl->i2s_owner) {
    if (*pl->i2s_owner == pl->slot_master) return 0;
    previous = *pl->i2s_owner;
    *pl->i2s_owner = pl->slot_master;
  }
  uint8_t v;
  if (brellan_i2s_read_reg(pl, BRELLAN_I2S_SWITCH, 1, &v) != 0) {
    // The switch was not reached, so it was not set for this pipeline:
    // keep the previous owner so that the next exchange tries again.
    if (pl->i2s_owner) *pl->i2s_owner = previous;
    return 0;
  }
  // A low nibble of 6 writes 5, one of 9 writes 0, and one of 4 gives -1, so nothing is written.
  int8_t next = kSwitchSelect[v & 0xF];
  if (next >= 0) {
    brellan_i2s_write_reg(pl, BRELLAN_I2S_SWITCH, 1, uint8_t(next));
    uint8_t back;
    brellan_i2s_read_reg(pl, BRELLAN_I2S_SWITCH, 1, &back);
  }
  return 0;
}

int brellan_i2s_read_position(brellan_pipeline *pl) {
  uint8_t v;
  if (brellan_i2s_read_reg(pl, BRELLAN_I2S_SWITCH, 1, &v) != 0) return -1;
  return kSwitchPosition[v & 0xF];
}

int brellan_board_position(norwyn_nand_device *dev, uint32_t kind) {
  brellan_pipeline *pl = &dev->pipeline;
  int position = -1;
  uint8_t address[9] = {0};
  // address[0] is the number of entries, cut to the eight the array can hold. Each entry less one
  // is a position and the highest wins: {2, 1, 3} gives 0 and 2, so 2. A negative result falls
  // through to the switch.
  if (brellan_i2s_pmp_route_hook && brellan_i2s_pmp_route_hook(pl, address) == 0 && address[0] != 0) {
    uint32_t n = address[0] > 8 ? 8 : address[0];
    int best = -128;
    for (uint32_t i = 1; i <= n; i++) {
      int p = int(int8_t(address[i])) - 1;
      if (p > best) best = p;
    }
    position = best;
  }
  if (position < 0) {
    brellan_i2s_lock(pl);
    brellan_i2s_select(pl, BRELLAN_I2S_SWITCH);
    position = brellan_i2s_read_position(pl);
    brellan_i2s_unlock(pl);
    if (position < 0) position = 0;
  }
  if (kind != 4) return position;
  uint8_t v = 0;
  int rc;
  if (brellan_i2s_sensor_read_hook) {
    rc = brellan_i2s_sensor_read_hook(pl, BRELLAN_I2S_SENSOR_MCU, 4, &v);
  } else {
    brellan_i2s_lock(pl);
    brellan_i2s_select(pl, BRELLAN_I2S_SWITCH);
    rc = brellan_i2s_read_reg(pl, BRELLAN_I2S_SENSOR_MCU, 4, &v);
    brellan_i2s_unlock(pl);
  }
  if (rc != 0) return 0;
  // Bits 0 and 1, plus 4 when bit 4 is set: 0x12 gives 2 + 4 = 6.
  return int(v & 3) + ((v & 0x10) ? 4 : 0);
}

namespace {
// Polls eleven times with ten waits of 50 us between them, so it gives up after about 500 us.
int hw_wait_idle(brellan_pipeline *pl) {
  for (int i = 0; i < 11; i++) {
    if (!(kqor_csr_read_direct(pl->csr.ctrl + BRELLAN_I2S_HW_STATUS) & 0x80000000u)) return 0;
    if (i < 10) kqor_udelay(50);
  }
  return -1;
}
}  // namespace

int brellan_i2s_hw_read(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t *out) {
  brellan_i2s_owner_hook(pl);
  if (out) *out = 0;
  if (hw_wait_idle(pl)) return -1;
  // Address 0x88 with register 4 makes the command 0x80880488. The data byte is taken from the
  // status word only after the second idle wait.
  kqor_csr_write(0x80000000u | uint32_t(address) << 16 | uint32_t(reg) << 8 | address,
                 pl->csr.ctrl + BRELLAN_I2S_HW_COMMAND);
  if (hw_wait_idle(pl)) return -1;
  if (out) *out = uint8_t(kqor_csr_read_direct(pl->csr.ctrl + BRELLAN_I2S_HW_STATUS));
  return 0;
}

int brellan_i2s_hw_write(brellan_pipeline *pl, uint8_t address, uint8_t reg, uint8_t value) {
  brellan_i2s_owner_hook(pl);
  if (hw_wait_idle(pl)) return -1;
  // Returns as soon as the command is posted; the idle wait at the start of the next engine call
  // keeps that call from overrunning it.
  kqor_csr_write(uint32_t(address) << 16 | uint32_t(reg) << 8 | value, pl->csr.ctrl + BRELLAN_I2S_HW_COMMAND);
  return 0;
}

void brellan_i2s_show_lines(brellan_pipeline *pl) {
  uint32_t v = lines(pl);
  kqor_print(KQOR_INFO_PREFIX "I2S_SW: SDA=%d  SCL=%d\n", (v >> 4) & 1, (v >> 3) & 1);
}
