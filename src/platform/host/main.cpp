// Entry of the module host program halvoria-rux.
#include "platform/host/host.h"

int main(int argc, char **argv) { return rux_host_main(argc, argv); }
