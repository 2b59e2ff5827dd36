/* Register, PCI configuration, device lock and hardware control records of
 * the control protocol: register access, PCIe errors and link, interrupt
 * timers, NAND timing, pad mask, beacon, LEDs and power.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_HW_H
#define ABI_CONTROL_HW_H

#include "abi/control/layout.h"

typedef struct norwyn_ioctl_reg {
  uint32_t domain;   /* not used by the driver */
  uint32_t bus;      /* not used */
  uint32_t device;   /* not used */
  uint32_t function; /* not used */
  uint32_t offset;   /* configuration offset or register offset */
  uint32_t width;    /* PCI 0/1/2 = 8/16/32 bits; CSR 2/3 = 32/64 bits */
  uint32_t status;   /* PCI: in 1; out 1 success, 0 failure */
  uint32_t owner;    /* caller's process id (lock mode owner check) */
  uint64_t value;
} norwyn_ioctl_reg_t;

#define NORWYN_LOCK_RELEASE 0u
#define NORWYN_LOCK_TAKE 1u
#define NORWYN_LOCK_QUERY 2u
#define NORWYN_LOCK_FORCE_RELEASE 3u
#define NORWYN_LOCK_NO_OWNER 0xFFFFFFFFu
typedef struct norwyn_ioctl_lock {
  uint32_t operation;
  uint32_t owner; /* in for take; out: current owner, all ones when free */
} norwyn_ioctl_lock_t;

typedef struct norwyn_ioctl_pcie_errors {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t reserved3[21];
  uint32_t device_errors;
  uint32_t reserved28;
  uint32_t port_errors;
  uint32_t reserved36;
  uint32_t port_found;
  uint32_t reserved44;
} norwyn_ioctl_pcie_errors_t;

typedef struct norwyn_ioctl_pcie_link_values {
  uint32_t device_errors;
  uint32_t max_speed;
  uint32_t max_width;
  uint32_t cur_speed;
  uint32_t cur_width;
  uint32_t slot_power_mw;
} norwyn_ioctl_pcie_link_values_t;

typedef struct norwyn_ioctl_pcie_link {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t reserved3[21];
  norwyn_ioctl_pcie_link_values_t card; /* +24 */
  uint32_t port_found;                  /* +48 */
  uint32_t reserved52;
  uint8_t port_bus;
  uint8_t port_device;
  uint8_t port_function;
  uint8_t reserved59;
  uint32_t port_vendor_id;
  uint32_t port_device_id;
  uint16_t port_subsystem_vendor_id;
  uint16_t port_subsystem_device_id;
  uint8_t reserved72[8];
  norwyn_ioctl_pcie_link_values_t port; /* +80 */
} norwyn_ioctl_pcie_link_t;

typedef struct norwyn_ioctl_intr_timers {
  uint32_t timer0;   /* set: register 0x94; get: register 0x94 */
  uint32_t timer1;   /* set: register 0x98; get: 0 */
  uint32_t monitor;  /* get: low 16 bits of master register 0x510 */
  uint32_t reserved12;
} norwyn_ioctl_intr_timers_t;

/* Read and written although the code says read. */
typedef struct norwyn_ioctl_timing {
  uint16_t reserved0;
  uint16_t field_lo;  /* bits 0-14 of register 0x1048 */
  uint16_t field_hi;  /* bits 16-30 */
  uint8_t bit15;
  uint8_t bit31;
  uint32_t operation; /* 1 read, 0 write */
  uint32_t program;   /* write: 1 fixed values, 0 restore saved */
  uint32_t bank_ns[8];
} norwyn_ioctl_timing_t;

typedef struct norwyn_ioctl_pad_mask {
  uint32_t words[15]; /* 480-bit mask of switched-off pads (codes.def) */
} norwyn_ioctl_pad_mask_t;

typedef struct norwyn_ioctl_beacon {
  uint32_t request; /* 0 off, 1 on, 2 read state (answered here) */
  uint32_t reserved;
} norwyn_ioctl_beacon_t;

typedef struct norwyn_ioctl_led_state {
  uint32_t states[4];
  uint8_t driver_values[6];
  uint8_t reserved22[2]; /* as sent */
} norwyn_ioctl_led_state_t;

typedef struct norwyn_ioctl_pmp_power {
  uint32_t reserved0;
  uint32_t power_mw;
  uint32_t reserved8[2];
} norwyn_ioctl_pmp_power_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_reg_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, offset, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, width, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, status, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, owner, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, value, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_lock_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_errors_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, device_errors, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, port_errors, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, port_found, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_link_values_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_link_t, 104);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, card, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_found, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_bus, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_vendor_id, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_subsystem_vendor_id, 68);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port, 80);
NORWYN_CHECK_SIZE(norwyn_ioctl_intr_timers_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_timing_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, field_lo, 2);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, bit15, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, operation, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, bank_ns, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pad_mask_t, 60);
NORWYN_CHECK_SIZE(norwyn_ioctl_beacon_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_led_state_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_led_state_t, driver_values, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pmp_power_t, 16);

#endif /* ABI_CONTROL_HW_H */
