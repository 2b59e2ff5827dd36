// qor-update: the firmware update tool.
#include "tools/update/update_main.h"

int main(int argc, char **argv) { return rux_update::update_main(argc, argv); }
