// The information tree as files: registers the tree with the platform's
// /proc view (<root>/proc/norwyn). Directories list their children; text
// and sequence nodes read as their full text; integer nodes read as a
// decimal line and take a decimal (or 0x hex) value when writable; fixed
// texts read as their text and a line end and take a text that fits.
#pragma once

// 0, or the platform's error. Called once the root exists.
int kqor_info_fs_register(void);
void kqor_info_fs_unregister(void);
