// qor-attach: attaches the cards named on the command line, all at once,
// and reports the block device of each.
//
// -c attaches only a card that was shut down cleanly, -r forces a metadata
// rescan (the last of the two wins); -q drops the progress display and
// prints only each attached card's block device name. There is no
// confirmation. A card already attached reports success.
//
// Exit codes: 0 success; 2 usage error; 3 driver not loaded; 10 another
// library start failure; otherwise the tools' exit status of the last
// failing card's error.
#pragma once

int attach_main(int argc, char **argv);
