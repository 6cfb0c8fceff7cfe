// DOS 8.3 names: which characters a name may hold, how a path part typed by
// a program becomes a canonical name, and which host names DOS can see.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// True for a byte DOS accepts in a file name (letters, digits, the allowed
// punctuation and every byte from 128 up).
bool dos_name_char(uint8_t c);

// Turns one path part as a program gives it ("wordloom.fnt", "A$$$$$$$$.$$$")
// into its canonical upper-case form, cutting the name to 8 and the extension
// to 3 characters. False for an empty name, more than one dot or an invalid
// character.
bool canonical_part(const std::string& part, std::string* name);

// The DOS name of a host entry: the host name must already be a valid 8.3
// name (nothing cut); the result is its upper-case spelling. False when DOS
// cannot see the entry under any name.
bool host_name_to_dos(const std::string& host_name, std::string* name);

// The 11-character blank-padded form of NAME.EXT used by directory entries
// and search patterns.
void padded_name(const std::string& name, char out[11]);

}  // namespace platform
