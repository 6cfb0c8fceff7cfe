// The image libraries (libarchive for archives, libdsk for archival diskette
// images) are loaded when a medium first needs one, not when the program
// starts: a program whose drives are folders or raw images never loads them
// nor the libraries they pull in. Each call goes through the table of its
// library; a table is null when the library cannot be loaded, with the
// loader's reason.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <libdsk.h>

#include <string>

namespace platform {

// One call a line: the tables below are made from these lists.
// clang-format off
#define WL_ARCHIVE_CALLS(X)          \
  X(archive_read_new)                \
  X(archive_read_free)               \
  X(archive_read_support_filter_all) \
  X(archive_read_support_format_all) \
  X(archive_read_open_filename)      \
  X(archive_read_next_header)        \
  X(archive_read_data)               \
  X(archive_format)                  \
  X(archive_format_name)             \
  X(archive_error_string)            \
  X(archive_entry_filetype)          \
  X(archive_entry_pathname)          \
  X(archive_write_new)               \
  X(archive_write_set_format_zip)    \
  X(archive_write_open_filename)     \
  X(archive_write_header)            \
  X(archive_write_data)              \
  X(archive_write_close)             \
  X(archive_write_free)              \
  X(archive_entry_new)               \
  X(archive_entry_free)              \
  X(archive_entry_set_pathname)      \
  X(archive_entry_set_filetype)      \
  X(archive_entry_set_perm)          \
  X(archive_entry_set_mtime)         \
  X(archive_entry_set_size)

#define WL_DSK_CALLS(X) \
  X(dsk_open)           \
  X(dsk_creat)          \
  X(dsk_close)          \
  X(dsk_getgeom)        \
  X(dsk_drvname)        \
  X(dsk_lread)          \
  X(dsk_lwrite)         \
  X(dsk_pread)          \
  X(dsk_pwrite)         \
  X(dsk_pformat)        \
  X(dsk_reportfunc_set) \
  X(dsk_strerror)
// clang-format on

#define WL_IMAGE_LIB_MEMBER(name) decltype(&::name) name;

struct ArchiveCalls {
  WL_ARCHIVE_CALLS(WL_IMAGE_LIB_MEMBER)
};

struct DskCalls {
  WL_DSK_CALLS(WL_IMAGE_LIB_MEMBER)
};

#undef WL_IMAGE_LIB_MEMBER

// The library's calls, loaded at the first request; null with why when it
// cannot be loaded (then every later request is null too).
const ArchiveCalls* archive_calls(std::string* why);
const DskCalls* dsk_calls(std::string* why);

}  // namespace platform
