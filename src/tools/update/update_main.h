// qor-update: the firmware update tool's command line and main.
//
// update_main parses the command line, starts the library as the system's
// own tool and runs one mode: list an archive's contents (-l), clear a
// device's stale lock (-c), or update. Usage errors exit 2, a driver that
// is not loaded 1, a library start that fails otherwise 10. List mode
// prints the archive's entries in manifest order (part pattern, kind,
// version, member). Clear-lock mode refuses a lock whose holder process is
// still running unless forced (-f). Update mode selects the cards that
// support firmware update (or the -d devices); with none it reports that
// no device was found and exits 3, in quiet mode too. Planning and
// programming are not part of this tool yet: every selected device is
// reported as not implemented (18, exit 1).
#pragma once

namespace rux_update {

int update_main(int argc, char **argv);

}  // namespace rux_update
