// qor-proc entry point.
#include "tools/proc/qorproc.h"

int main(int argc, char **argv) { return qorproc_main(argc, argv); }
