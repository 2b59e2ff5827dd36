// qor-pci-check: command line, main sequence and exit code.
//
// Exit code: the checker's exit flags (1 correctable errors or unsupported
// requests, 2 non-fatal or fatal errors, failed configuration accesses or a
// failed scan); 1 for a usage error, 0 after -h.
#pragma once

#include <stdio.h>

#include "tools/pci-check/pcicheck_checker.h"

namespace rux {

void pcicheck_usage(FILE *stream, const char *program);
// Parses the options into `settings`: -1 to go on, else the exit code.
int pcicheck_parse(int argc, char **argv, pcicheck_settings *settings);
// Scan, report and exit flags with the given settings, port and streams.
int pcicheck_run(const pcicheck_settings &settings, pcicheck_config_port &port, FILE *out, FILE *err);

}  // namespace rux

int pcicheck_main(int argc, char **argv);
