// Library files: named members behind a directory in one DOS file, in a long
// form (32-bit length prefixes) and a short form (16-bit). A library is a
// channel on which these operations are called; the library keeps its state
// in the channel record and its flag bits.
#pragma once

#include <cstdint>
#include <memory>

#include "dosio/channels.h"

namespace library {

struct CompactIndex;
struct DirIndex;

constexpr int kNameMax = 14;    // longest member name
constexpr int kSlotBytes = 20;  // one slot of the duplicate table
constexpr uint16_t kCompactWanted = 0x8000;

class Library : public dosio::ChannelHooks {
 public:
  // Installs itself as the channel layer's hooks.
  Library(dosio::Dos& dos, dosio::Channels& channels);
  ~Library() override;

  // ---- Reading ----
  dosio::LibHeader* libhead(int16_t ch);
  int16_t hdrsize(int16_t ch);
  int32_t librewind(int16_t ch);
  int32_t libnext(int16_t ch, char* name);  // name: at least 15 bytes
  // create 0: 0 found with its window open, 1 not found.
  // create 1: 0 created with its write window open, -1 no entry could be made.
  int16_t libfind(int16_t ch, const char* name, int16_t create);
  int32_t dirnext(int16_t ch, char* name, int32_t* start);
  int32_t dirfind(int16_t ch, const char* name, int32_t* start);
  int32_t findentry(int32_t pos, int16_t ch);
  int32_t getlen(int16_t ch);
  static int16_t namecmp(const char* a, const char* b);

  // ---- Building ----
  int16_t libmake(const char* name, int32_t dirsize);
  int16_t libdelete(int16_t ch, const char* name);
  int16_t addentry(int16_t ch, const char* name, int32_t pos, int16_t follow);
  int32_t growdir(dosio::LibHeader* hdr, int16_t ch, int32_t* pos, int16_t follow, int32_t need);
  int32_t relocate(const char* name, int16_t ch);
  void fixpos(int16_t ch, int32_t oldpos, int32_t newpos);
  char* tempname(char* buf, int16_t ch);  // buf: the library's name plus 14 bytes
  int32_t copyblock(int16_t from, int16_t to);
  void putlen(int16_t ch, int32_t v);
  void markdirty(int16_t ch);
  void endmember(int16_t ch, dosio::Channel& rec) override;
  void writehead(int16_t ch, dosio::Channel& rec) override;

  // ---- Compaction ----
  // 0 compacted or not worth it; -1 failed, the library unchanged under its
  // own name (the new contents are read back before they replace it).
  int16_t libcompact(const char* name, int32_t dirsize, int16_t force);
  // The usefulness test of an unforced compaction: true when the
  // compact-wanted bit is set, or half or more of the directory area is free
  // or deleted, or half or more of the file is dead data.
  static bool worthcompacting(const dosio::LibHeader& hdr);
  const char* dupcheck(int32_t pos, const char* name);
  void addalias(int16_t ch, const char* existing, const char* newname);
  int16_t compactdone(const char* file, int16_t a, int16_t b, int16_t result);
  // Compaction looks names and positions up in an index of the directories
  // it works on (library/index.h); off, it walks them, as every other lookup
  // does: the reference that tests and benchmarks compare the index with.
  void useindex(bool on) { indexing_ = on; }

  dosio::Channels& channels() { return ch_; }
  dosio::Dos& dos() { return dos_; }

 private:
  dosio::Dos& dos_;
  dosio::Channels& ch_;
  uint8_t* duptable_ = nullptr;  // slots x kSlotBytes, during one compaction
  int32_t dupslots_ = 0;
  int32_t dupused_ = 0;
  // Directory entry of the member being written on each channel, so that a
  // member a short-form prefix cannot describe can be dropped at its end.
  int32_t newentry_[dosio::kChannels] = {};

  std::unique_ptr<CompactIndex> index_;  // during one compaction
  bool indexing_ = true;

  struct Expect;  // what a compaction's new file must hold

  bool validch(int16_t ch);
  int32_t datastart(int16_t ch);
  bool walkdone(int16_t ch);
  // The lowest position above after that a live entry carries (INT32_MAX
  // when none), or -1 when the directory cannot be walked to its end.
  int32_t nextlive(int16_t ch, int32_t after);
  void dropmember(int16_t ch, dosio::Channel& rec);
  int32_t copyrun(int16_t from, int16_t to, uint64_t* digest);
  bool repoint(int16_t ch, int32_t oldpos, int32_t newpos);
  int16_t aliasentry(int16_t ch, const char* existing, const char* newname, int32_t* pos);
  bool clashes(const char* libname, const char* other);
  bool verifycopy(const char* temp, const Expect& e);
  int16_t swapin(const char* name, const char* temp, const char* aside);
  // The compaction index (index.cc).
  void buildindex(int16_t oldch, int16_t newch);
  DirIndex* indexof(int16_t ch);
  int32_t indexfind(int16_t ch, const DirIndex& d, const char* name, int32_t* start);
  void noteentry(int16_t ch, int32_t start, const char* name, int32_t pos);
  void forgetindex(int16_t ch);
};

}  // namespace library
