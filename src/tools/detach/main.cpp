// qor-detach entry point.
#include "tools/detach/detach_main.h"

int main(int argc, char **argv) { return detach_main(argc, argv); }
