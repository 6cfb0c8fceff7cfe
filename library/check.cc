#include "library/check.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/chain.h"
#include "library/internal.h"
#include "library/library.h"

namespace library {

using namespace detail;

namespace {

struct Entry {
  int32_t offset = 0;
  int32_t pos = 0;
  std::string name;
};

class Checker {
 public:
  Checker(dosio::Channels& c, int16_t ch, std::vector<std::string>* out)
      : chans_(c), chn_(ch), out_(out) {}

  void run() {
    size_ = chans_.chtell(chn_, 2);
    if (!header()) return;
    directory();
    chain();
    counts();
  }

 private:
  dosio::Channels& chans_;
  int16_t chn_;
  std::vector<std::string>* out_;
  int32_t size_ = 0;
  bool short_ = false;
  int32_t h_ = kLongHeader;
  dosio::LibHeader hdr_;
  bool areaok_ = false;
  std::vector<Entry> entries_;
  int32_t live_ = 0;
  int32_t deadentrybytes_ = 0;
  // The chain's blocks, in the order the walk meets them: by position.
  struct Block {
    int32_t at;
    int32_t len;
    bool reached;  // some live entry points at it
  };
  std::vector<Block> blocks_;
  // The block at pos, or null.
  Block* blockat(int32_t pos) {
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), pos,
                               [](const Block& b, int32_t p) { return b.at < p; });
    return it != blocks_.end() && it->at == pos ? &*it : nullptr;
  }

  void problem(const std::string& s) { out_->push_back(s); }

 public:
  // False when the header is unusable or the data area is no chain of whole
  // blocks up to the end of the file: a member appended there would land
  // inside another block.
  bool appendsafe = true;

 private:
  bool readat(int32_t at, void* buf, int16_t n) {
    return chans_.chseek(chn_, at, 0) == at && chans_.chread(chn_, buf, n) == n;
  }

