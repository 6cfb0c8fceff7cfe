// Library files: named members behind a directory in one DOS file, in a long
// form (32-bit length prefixes) and a short form (16-bit). A library is a
// channel on which these operations are called; the library keeps its state
// in the channel record and its flag bits. The layout is in format.h.
//
// Unless said otherwise, an operation on a channel that is no open library
// fails and changes nothing. Header changes are made in memory and reach the
// file when the channel is closed; a write that the medium refuses leaves the
// channel refusing every later transfer (dosio/channels.h), and the close
// then seals what reached the file into a sound library where the medium
// still lets it (see chclose).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dosio/channels.h"

namespace library {

struct OldDirectory;
struct DirIndex;
struct KeptIndex;
namespace detail {
class StreamDigest;
class PieceReader;
}  // namespace detail

constexpr int kNameMax = 14;    // longest member name
constexpr int kSlotBytes = 20;  // one slot of the duplicate table
constexpr uint16_t kCompactWanted = 0x8000;

class Library : public dosio::ChannelHooks {
 public:
  // Installs itself as the channel layer's hooks.
  Library(dosio::Dos& dos, dosio::Channels& channels);
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // ---- Reading ----

  // The channel's header, read from the file at the first call; null when
  // the file is no library, its header is incomplete, or its used directory
  // does not fit its directory area. Other counts are taken as they are.
  [[nodiscard]] dosio::LibHeader* libhead(int16_t ch);
  // 22, or 14 for a short-form library.
  [[nodiscard]] int16_t hdrsize(int16_t ch);
  // Where the data area begins; -1 when the channel is no library.
  [[nodiscard]] int64_t datastart(int16_t ch);
  // Starts a directory walk: the live entry count, or -1 (no walk started).
  [[nodiscard]] int32_t librewind(int16_t ch);
  // The next live entry of the walk: its position (> 0) with its name in
  // name (at least 15 bytes); 0 at the end of the directory or at damage
  // (walkdone tells them apart: walkpos is -1 after damage); -1 when no walk
  // is active or the channel cannot be positioned.
  [[nodiscard]] int32_t libnext(int16_t ch, char* name);
  // create 0: 0 found with its read window open on the first data byte;
  //   1 no live member of that name; -1 its block does not lie in the data
  //   area (no window is opened).
  // create 1: 0 created, empty, with its write window open at the end of the
  //   file (a live member of the name is deleted first); -1 no entry could
  //   be made: the header describes exactly the entries written, and bytes
  //   appended on the way stay behind as a dead tail.
  [[nodiscard]] int16_t libfind(int16_t ch, const char* name, int16_t create);
  // The next entry of the walk, deleted ones too (position 0), with its
  // start in *start; -1 at the end of the directory or at damage (an entry
  // whose line feed is not inside the used directory). A name longer than
  // 14 characters is cut to 14 and the walk goes on.
  [[nodiscard]] int32_t dirnext(int16_t ch, char* name, int32_t* start);
  // The position in the first entry of that name (0 when it is deleted),
  // its start in *start (may be null); -1 when there is none, no header or
  // damage stops the walk first.
  [[nodiscard]] int32_t dirfind(int16_t ch, const char* name, int32_t* start);
  // The file offset of the first live entry carrying pos, or -1.
  [[nodiscard]] int32_t findentry(int32_t pos, int16_t ch);
  // The length prefix at the channel's position (a 16-bit one extended
  // with its sign), or -1 when it cannot be read.
  [[nodiscard]] int32_t getlen(int16_t ch);
  // 0 when equal ignoring the case of a to z, else the difference of the
  // first differing upper-cased bytes.
  [[nodiscard]] static int16_t namecmp(const char* a, const char* b);

  // ---- Building ----

  // Writes a new long-form library with dirsize zero bytes of directory
  // area, replacing a file of that name. 0 when every byte was written and
  // the file closed; 1 otherwise (a file it could not write whole is
  // removed again).
  [[nodiscard]] int16_t libmake(const char* name, int32_t dirsize);
  // 0 the live member of that name was deleted (its entry and, unless an
  // alias keeps them, its bytes counted as dead); 1 no header, no live entry
  // of that name, or the entry could not be written (nothing counted).
  [[nodiscard]] int16_t libdelete(int16_t ch, const char* name);
  // The temporary name of a library open on ch, in its own directory:
  // 'A' + ch and "$$$$$$$$.$$$" (DOS cuts it to 8.3). buf: the library's
  // name plus 14 bytes. Returns buf.
  char* tempname(char* buf, int16_t ch);
  // Copies what from delivers (up to the end of an open window) to to; the
  // bytes copied, or -1 when to did not take a piece whole.
  [[nodiscard]] int32_t copyblock(int16_t from, int16_t to);

  // ---- Compaction ----

