// The compaction index against the walks it stands in for: generated
// libraries with duplicates, aliases, deleted and damaged entries and names
// equal but for case, each compacted once with the index and once walking,
// must leave byte for byte the same files and give the same result.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/library/fixture.h"

namespace libtest {
namespace {

// Names drawn from a small pool, so that names repeat, some only in case;
// the longest fills the 14 characters an entry holds.
const char* const kPool[] = {"A",  "a",  "FONT",           "font",           "Font",
                             "B1", "b1", "NAME14CHARS_XY", "name14chars_xy", "Z",
                             "",   "MID"};

struct Generated {
  std::string bytes;
  int32_t dirsize = 0;
  int16_t force = 1;
};

// A library in either form whose entries are members, aliases of earlier
// blocks, deleted entries and dead blocks, with now and then a header count
// that is off, a position that points nowhere useful or a damaged byte.
Generated generate(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const bool shortform = pick(5) == 0;
  const int width = shortform ? 2 : 4;
  const int32_t hsize = shortform ? 14 : 22;
  struct Entry {
    std::string name;
    int kind;   // 0 member, 1 alias, 2 deleted, 3 stray position
    int block;  // the block it names (member, alias, deleted)
  };
  std::vector<Entry> entries;
  std::vector<std::string> blocks;
  const int n = pick(30);
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.name = pick(2) ? kPool[pick(static_cast<int>(std::size(kPool)))] : "N" + std::to_string(i);
    int r = pick(20);
    e.kind = r < 12 ? 0 : r < 16 ? 1 : r < 19 ? 2 : 3;
    if (e.kind == 1 && blocks.empty()) e.kind = 0;
    if (e.kind == 0 || e.kind == 2) {
      e.block = static_cast<int>(blocks.size());
      blocks.push_back(bytes_of(static_cast<size_t>(pick(300)), static_cast<uint8_t>(pick(256))));
    } else if (e.kind == 1) {
      e.block = pick(static_cast<int>(blocks.size()));
    }
    entries.push_back(e);
    if (pick(8) == 0) blocks.push_back(bytes_of(static_cast<size_t>(pick(100)), 7));  // dead
  }
  int32_t dirused = 0;
  int32_t dirdead = 0;
  int live = 0;
  for (const Entry& e : entries) {
    dirused += static_cast<int32_t>(e.name.size()) + 5;
    if (e.kind == 2) dirdead += static_cast<int32_t>(e.name.size()) + 5;
    if (e.kind != 2) ++live;
  }
  const int32_t dircap = dirused + pick(3) * pick(40);
  const int32_t datastart = 2 + hsize + dircap;
  std::vector<int32_t> at;
  std::string data;
  for (const std::string& b : blocks) {
    at.push_back(datastart + static_cast<int32_t>(data.size()));
    std::string len(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i)
      len[static_cast<size_t>(i)] = static_cast<char>(b.size() >> (8 * i));
    data += len + b;
  }
  std::string dir;
  for (const Entry& e : entries) {
    int32_t pos = 0;
    if (e.kind == 0 || e.kind == 1) pos = at[static_cast<size_t>(e.block)];
    if (e.kind == 3) {
      const int32_t strays[] = {-1, 1, datastart - 1, datastart + static_cast<int32_t>(data.size()),
                                at.empty() ? 5 : at[0] + 1};
      pos = strays[pick(5)];
    }
    std::string p(4, '\0');
    put32(&p, 0, pos);
    dir += p + e.name + "\n";
  }
  dir.resize(static_cast<size_t>(dircap), '\0');
  std::string out(2 + static_cast<size_t>(hsize), '\0');
  put16(&out, 0, shortform ? 0 : 0x8000);
  int count = live + (pick(6) == 0 ? pick(5) - 2 : 0);
  put16(&out, 2, static_cast<uint16_t>(count < 0 ? 0 : count));
  put32(&out, 4, dircap);
  put32(&out, 8, dirused);
  put32(&out, 12, dirdead);
  if (!shortform) {
    put32(&out, 16, 0);
    put32(&out, 20, datastart + static_cast<int32_t>(data.size()));
  }
  out += dir + data;
  if (pick(7) == 0 && dirused > 0) {  // one damaged directory byte
    size_t where = 2 + static_cast<size_t>(hsize) + static_cast<size_t>(pick(dirused));
    out[where] = static_cast<char>(pick(3) == 0 ? '\n' : pick(256));
  }
  Generated g;
  g.bytes = out;
  g.force = static_cast<int16_t>(pick(4) != 0);
  g.dirsize = pick(4) == 0 ? dirused + pick(50) : 0;
  return g;
}

struct Outcome {
  int16_t result;
  std::vector<std::string> files;
  std::vector<std::string> contents;
};

Outcome compact(const Generated& g, bool indexed) {
  Rig rig;
  rig.lib.useindex(indexed);
  rig.put("F.LIB", g.bytes);
  Outcome o;
  o.result = rig.lib.libcompact("F.LIB", g.dirsize, g.force);
  o.files = rig.files();
  for (const std::string& f : o.files) o.contents.push_back(rig.get(f));
  return o;
}

TEST(CompactIndex, GeneratedLibrariesCompactAsTheWalkDoes) {
  std::mt19937 rng(20261222);
  int compacted = 0;
  int refused = 0;
  int changed = 0;
  for (int i = 0; i < 10000; ++i) {
    Generated g = generate(rng);
    Outcome walk = compact(g, false);
    Outcome index = compact(g, true);
    ASSERT_EQ(index.result, walk.result) << "library " << i;
    ASSERT_EQ(index.files, walk.files) << "library " << i;
    ASSERT_EQ(index.contents, walk.contents) << "library " << i;
    (walk.result == 0 ? compacted : refused) += 1;
    changed += walk.result == 0 && walk.contents.size() == 1 && walk.contents[0] != g.bytes;
  }
  // The generator must reach both ways out, and compactions that rewrite.
  EXPECT_GT(compacted, 1000);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(changed, 1000);
}

// A library large enough that each lookup by walk would pass thousands of
// entries: the index gives the same file.
TEST(CompactIndex, LargeLibraryWithAliasesAndCaseVariants) {
  RawLib raw;
  std::vector<std::string> members;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "M" + std::to_string(i);
    if (i % 7 == 3) {
      std::string alias = (i % 2 ? "al" : "AL") + std::to_string(i);
      raw.alias(alias, members[members.size() / 2]);
    } else if (i % 5 == 1) {
      raw.deleted(name, bytes_of(40, static_cast<uint8_t>(i)));
    } else {
      raw.member(name, bytes_of(static_cast<size_t>(i % 90), static_cast<uint8_t>(i)));
      members.push_back(name);
    }
  }
  Generated g;
  g.bytes = raw.bytes();
  Outcome walk = compact(g, false);
  Outcome index = compact(g, true);
  ASSERT_EQ(walk.result, 0);
  EXPECT_EQ(index.result, 0);
  EXPECT_EQ(index.files, walk.files);
  EXPECT_EQ(index.contents, walk.contents);
}