  bool header() {
    uint8_t form[2];
    if (size_ < 2 || !readat(0, form, 2)) {
      problem("not a library: the file is shorter than its form word");
      appendsafe = false;
      return false;
    }
    uint16_t word = get16(form);
    if ((word & 0x7FFF) != 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "not a library: the form word is %04Xh", word);
      problem(buf);
      appendsafe = false;
      return false;
    }
    short_ = word == 0;
    h_ = short_ ? kShortHeader : kLongHeader;
    uint8_t raw[kLongHeader] = {};
    if (size_ < dirstart(h_) || !readat(2, raw, static_cast<int16_t>(h_))) {
      problem("header incomplete: the file has " + std::to_string(size_) + " bytes, the " +
              (short_ ? "short" : "long") + " form needs " + std::to_string(dirstart(h_)));
      appendsafe = false;
      return false;
    }
    unpackhead(raw, short_, &hdr_);
    bool ok = true;
    if (hdr_.dircap < 0) {
      problem("dircap " + std::to_string(hdr_.dircap) + " is negative");
      ok = false;
    }
    if (hdr_.dirused < 0 || hdr_.dirused > hdr_.dircap) {
      problem("dirused " + std::to_string(hdr_.dirused) + " lies outside 0 to dircap " +
              std::to_string(hdr_.dircap));
      ok = false;
    }
    if (hdr_.dirdead < 0 || hdr_.dirdead > hdr_.dirused) {
      problem("dirdead " + std::to_string(hdr_.dirdead) + " lies outside 0 to dirused " +
              std::to_string(hdr_.dirused));
    }
    if (ok && hdr_.dircap > size_ - 2 - h_) {
      problem("the directory area ends at offset " + std::to_string(int64_t{2} + h_ + hdr_.dircap) +
              ", past the end of the file (" + std::to_string(size_) + " bytes)");
      ok = false;
    }
    areaok_ = ok;
    appendsafe = ok;
    return true;
  }

  void directory() {
    if (!areaok_) return;
    int32_t at = dirstart(h_);
    int32_t end = at + hdr_.dirused;
    std::vector<uint8_t> dir(static_cast<size_t>(hdr_.dirused));
    for (int32_t done = 0; done < hdr_.dirused;) {
      int16_t n = static_cast<int16_t>(std::min<int32_t>(hdr_.dirused - done, 4096));
      if (!readat(at + done, dir.data() + done, n)) {
        problem("the directory cannot be read");
        return;
      }
      done += n;
    }
    size_t i = 0;
    std::unordered_map<std::string, int32_t> seen;
    while (i < dir.size()) {
      int32_t offset = at + static_cast<int32_t>(i);
      if (dir.size() - i < 5) {
        problem("entry at offset " + std::to_string(offset) + " runs past the used directory (" +
                std::to_string(end) + ")");
        return;
      }
      Entry e;
      e.offset = offset;
      e.pos = get32(dir.data() + i);
      size_t j = i + 4;
      while (j < dir.size() && dir[j] != '\n') ++j;
      if (j == dir.size()) {
        problem("entry at offset " + std::to_string(offset) + " runs past the used directory (" +
                std::to_string(end) + ")");
        return;
      }
      for (size_t k = i + 4; k < j; ++k) {
        e.name += static_cast<char>(dosio::Channels::xlatchar(dir[k]));
      }
      if (e.name.size() > static_cast<size_t>(kNameMax) || e.name.find('\0') != std::string::npos) {
        problem("entry at offset " + std::to_string(offset) +
                ": its name is not a name of at most " + std::to_string(kNameMax) + " characters");
      }
      auto [it, fresh] = seen.emplace(upper(e.name), offset);
      if (!fresh) {
        problem("entries at offsets " + std::to_string(it->second) + " and " +
                std::to_string(offset) + " have the same name " + e.name);
      }
      if (e.pos == 0) {
        deadentrybytes_ += static_cast<int32_t>(j + 1 - i);
      } else {
        ++live_;
      }
      entries_.push_back(e);
      i = j + 1;
    }
  }

  void chain() {
    if (!areaok_) return;
    int32_t width = short_ ? 2 : 4;
    // areaok_ holds the directory area inside the file.
    auto first = static_cast<int32_t>(format::datastart(h_, hdr_.dircap));
    // The blocks are read straight through the channel's handle, in large
    // pieces; the seek first writes back what a writer sharing the channel
    // left in its buffer, as every read through the channel would.
    const bool placed = chans_.chseek(chn_, first, 0) == first;
    BlockChain walk(chans_.dos(), chans_.record(chn_).handle, first, size_, width);
    int32_t at = first;
    int32_t len = 0;
    for (;;) {
      const BlockChain::Step step =
          placed ? walk.next(&at, &len, nullptr) : BlockChain::Step::kCutPrefix;
      if (step == BlockChain::Step::kEnd) break;
      if (step == BlockChain::Step::kCutBlock) {
        problem("block at offset " + std::to_string(at) + ": length " + std::to_string(len) +
                " runs past the end of the file (" + std::to_string(size_) + " bytes)");
        appendsafe = false;
        break;
      }
      if (step != BlockChain::Step::kBlock) {
        problem("block at offset " + std::to_string(at) + ": its length prefix runs past the end");
        appendsafe = false;
        break;
      }
      blocks_.push_back({at, len, false});
    }
    for (const Entry& e : entries_) {
      // A position at or past the end would name whatever is appended next.
      if (e.pos >= size_) appendsafe = false;
      Block* b = e.pos != 0 ? blockat(e.pos) : nullptr;
      if (b != nullptr) b->reached = true;
      if (e.pos != 0 && b == nullptr) {
        problem("entry " + e.name + " at offset " + std::to_string(e.offset) + ": position " +
                std::to_string(e.pos) + " is not the start of a block of the data chain");
      }
    }
  }

  void counts() {
    if (!areaok_) return;
    if (livecount(hdr_) != live_) {
      problem("entries says " + std::to_string(livecount(hdr_)) +
              " live entries, the directory holds " + std::to_string(live_));
    }
    if (hdr_.dirdead != deadentrybytes_) {
      problem("dirdead says " + std::to_string(hdr_.dirdead) + ", the deleted entries take " +
              std::to_string(deadentrybytes_) + " bytes");
    }
    if (short_) return;
    int64_t deadbytes = 0;
    for (const Block& b : blocks_) {
      if (!b.reached) deadbytes += b.len;
    }
    if (hdr_.datadead > deadbytes) {
      problem("datadead says " + std::to_string(hdr_.datadead) + ", more than the " +
              std::to_string(deadbytes) + " dead bytes in the data area");
    }
    if (hdr_.fileend != size_) {
      problem("fileend says " + std::to_string(hdr_.fileend) + ", the file has " +
              std::to_string(size_) + " bytes");
    }
  }
};

}  // namespace

bool libcheck(dosio::Channels& channels, const char* name, std::vector<std::string>* problems,
              bool* appendsafe) {
  const dosio::ReadChannel ch(channels, name);
  if (ch.get() < 0) {
    problems->push_back("cannot open the file");
    if (appendsafe != nullptr) *appendsafe = false;
    return false;
  }
  Checker checker(channels, ch.get(), problems);
  checker.run();
  if (appendsafe != nullptr) *appendsafe = checker.appendsafe;
  return true;
}

}  // namespace library
