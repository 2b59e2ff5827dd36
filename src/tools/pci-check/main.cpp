// qor-pci-check entry point.
#include "tools/pci-check/pcicheck_main.h"

int main(int argc, char **argv) { return pcicheck_main(argc, argv); }
