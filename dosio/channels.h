// The five buffered file channels. Each channel mirrors one 256-byte block of
// its file; on top of that come single characters with line-end folding,
// lines with the character exchange, 16- and 32-bit values, positioning with
// zero filling and the member window that the library layer drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dosio/dos.h"

namespace dosio {

// Flag bits of a channel record.
enum ChannelFlag : uint16_t {
  kCanWrite = 0x0001,
  kCanRead = 0x0002,
  kUpdate = 0x0004,
  kIdle = 0x0008,
  kReading = 0x0010,
  kWriting = 0x0020,
  kWindow = 0x0040,
  kDirty = 0x0400,
  kBinary = 0x0800,
  kWalking = 0x1000,
  kWinEnd = 0x2000,
  kEof = 0x4000,
  kShortForm = 0x8000,
};

// Open modes as the system's callers pass them.
enum : uint16_t {
  kModeRead = 32768,    // read, binary
  kModeUpdate = 32769,  // update, binary
  kModeCreate = 32770,  // create, binary
};

constexpr int kChannels = 5;
constexpr int16_t kBufSize = 256;
constexpr int kNameSize = 66;  // names of up to 65 characters
constexpr uint8_t kCR = 13;
constexpr uint8_t kLF = 10;

// The library header as the library layer keeps it in memory (the file holds
// it little-endian at offset 2; the short form stores the first 14 bytes).
struct LibHeader {
  uint16_t entries = 0;  // bits 0-14 live entries, bit 15 compact wanted
  int32_t dircap = 0;
  int32_t dirused = 0;
  int32_t dirdead = 0;
  int32_t datadead = 0;
  int32_t fileend = 0;
};

// One channel record: the buffer and its counts, then the library layer's
// fields (header, member window, directory walk).
struct Channel {
  int16_t handle = -1;
  int16_t count = 0;
  int16_t fill = 0;
  uint16_t bufsize = kBufSize;
  int16_t users = 0;
  uint16_t flags = 0;
  uint8_t* ptr = nullptr;             // into buffer
  std::unique_ptr<uint8_t[]> buffer;  // kBufSize bytes, from chopen to the last chclose
  std::unique_ptr<char[]> name;       // the name it was opened under
  std::unique_ptr<LibHeader> libhdr;  // the library layer's header, freed by chclose
  int32_t winleft = 0;
  int32_t bufpos = -1;
  int32_t size = 0;
  int32_t walkpos = -1;
  int32_t walkused = -1;
  int32_t memberpos = 0;
};

// The two library operations the channel layer calls back.
class ChannelHooks {
 public:
  virtual ~ChannelHooks() = default;
  // Called by chseek and chclose when the channel is writing with a window.
  virtual void endmember(int16_t ch, Channel& rec) = 0;
  // Called by chclose when canwrite and dirty are set and libhdr is not null.
  virtual void writehead(int16_t ch, Channel& rec) = 0;
  // Called by chclose, last, when a write-back on a library channel that may
  // write has failed (the buffer's bytes are lost; the handle is still open):
  // the library makes what reached the file a sound library where it can.
  virtual void sealbroken(int16_t ch, Channel& rec) {
    (void)ch;
    (void)rec;
  }
};

// Every operation on a number that is no open channel fails (-1, or 0 bytes
// for chwrite) and touches nothing. A write-back that DOS does not take
// whole (a full disk, a write error) breaks the channel: from then on every
// transfer and positioning fails until chclose, and chclose reports -1.
class Channels {
 public:
  // Keeps a reference to the DOS layer, which must outlive the channels
  // (and with it the machine).
  explicit Channels(Dos& dos) : dos_(dos) {
    for (Cursor& k : cursor_) k = {&none_, &none_, &none_};
  }
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The library layer installs itself here; null means no library layer.
  void set_hooks(ChannelHooks* hooks) { hooks_ = hooks; }

