// qor-beacon: switches the locate LED of the card behind one control device
// on or off, or reports its state, and on request prints the card's PCI
// address, through the device library's device object.
//
// Exit codes: 0 success (also -h, -v); 2 usage error; 3 the driver is not
// loaded; 10 another library start failure; otherwise the tools' exit
// status of the failing call's error record (qor_exit_status.h). A failed
// read of the state is a failure like a failed switch: its message, that
// exit status and no state line.
#pragma once

int beacon_main(int argc, char **argv);
