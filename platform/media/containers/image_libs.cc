#include "platform/media/containers/image_libs.h"

#include <dlfcn.h>

namespace platform {

namespace {

template <typename Calls>
struct Loaded {
  Calls calls{};
  bool ok = false;
  std::string why;
};

// Looks up one call; false when the library lacks it, and why names the
// first call found missing.
template <typename Fn>
bool find(void* lib, const char* name, Fn* out, std::string* why) {
  void* p = ::dlsym(lib, name);
  if (p == nullptr) {
    if (why->empty()) *why = std::string("it has no ") + name;
    return false;
  }
  *out = reinterpret_cast<Fn>(p);
  return true;
}

// The library by the name it was linked under when the program was built;
// kept loaded for the rest of the run.
void* open_library(const char* soname, std::string* why) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = ::dlerror();
    *why = std::string(soname) + " cannot be loaded: " + (e != nullptr ? e : "unknown reason");
  }
  return lib;
}

// Every call is looked up, also after one is missing (the first missing is
// the one named), so that a library's calls are one flat list of lookups.
#define WL_IMAGE_LIB_FIND(name) ok &= find(lib, #name, &l.calls.name, &l.why);

Loaded<ArchiveCalls> load_archive() {
  Loaded<ArchiveCalls> l;
  void* lib = open_library(WL_LIBARCHIVE_SONAME, &l.why);
  if (lib == nullptr) return l;
  bool ok = true;
  WL_ARCHIVE_CALLS(WL_IMAGE_LIB_FIND)
  if (!ok) l.why = WL_LIBARCHIVE_SONAME ": " + l.why;
  l.ok = ok;
  return l;
}

Loaded<DskCalls> load_dsk() {
  Loaded<DskCalls> l;
  void* lib = open_library(WL_LIBDSK_SONAME, &l.why);
  if (lib == nullptr) return l;
  bool ok = true;
  WL_DSK_CALLS(WL_IMAGE_LIB_FIND)
  if (!ok) l.why = WL_LIBDSK_SONAME ": " + l.why;
  l.ok = ok;
  return l;
}

#undef WL_IMAGE_LIB_FIND

}  // namespace

const ArchiveCalls* archive_calls(std::string* why) {
  static const Loaded<ArchiveCalls> loaded = load_archive();
  if (!loaded.ok && why != nullptr) *why = loaded.why;
  return loaded.ok ? &loaded.calls : nullptr;
}

const DskCalls* dsk_calls(std::string* why) {
  static const Loaded<DskCalls> loaded = load_dsk();
  if (!loaded.ok && why != nullptr) *why = loaded.why;
  return loaded.ok ? &loaded.calls : nullptr;
}

}  // namespace platform
