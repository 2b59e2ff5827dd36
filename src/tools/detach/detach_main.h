// qor-detach: detaches the cards named on the command line, all at once,
// and reports each by the name of the block device it had.
//
// The block device name of each card's first storage unit is read before
// the detach starts (the unit keeps it after the block device is gone). -q
// prints nothing on success; -i (immediate) is not supported and only
// warns. There is no confirmation. A card already detached reports success.
//
// Exit codes: 0 success; 2 usage error; 3 driver not loaded; 10 another
// library start failure; otherwise the tools' exit status of the last
// failing card's error (7 for a card that stayed busy).
#pragma once

int detach_main(int argc, char **argv);
