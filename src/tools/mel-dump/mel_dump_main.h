// qor-mel-dump: writes one card's media event log as an XML document, or
// with -m its LEB map as a text table, to standard output or to a file.
//
// Exit codes: 0 success (also -h, -v); 1 the output cannot be created or
// written, the event log object cannot be created, or a failure whose error
// record is outside the tools' table; 2 usage error; 3 the driver is not
// loaded or the device cannot be opened; 10 another library start failure;
// otherwise the tools' exit status of the failing call's record.
//
// A named output file is written through a temporary file beside it that
// replaces it only after every byte was written and the file closed: a
// failed dump leaves an existing file as it was (and creates none).
#pragma once

int mel_dump_main(int argc, char **argv);