  // Forgets every channel without closing it (the start of a program).
  void chinit();
  // The channel number (0 to 4), or -1: no free channel, a name over 65
  // characters, or DOS refused the open (a create may then have made or
  // emptied the file). A name already open shares its channel (users + 1).
  [[nodiscard]] int16_t chopen(const char* name, uint16_t mode);
  // The last user's close writes what is pending (a member's length, the
  // library header, the last block) and frees the channel. 0 when that all
  // reached DOS and the handle closed; -1 when a write-back failed now or
  // earlier (the file then holds what DOS took, sealed by the library layer
  // as far as it can: ChannelHooks::sealbroken) or the close failed. The
  // channel is free afterwards either way.
  [[nodiscard]] int16_t chclose(int16_t ch);
  // Closes every channel completely, results unlooked at: for the end of a
  // run that is failing anyway.
  void chcloseall();
  // Bytes delivered (fewer at the end of the file or window, 0 there), or
  // -1 on a channel that cannot read or is broken.
  [[nodiscard]] int16_t chread(int16_t ch, void* dest, int16_t n);
  // Bytes taken into the buffer, or -1 when a write-back failed (some of
  // them may be lost with it); 0 when the channel cannot write.
  [[nodiscard]] int16_t chwrite(int16_t ch, const void* src, int16_t n);
  // A byte (CR LF folded on text channels), or -1 at the end or on failure.
  [[nodiscard]] int16_t chgetc(int16_t ch);
  // 0, or -1 (the byte is not taken whole).
  [[nodiscard]] int16_t chputc(int16_t ch, int16_t c);
  // Moves bytes from src to dst exactly as a loop of chgetc on src and
  // chputc on dst does, until chgetc gives -1 or chputc fails, but a buffer
  // at a time wherever both short ways hold. Returns the bytes dst took;
  // *put_failed tells whether chputc ended it.
  [[nodiscard]] int32_t chcopy(int16_t src, int16_t dst, bool* put_failed);
  // A line into dest (size - 1 bytes at most, the rest dropped): 10 when it
  // ended with its line feed, 0 at the end of the file; -1 when nothing was
  // read.
  [[nodiscard]] int16_t chgets(int16_t ch, char* dest, int16_t size);
  // 0 when every character was taken; -1 otherwise (an empty string is -1).
  [[nodiscard]] int16_t chputs(int16_t ch, const char* s);
  // A 16- or 32-bit little-endian value, or -1 when fewer bytes arrive
  // (indistinguishable from a stored -1).
  [[nodiscard]] int16_t chgetw(int16_t ch);
  [[nodiscard]] int32_t chgetl(int16_t ch);
  // 0, or -1.
  [[nodiscard]] int16_t chputw(int16_t ch, int16_t v);
  [[nodiscard]] int16_t chputl(int16_t ch, int32_t v);
  // The new position, or -1: a refused target changes nothing; a failed
  // write-back breaks the channel. Ends an open member window (endmember)
  // first; beyond the end of a writing channel it fills with zeros.
  [[nodiscard]] int32_t chseek(int16_t ch, int32_t offset, int16_t whence);
  // which 0: 0; 1: the position; 2: the length; -1 otherwise.
  [[nodiscard]] int32_t chtell(int16_t ch, int16_t which);
  // The next byte without taking it, or -1.
  [[nodiscard]] int16_t chpeek(int16_t ch);
  [[nodiscard]] static int16_t xlatchar(int16_t c);

  // The record of a channel number 0 to 4 (the library layer's view), up to
  // date: chgetc and chputc move only a cursor, and the record's pointer,
  // count, size and window catch up here and in every other call. A
  // reference kept across chgetc or chputc shows the fields as they were.
  Channel& record(int16_t ch) {
    settle(ch);
    return table_[ch];
  }
  // Whether a write-back on this open channel has failed.
  [[nodiscard]] bool broken(int16_t ch) const { return ch >= 0 && ch < kChannels && broken_[ch]; }
  Dos& dos() { return dos_; }

  // What may have changed the bytes a channel reads since its last mark, for
  // a layer that keeps what it read (the library's directory index): that
  // stays good while opened and others are unchanged and nothing was written
  // through the channel below it. Taking a mark settles the cursor, so that
  // the next write takes the general way and is seen, and starts low anew.
  struct Mark {
    uint32_t opened = 0;  // the file on the channel: changes at every open and close
    uint64_t others = 0;  // DOS changes that may reach it, but for its own write-backs
    int32_t low = 0;      // lowest offset written through it since the last mark
    uint64_t filled = 0;  // others when the buffer's block was last read from the file
  };
  [[nodiscard]] Mark mark(int16_t ch);

 private:
  Dos& dos_;
  ChannelHooks* hooks_ = nullptr;
  Channel table_[kChannels];

  // Per slot, beside the record: the buffer offset where write-back starts
  // (the bytes in front of it are not known to match the file, as after a
  // block that could not be read back), and whether a write-back failed, after
  // which the channel refuses every transfer and positioning until chclose.
  int16_t wbstart_[kChannels] = {};
  bool broken_[kChannels] = {};
  // Open with its buffer and not broken: what a cursor for the short ways of
  // chgetc and chputc needs beyond the record's flags and counts.
  bool quick_[kChannels] = {};
  // For mark(): opens and closes, the channel's own DOS writes, and the
  // lowest offset written through it since the last mark (kNoWrite: none).
  static constexpr int32_t kNoWrite = INT32_MAX;
  uint32_t opened_[kChannels] = {};
  uint64_t ownwrites_[kChannels] = {};
  int32_t low_[kChannels] = {kNoWrite, kNoWrite, kNoWrite, kNoWrite, kNoWrite};
  uint64_t filled_[kChannels] = {};
  uint64_t others(int s) const { return dos_.changes(table_[s].handle) - ownwrites_[s]; }
  void filled(const Channel& r) { filled_[slot(r)] = others(slot(r)); }
  void written_at(int s, const Channel& r) {
    const int32_t at =
        (r.bufpos == -1 ? 0 : r.bufpos) + static_cast<int32_t>(r.ptr - r.buffer.get());
    if (at < low_[s]) low_[s] = at;
  }

