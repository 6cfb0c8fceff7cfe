// Wiring a machine from the host environment: DOS_DRIVE_A .. DOS_DRIVE_Z,
// DOS_CURRENT_DRIVE, DOS_BREAK (see the README), and the environment that the
// program itself sees (WORDLOOM and the rest).
#pragma once

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/media/shown_text.h"

namespace platform {

// What becomes of a `:new=` image that does not exist yet: made (once every
// setting has been found good), or only shown as it will be, blank in memory
// (for --help, which must leave no file behind).
enum class NewImages { kMake, kPreview };

// What a `:new=` image that --help shows as it will be says after its
// name: " (new, made when the program starts)".
extern const char kNewImageNote[];

// Mounts the drives, sets the current drive and the break state, and copies
// the host environment into the machine. With no DOS_DRIVE_* variable at all,
// drive A is the host's current folder. False, with a one-line message naming
// the variable, when a setting is malformed, a medium folder does not exist or
// a label is longer than 11 characters.
bool configure_from_environment(Machine& machine, char** envp, std::string* error,
                                NewImages new_images = NewImages::kMake);

// One setting of the machine, for the checks and for --help. A name ending
// in '_' with letter set stands for 26 names, that prefix and A to Z.
struct Setting {
  const char* name;
  bool letter;
  const char* shown;    // as --help names it
  const char* meaning;  // one line
};
const std::vector<Setting>& settings();

// The options a medium of DOS_DRIVE_* takes (":name=VALUE", or ":name" alone
// when value is null), for the parser and for --help.
struct MediumOption {
  const char* name;
  const char* value;  // as --help names it, or null for a flag
  const char* meaning;
};
const std::vector<MediumOption>& medium_options();
// True when name is a setting of the table.
bool is_setting(const std::string& name);
// The setting a mistyped name most likely meant, or "".
std::string nearest_setting(const std::string& name);

// Parses a size as DOS_DRIVE_* takes it: a byte count, 360K, 720K, 1.2M or
// 1.44M. False when malformed.
bool parse_medium_size(const std::string& text, int64_t* size_bytes);

// The media one entry of a drive's list stands for, mounted as DOS_DRIVE_*
// mounts them (a folder, an image with its options, each image of an
// archive, the files a wildcard matches; a `:new=` image made), for a tool
// that reaches files where the programs would; with read_only, each as
// `:ro` mounts it (an image shared with other readers). False with the
// reason.
bool media_of_entry(const std::string& entry, std::vector<std::unique_ptr<Medium>>* media,
                    std::string* error, bool read_only = false);

}  // namespace platform
