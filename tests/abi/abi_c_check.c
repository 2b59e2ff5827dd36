/* The shared interface compiled as C: the records, the codes (also in case
 * labels) and the PCI ids must be usable from a C program. */
#include "abi/control/control.h"
#include "abi/identity/board_info_tags.h"
#include "abi/pci/ids.h"

int abi_c_check(uint32_t code);

int abi_c_check(uint32_t code) {
  switch (code) {
    case NORWYN_IOCTL_GET_API_VERSION:
      return (int)sizeof(norwyn_ioctl_api_version_t);
    case NORWYN_IOCTL_CSR_READ:
      return (int)sizeof(NORWYN_IOCTL_RECORD(CSR_READ));
    case NORWYN_IOCTL_W_FB:
      return (int)NORWYN_IOC_SIZE(NORWYN_IOCTL_W_FB);
    default:
      return kqor_pci_is_board_vendor(code) ? (int)KQOR_PCI_CARD_DEVICE_COUNT
                                            : NORWYN_IOCTL_CODE_COUNT + (int)BRELLAN_BI_PRODUCT - 1;
  }
}