  // The short ways' cursor in a channel's buffer: bytes from at up to
  // getend may be taken (a binary channel reading, inside its window), or
  // stored up to putend (a binary channel writing, its buffer not filled).
  // The record does not follow until settle; idle, all three are &none_.
  struct Cursor {
    uint8_t* at;
    uint8_t* getend;
    uint8_t* putend;
  };
  uint8_t none_ = 0;
  Cursor cursor_[kChannels];

  // Brings the record up to the cursor and drops the cursor; every call but
  // the short ways starts with it (open_record, record).
  void settle(int16_t ch) {
    if (cursor_[ch].at != &none_) catchup(ch);
  }
  void catchup(int16_t ch);
  // Sets the cursor when the channel's state allows a short way.
  void arm(int16_t ch);
  // chgetc and chputc beyond their short ways (inline, below), kept out of
  // line so that the short ways stay short.
  [[gnu::noinline]] int16_t getc_slow(int16_t ch);
  [[gnu::noinline]] int16_t putc_slow(int16_t ch, int16_t c);
  bool chsetread(Channel& r);
  bool chsetwrite(Channel& r);
  void chfill(Channel& r);
  void chflush(Channel& r);

  int slot(const Channel& r) const { return static_cast<int>(&r - table_); }
  // The record of an open channel, or null.
  Channel* open_record(int16_t ch);
  // Puts the buffer on the block holding target (reading it when another
  // block is there) and ptr on target; returns the offset within the block.
  int16_t position(Channel& r, int32_t target);
  // Writes the bytes [from, count) of the buffer to their place in the file
  // and leaves the buffer as it is; false when DOS did not take them all.
  bool writeback(Channel& r, int16_t from);
  // Writes gap zero bytes at the end of a writing channel and carries the
  // last, partial block to the file; false when a write-back failed.
  bool zerofill(int16_t ch, Channel& r, int32_t gap);
  void release(Channel& r);

  // The steps of chopen: a channel already open under the name (its users
  // + 1), a free slot, the flags and DOS access of an open mode, the DOS
  // open (a create first empties or makes the file), the record of a new
  // channel, and undoing a half-made one.
  int16_t shared(const char* name);
  int16_t free_slot() const;
  static uint16_t mode_flags(uint16_t mode, uint16_t* access);
  int16_t open_handle(const char* name, uint16_t mode, uint16_t access);
  void start_record(int16_t ch, Channel& r, const char* name, size_t len);
  void abandon(Channel& r);
  // k bytes taken from the buffer: the pointer, count and window follow.
  static void taken(Channel& r, int32_t k);
  // chread beyond what the buffer holds: block after block.
  int16_t read_blocks(Channel& r, uint8_t* out, int16_t n);
  // The steps of chseek: the target (-1 when refused), then the buffer put
  // there on a reading or idle channel (the target kept to the end) or on a
  // writing one (zeros up to a target beyond the end; false when they did
  // not reach the file).
  int32_t seek_target(int16_t ch, const Channel& r, int32_t offset, int16_t whence);
  int32_t place_reading(Channel& r, int32_t target);
  bool place_writing(int16_t ch, Channel& r, int32_t target);
};

// A channel nothing is written through, closed when it goes out of scope
// (or at close(), where the close must come at a given point), so that every
// way out of a function closes it. The close's result is not looked at: a
// read-only channel has nothing pending to lose. A channel whose close
// matters is closed with chclose and the result checked.
class ReadChannel {
 public:
  // Takes over ch (an open channel, or a negative number for none).
  ReadChannel(Channels& channels, int16_t ch) : channels_(channels), ch_(ch) {}
  // Opens name for reading; get() is negative when the open failed.
  ReadChannel(Channels& channels, const char* name)
      : ReadChannel(channels, channels.chopen(name, kModeRead)) {}
  ~ReadChannel() { close(); }
  ReadChannel(const ReadChannel&) = delete;
  ReadChannel& operator=(const ReadChannel&) = delete;

  [[nodiscard]] int16_t get() const { return ch_; }
  void close() {
    if (ch_ >= 0) (void)channels_.chclose(ch_);  // read only
    ch_ = -1;
  }

 private:
  Channels& channels_;
  int16_t ch_;
};

// The common case of chgetc: a byte under the cursor (see Cursor).
inline int16_t Channels::chgetc(int16_t ch) {
  if (static_cast<uint16_t>(ch) < kChannels) {
    Cursor& k = cursor_[ch];
    if (k.at < k.getend) return *k.at++;
  }
  return getc_slow(ch);
}

// The common case of chputc: room under the cursor (see Cursor).
inline int16_t Channels::chputc(int16_t ch, int16_t c) {
  if (static_cast<uint16_t>(ch) < kChannels) {
    Cursor& k = cursor_[ch];
    if (k.at < k.putend) {
      *k.at++ = static_cast<uint8_t>(c);
      return 0;
    }
  }
  return putc_slow(ch, c);
}

}  // namespace dosio
