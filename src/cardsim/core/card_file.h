// Files of a card directory, created so that only the host's user can
// change them, whatever the process umask.
//
// A card directory holds what survives a power cycle: the profile, the
// EEPROM images and, with their models, the NAND and NOR images. Whoever can
// write them can change the card's identity or its stored data, so the
// directory is made with mode kCardDirMode and every file with
// kCardFileMode (owner only; the card's data is no more readable by others
// than a raw disk is). Modes are set with fchmod/chmod after creation, so a
// permissive umask (000) cannot widen them.
//
// make_card_dir creates the directory and missing parents (parents get
// 0755); an existing directory keeps its mode. write_card_file replaces a
// whole file: the data goes to "<path>.tmp", made afresh with O_EXCL (a
// stale one is removed first), which is then renamed over the path, so a
// reader sees the old or the new contents and the result has the card mode
// even where an older file was wider. open_card_file opens a file for
// reading and writing in place (images), creating it when missing, never
// following a symbolic link, and sets the card mode on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace cardsim {

constexpr mode_t kCardDirMode = 0700;
constexpr mode_t kCardFileMode = 0600;

// False with a message when the directory cannot be made or is no directory.
bool make_card_dir(const std::string &dir, std::string *error);

// False with a message naming the file when any step fails; the old
// contents are then untouched and no temporary file is left behind.
bool write_card_file(const std::string &path, const void *data, size_t len, std::string *error);

// A file descriptor (O_RDWR, close-on-exec) or -1 with a message.
int open_card_file(const std::string &path, std::string *error);

}  // namespace cardsim
