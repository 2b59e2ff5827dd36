// qor-format entry point.
#include "tools/format/format_main.h"

int main(int argc, char **argv) { return format_main(argc, argv); }
