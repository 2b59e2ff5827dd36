// qor-erase-count entry point.
#include "tools/erase-count/erase_count_main.h"

int main(int argc, char **argv) { return erase_count_main(argc, argv); }