// The directory kept for an open library against the walks it stands in
// for: the same generated libraries, then one script of lookups, creations,
// deletions and walks, mixed with writes the library does not make (bytes
// put into the directory through the channel, or through a second DOS
// handle) and reopenings. Every answer, the walk state it leaves and the
// file must agree with the walking library's.
namespace kept {

std::vector<uint32_t> script(std::mt19937& rng) {
  std::vector<uint32_t> steps;
  const int n = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) steps.push_back(static_cast<uint32_t>(rng()));
  return steps;
}

std::vector<std::string> play(const Generated& g, const std::vector<uint32_t>& steps, bool indexed,
                              std::string* file) {
  Rig rig;
  rig.lib.useindex(indexed);
  rig.put("F.LIB", g.bytes);
  std::vector<std::string> log;
  int16_t ch = rig.chans.chopen("F.LIB", dosio::kModeUpdate);
  const int32_t dirat = g.bytes[0] == 0 && g.bytes[1] == 0 ? 16 : 24;
  for (uint32_t step : steps) {
    const char* name = kPool[(step >> 8) % std::size(kPool)];
    const int32_t at = dirat + static_cast<int32_t>((step >> 16) % 64);
    const uint8_t byte = static_cast<uint8_t>(step >> 24);
    std::string line = std::to_string(step % 9) + " " + name + ":";
    switch (step % 9) {
      case 0:
      case 1: {
        int32_t start = -7;
        int32_t pos = rig.lib.dirfind(ch, name, &start);
        const dosio::Channel& rec = rig.chans.record(ch);
        line += std::to_string(pos) + " " + std::to_string(start) + " " +
                std::to_string(rec.walkpos) + " " +
                std::to_string((rec.flags & dosio::kWalking) != 0);
        char next[15] = {};
        if (step & 0x10000) line += " next " + std::to_string(rig.lib.libnext(ch, next)) + next;
        break;
      }
      case 2: {
        int16_t r = rig.lib.libfind(ch, name, 0);
        line += std::to_string(r) + " " + std::to_string(rig.chans.record(ch).winleft);
        break;
      }
      case 3: {
        int16_t r = rig.lib.libfind(ch, name, 1);
        line += std::to_string(r);
        for (uint32_t i = 0; r == 0 && i < (step >> 16) % 40; ++i) {
          if (rig.chans.chputc(ch, static_cast<int16_t>(i)) != 0) line += "!";
        }
        break;
      }
      case 4:
        line += std::to_string(rig.lib.libdelete(ch, name));
        break;
      case 5:  // a byte put into the directory area through the channel
        line += std::to_string(rig.chans.chseek(ch, at, 0));
        line += " " + std::to_string(rig.chans.chputc(ch, byte));
        break;
      case 6: {  // a byte written through a second handle on the same file
        int16_t h = rig.dos.sysopen("F.LIB", 2);
        line += std::to_string(h >= 0);
        if (h < 0) break;
        line += " " + std::to_string(rig.dos.sysseek(h, at, 0));
        line += " " + std::to_string(rig.dos.syswrite(h, &byte, 1));
        line += " " + std::to_string(rig.dos.sysclose(h));
        break;
      }
      case 7:  // closed and opened again
        line += std::to_string(rig.chans.chclose(ch));
        ch = rig.chans.chopen("F.LIB", dosio::kModeUpdate);
        line += " " + std::to_string(ch);
        break;
      default:  // a whole walk
        line += std::to_string(rig.lib.librewind(ch));
        for (char next[15]; rig.lib.libnext(ch, next) > 0;) line += std::string(" ") + next;
        break;
    }
    log.push_back(line);
  }
  log.push_back("close " + std::to_string(rig.chans.chclose(ch)));
  *file = rig.get("F.LIB");
  return log;
}

}  // namespace kept

TEST(KeptIndex, ScriptsOnGeneratedLibrariesAnswerAsTheWalkDoes) {
  std::mt19937 rng(20261223);
  int found = 0;
  for (int i = 0; i < 4000; ++i) {
    Generated g = generate(rng);
    std::vector<uint32_t> steps = kept::script(rng);
    std::string walked, indexed;
    std::vector<std::string> walk = kept::play(g, steps, false, &walked);
    std::vector<std::string> index = kept::play(g, steps, true, &indexed);
    ASSERT_EQ(index, walk) << "library " << i;
    ASSERT_EQ(indexed, walked) << "library " << i;
    for (const std::string& line : walk) {
      found += line[0] == '0' && line.find(":-1 ") == std::string::npos;
    }
  }
  EXPECT_GT(found, 4000);  // lookups that found an entry, not only misses
}

}  // namespace
}  // namespace libtest
