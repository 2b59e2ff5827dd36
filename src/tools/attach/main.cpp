// qor-attach entry point.
#include "tools/attach/attach_main.h"

int main(int argc, char **argv) { return attach_main(argc, argv); }