  // 0 compacted, or not worth it (force 0); -1 failed: the library is
  // unchanged under its own name (the new contents are read back and
  // flushed before they replace it) and no temporary file is left by this
  // run. Only a rename that fails and cannot be undone leaves the library
  // under a temporary name, for librecover. A file of an earlier run under
  // a temporary name is never removed or written over as the old library's
  // place; another free letter is taken.
  [[nodiscard]] int16_t libcompact(const char* name, int32_t dirsize, int16_t force);
  // Puts temp, a complete library beside name that the caller has read
  // back, in name's place by the renames of a compaction (the medium
  // flushed before and after). 0 done; -1 failed: temp is removed and the
  // library is under its name, unless a rename that cannot be undone left
  // it under a temporary name, for librecover.
  [[nodiscard]] int16_t libreplace(const char* name, const char* temp);
  // The library name as creating the members of the library open on from
  // that list names (names one behind the other, each with its NUL, an
  // empty one ending the list) in it one after another (libfind with create
  // 1: a live member of the name is replaced, its entry keeping its place
  // and its spelling) and then a forced compaction with directory size 0
  // would leave it, written in one stream as the new file out beside it,
  // closed and read back. name itself is only read.
  //  0 out holds it; 1 not done this way: name is no long-form library
  //    whose header, directory and data area read exactly as every walk
  //    reads them (no name twice, none longer than 14 characters, a chain
  //    of whole blocks to the end of the file), a listed member is missing
  //    from from or cannot be read whole, or a limit of the format would
  //    stop a create; -1 out could not be written or read back whole.
  // Unless 0 is returned, out is removed (unless that fails too).
  [[nodiscard]] int16_t libmergecompact(const char* name, int16_t from, const char* list,
                                        const char* out);
  // The usefulness test of an unforced compaction: true when the
  // compact-wanted bit is set, or half or more of the directory area is free
  // or deleted, or half or more of the file is dead data.
  [[nodiscard]] static bool worthcompacting(const dosio::LibHeader& hdr);
  // Lookups by name (dirfind, and so libfind and libdelete) ask an index of
  // the directory instead of walking it (library/index.h), kept while the
  // library's channel stays open and nothing but the library's own noted
  // entries changed what a walk reads; a compaction reads the old directory
  // once and takes every entry from there. Off, every lookup walks and a
  // compaction walks and looks up each entry: the reference that tests and
  // benchmarks compare with.
  void useindex(bool on);

  // ---- Repair ----

  // Rewrites a library the check finds unsound into a sound long-form one:
  // every live entry whose block the file holds whole is kept (aliases as
  // aliases, the first of two entries of one name), in directory order; a
  // line for each one dropped, and for a directory damaged partway, goes to
  // report. The new file is written under a free temporary name, closed,
  // read back and flushed, and only then takes the library's name by the
  // renames of a compaction.
  //  0 repaired; 1 the library is sound, left unchanged; -1 failed (report
  //  says why): the file is unchanged, and no temporary file is left.
  [[nodiscard]] int16_t librepair(const char* name, std::vector<std::string>* report);

  // ---- Recovery ----

  // Puts a library back under its own name when a run ended between the
  // renames of a replacement (a compaction, a merge into a copy) and left it
  // only under a temporary name of its directory (tempname, any channel
  // letter). Of the sound libraries there, the one with the most live
  // entries is taken; unsound ones (a copy cut short) are never taken.
  //  0 nothing to do: the library is there (or its absence cannot be told),
  //    or no sound library is under a temporary name;
  //  1 put back from the temporary file named in from, and flushed;
  // -1 one was found (named in from) but the rename failed: nothing changed.
  // from: the library's name plus 14 bytes; empty when 0 is returned.
  // With the library there and sound, a file under a temporary name that
  // is no sound library (a copy a cut left short), and so never taken, is
  // removed; sound ones stay.
  [[nodiscard]] int16_t librecover(const char* name, char* from);

  // ---- Changes in place ----

  // Before a library is changed in place: its length and its first reach
  // bytes (what the change may overwrite: header and directory; the rest is
  // only appended to) go into its undo file (the name with the extension
  // "$$U"), flushed. 0, or -1: no undo file is left and nothing changed.
  [[nodiscard]] int16_t libguard(const char* name, int32_t reach);
  // The change is whole: flushed, and the undo file removed. 0, or -1 (the
  // undo file is still there, so the change is still undone by libundo).
  [[nodiscard]] int16_t libsettle(const char* name);
  // Puts back what the undo file of name holds and cuts the library to its
  // old length. 0 there is none (or one cut short, written before any
  // change, which is removed); 1 undone and the undo file removed; -1 it
  // could not be done: the undo file stays for a later try.
  [[nodiscard]] int16_t libundo(const char* name);
  // A write-back that fails on ch is left as the medium took it, not sealed
  // at the close: the caller undoes the change instead. Holds until the
  // channel's next file.
  void keepbroken(int16_t ch);
  static char* undoname(const char* name, char* buf);

