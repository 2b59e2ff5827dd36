// qor-beacon entry point.
#include "tools/beacon/beacon_main.h"

int main(int argc, char **argv) { return beacon_main(argc, argv); }
