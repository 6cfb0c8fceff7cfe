// DOS 8.3 names: which characters a name may hold, how a path part typed by
// a program becomes a canonical name, and which host names DOS can see.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// True for a byte DOS accepts anywhere in a file name (letters, digits, the
// allowed punctuation, DEL and every byte from 128 up). A blank is allowed
// inside a name but not at its start; '*' and '?' are wildcards.
bool dos_name_char(uint8_t c);

// A byte as DOS upper-cases it in names, drive letters and answers: ASCII
// letters, and from 80h on code page 437's file upper-case table.
uint8_t dos_upper(uint8_t c);

// Parses one path part as DOS does: upper case, a blank allowed after the
// first character, the name cut to 8 and the extension to 3 characters,
// trailing blanks of each dropped, '*' filling its field with '?'. False for
// an empty name, a leading dot or blank, a second dot or an invalid
// character; wild tells whether the result holds a '?'.
bool parse_part(const std::string& part, std::string* name, bool* wild);

// parse_part for a name without wildcards ("wordloom.fnt", "A$$$$$$$$.$$$"):
// false where parse_part fails or the part holds a wildcard.
bool canonical_part(const std::string& part, std::string* name);

// The DOS name of a host entry: the host name must already be the canonical
// name in some case (nothing cut, no trailing blank or dot dropped); the
// result is its upper-case spelling. False when DOS cannot see the entry
// under any name.
bool host_name_to_dos(const std::string& host_name, std::string* name);

// The 11-character blank-padded form of NAME.EXT used by directory entries
// and search patterns ("." and ".." stay as they are).
void padded_name(const std::string& name, char out[11]);
// Whether NAME.EXT matches a padded search pattern ('?' matches any
// character, a blank included).
bool name_matches(const char pattern[11], const std::string& name);

// A volume label as DOS LABEL takes it: lower-case letters upper-cased,
// trailing blanks dropped, 1 to 11 characters left, none of them a control
// character or one LABEL refuses (* ? / \ | . , ; : + = [ ] ( ) & ^ < > ").
// False, with why ("holds '.', which no DOS label may hold"), otherwise.
bool parse_label(const std::string& given, std::string* label, std::string* why);

}  // namespace platform