  dosio::Channels& channels() { return ch_; }
  dosio::Dos& dos() { return dos_; }

 private:
  friend struct LibraryProbe;  // the tests' way to a private step
  dosio::Dos& dos_;
  dosio::Channels& ch_;
  std::unique_ptr<uint8_t[]> duptable_;  // slots x kSlotBytes, during one compaction
  int32_t dupslots_ = 0;
  int32_t dupused_ = 0;
  // Directory entry of the member being written on each channel, so that a
  // member a short-form prefix cannot describe can be dropped at its end.
  int32_t newentry_[dosio::kChannels] = {};
  // The member last created on each channel (its position; 0 none) and the
  // length endmember wrote for it (-1 until then): what sealbroken must not
  // take for a whole block unless the file shows that length.
  int32_t pendpos_[dosio::kChannels] = {};
  int32_t pendlen_[dosio::kChannels] = {};

  std::unique_ptr<KeptIndex> kept_[dosio::kChannels];  // per open library
  bool indexing_ = true;
  bool keepbroken_[dosio::kChannels] = {};
  bool writeall(int16_t fh, const uint8_t* p, size_t n);

  struct Expect;  // what a compaction's new file must hold

  // The hooks the channel layer calls (dosio/channels.h).
  void endmember(int16_t ch, dosio::Channel& rec) override;
  void writehead(int16_t ch, dosio::Channel& rec) override;
  // After a failed write-back (a full disk): the blocks the file holds whole
  // stay; what follows the last of them (a member cut short, a partial copy)
  // becomes one dead block, the entries on it are deleted, and the header is
  // written with the file's length (seal.cc).
  void sealbroken(int16_t ch, dosio::Channel& rec) override;
  bool shiftup(int16_t fh, int32_t first, int32_t tail, int32_t by, int32_t start,
               std::vector<uint8_t>* dir);
  struct Seal;  // what sealbroken works from
  bool wholeblocks(int16_t ch, Seal& s);
  bool dropcut(const dosio::LibHeader& hdr, Seal& s);
  bool sealrest(dosio::LibHeader& hdr, Seal& s);
  bool sealtail(dosio::LibHeader& hdr, const Seal& s);

  bool validch(int16_t ch);
  bool walkdone(int16_t ch);
  // libnext from wherever the channel stands, with the entry's start.
  int32_t livenext(int16_t ch, char* name, int32_t* start);
  // The size of the entry dirfind just found at start (the walk stands
  // behind it): its name may be longer than the 14 characters it gave.
  int32_t foundsize(int16_t ch, int32_t start);
  // 0 entry made (or re-pointed) for pos; 1 refused or not written.
  int16_t addentry(int16_t ch, const char* name, int32_t pos, int16_t follow);
  // Enlarges the directory area to need bytes: what was taken over, or -1.
  int32_t growdir(dosio::LibHeader* hdr, int16_t ch, int32_t* pos, int16_t follow, int32_t need);
  int32_t takeblock(dosio::LibHeader* hdr, int16_t ch, int32_t first, int32_t end, int32_t width,
                    int32_t* pos, int16_t follow);
  int32_t takedead(dosio::LibHeader* hdr, int16_t ch, int32_t first, int32_t end, int32_t width);
  bool putdircap(dosio::LibHeader* hdr, int16_t ch, int32_t cap);
  // Moves a member to the end of the file: its block's size, or -1 with its
  // entries still on the old block.
  int32_t relocate(const char* name, int16_t ch);
  // Writes a length prefix at the channel's position: 0, or -1.
  int16_t putlen(int16_t ch, int32_t v);
  void markdirty(int16_t ch);
  // The lowest position above after that a live entry carries (INT32_MAX
  // when none), or -1 when the directory cannot be walked to its end.
  int32_t nextlive(int16_t ch, int32_t after);
  void dropmember(int16_t ch, dosio::Channel& rec);
  int32_t copyrun(int16_t from, int16_t to);
  bool repoint(int16_t ch, int32_t oldpos, int32_t newpos);
  bool clashes(const char* libname, const char* other);
  // The bytes of a whole file, straight through DOS; false on a failure.
  bool slurp(const char* name, std::vector<uint8_t>* bytes);
  // The steps of librepair (repair.cc).
  struct Found;
  struct Layout;
  static const char* layout(const std::vector<uint8_t>& f, Layout* l);
  static int32_t readentries(const std::vector<uint8_t>& f, const Layout& l,
                             std::vector<Found>* entries, std::vector<std::string>* report);
  static std::vector<Found> keepwhole(const std::vector<uint8_t>& f, const Layout& l, int32_t first,
                                      std::vector<Found>* entries,
                                      std::vector<std::string>* report);
  bool writerepaired(const char* temp, const std::vector<Found>& kept);
  bool readrepaired(const char* temp, const std::vector<Found>& kept);
  // 1 the file opens, 0 it is missing, -1 it cannot be told.
  int16_t exists(const char* name);
  // The live entry count of a library libcheck finds sound, or -1.
  int32_t soundlive(const char* name);
  // Removes the leftovers beside the library name that no recovery can
  // take (recover.cc).
  void dropleftovers(const char* name);
  // Whether a channel has name open.
  bool onchannel(const char* name);

