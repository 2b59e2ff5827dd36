// qor-mel-dump entry point.
#include "tools/mel-dump/mel_dump_main.h"

int main(int argc, char **argv) { return mel_dump_main(argc, argv); }
