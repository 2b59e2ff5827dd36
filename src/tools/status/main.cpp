// qor-status: the inventory and health report of the cards.
#include "tools/status/status_main.h"

int main(int argc, char **argv) { return rux_status::status_main(argc, argv); }