  // Compaction steps.
  // The bytes the live entries of the library on ch (or of its directory
  // read once) take with their names as a walk reads them, and their count,
  // added to *bytes and *count.
  void livedir(int16_t ch, int32_t* bytes, int32_t* count);
  static void livedir(const OldDirectory& d, int32_t* bytes, int32_t* count);
  const char* dupcheck(int32_t pos, const char* name);
  // An entry newname for the member existing names: 0, or 1; *pos the
  // position it carries.
  int16_t addalias(int16_t ch, const char* existing, const char* newname, int32_t* pos);
  struct Fresh;  // the new file as a compaction builds it
  bool copylive(int16_t src, const OldDirectory* old, int16_t t, Expect& e);
  bool copywalked(int16_t src, detail::PieceReader& in, Expect& e, Fresh& f,
                  detail::StreamDigest& entries);
  bool copyindexed(int16_t src, const OldDirectory& old, detail::PieceReader& in, Expect& e,
                   Fresh& f, detail::StreamDigest& entries);
  bool copyentry(int16_t src, detail::PieceReader& in, int32_t pos, const char* name, Expect& e,
                 Fresh& f, int32_t* at);
  bool copyblock(detail::PieceReader& in, int64_t from, int32_t len, Expect& e, Fresh& f,
                 int32_t* at);
  bool copybody(detail::PieceReader& in, int64_t from, int32_t len, Fresh& f,
                detail::StreamDigest& d);
  bool writeout(Fresh& f, bool all);
  bool putentry(Fresh& f, Expect& e, int32_t at, const char* name);
  bool writedir(Fresh& f, Expect& e);
  int16_t compactdone(const char* file, int16_t a, int16_t b, int16_t result);
  // The steps of libmergecompact (merge.cc).
  struct MergeSlot;
  struct MergePlan;
  struct MergeOut;
  bool readfront(MergePlan& m);
  bool readall(int16_t h, uint8_t* to, int64_t n);
  bool planold(MergePlan& m);
  bool planlist(MergePlan& m, int16_t from, const char* list);
  bool put(MergeOut& o, const uint8_t* p, size_t n, detail::StreamDigest* d);
  bool drain(MergeOut& o, bool all);
  bool flushspan(MergeOut& o);
  bool putspan(MergeOut& o, int64_t pos, int64_t n, detail::StreamDigest* d);
  bool copyold(const MergePlan& m, MergeOut& o, int64_t pos, int64_t n, detail::StreamDigest* d,
               uint8_t* keep);
  bool putmember(const MergePlan& m, MergeOut& o, const MergeSlot& s, detail::StreamDigest* d);
  bool writemerged(const MergePlan& m, MergeOut& o, Expect& e);
  bool chainwhole(const MergePlan& m, MergeOut& o);
  static bool anylive(const MergePlan& m);
  static int64_t findslot(MergePlan& m, const std::array<char, kNameMax + 2>& k, size_t slot);
  int16_t writeout(const MergePlan& m, const char* out);
  bool verifycopy(const char* temp, const Expect& e);
  bool verifyhead(int16_t v, const Expect& e);
  bool verifydir(int16_t v, const Expect& e);
  bool verifyblocks(int16_t fh, int32_t at, int32_t size, const Expect& e);
  // A temporary name beside name, neither temp nor an existing file, trying
  // channel first's letter first; false when there is none.
  bool freeaside(const char* name, const char* temp, int16_t first, char* aside);
  int16_t swapin(const char* name, const char* temp, const char* aside);
  // The directory indexes (index.cc).
  // src's directory read once for its compaction, or null.
  std::unique_ptr<OldDirectory> readold(int16_t ch);
  // The index a lookup on ch may ask: the compaction's, or the kept one,
  // checked against the channel's mark and built anew by one walk when
  // something else changed the directory; null when lookups must walk.
  DirIndex* lookupindex(int16_t ch);
  int32_t indexfind(int16_t ch, const DirIndex& d, const char* name, int32_t* start);
  void noteentry(int16_t ch, int32_t start, const char* name, int32_t pos);
  void forgetindex(int16_t ch);
};

}  // namespace library
