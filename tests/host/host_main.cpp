// The module host around the test module.
#include "platform/host/host.h"

int main(int argc, char **argv) { return rux_host_main(argc, argv); }
