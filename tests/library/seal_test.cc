// A library whose disk fills while it is being written: the close reports
// the failure and leaves a sound library holding the members written whole,
// each with its length, and a later run can add to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/library/fixture.h"

namespace libtest {
namespace {

using dosio::kModeUpdate;

const Members kFonts = {{"A", ""},
                        {"B", bytes_of(1, 1)},
                        {"FONT3", bytes_of(300, 2)},
                        {"FONT4", bytes_of(700, 3)},
                        {"E", "eeeee"}};

int32_t dirbytes(const Members& m) {
  int32_t n = 0;
  for (const auto& [name, data] : m) n += static_cast<int32_t>(name.size()) + 5;
  return n;
}

struct Written {
  bool complete = true;  // every member written and the close reported 0
  int16_t closed = 0;
};

// Writes the members in turn, as the installer does, until a call fails.
Written write_members(Rig& rig, const char* name, const Members& members) {
  Written w;
  int16_t ch = rig.chans.chopen(name, kModeUpdate);
  if (ch < 0) return {false, -1};
  for (const auto& [member, data] : members) {
    if (rig.lib.libfind(ch, member.c_str(), 1) != 0) {
      w.complete = false;
      break;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < data.size(); at += 128) {
      const std::string piece = data.substr(at, 128);
      ok = rig.chans.chwrite(ch, piece.data(), static_cast<int16_t>(piece.size())) ==
           static_cast<int16_t>(piece.size());
    }
    if (!ok) {
      w.complete = false;
      break;
    }
  }
  w.closed = rig.chans.chclose(ch);
  w.complete = w.complete && w.closed == 0;
  return w;
}

// The members as the first k of want.
bool is_prefix(const Members& got, const Members& want) {
  if (got.size() > want.size()) return false;
  return std::equal(got.begin(), got.end(), want.begin());
}

TEST(SealAfterFullDisk, EveryByteOfRoomLeavesASoundLibraryThatCanGrow) {
  for (int32_t dircap : {dirbytes(kFonts), 0}) {
    int runs = 0;
    int32_t whole = 0;
    {
      Rig probe;
      ASSERT_EQ(probe.lib.libmake("W.FNT", dircap), 0);
      ASSERT_TRUE(write_members(probe, "W.FNT", kFonts).complete);
      whole = static_cast<int32_t>(probe.get("W.FNT").size());
    }
    for (int32_t room = 24 + dircap; room <= whole; ++room) {
      SCOPED_TRACE("directory " + std::to_string(dircap) + ", room for " + std::to_string(room) +
                   " bytes");
      Rig rig(false, room);
      ASSERT_EQ(rig.lib.libmake("W.FNT", dircap), 0);
      Written w = write_members(rig, "W.FNT", kFonts);
      ++runs;
      if (room == whole && dircap > 0) {  // growth needs room for the moves too
        EXPECT_TRUE(w.complete) << "exactly enough room";
      } else {
        EXPECT_FALSE(w.complete) << "a full disk is reported";
      }
      Members got = rig.members("W.FNT");
      EXPECT_TRUE(is_prefix(got, kFonts)) << got.size() << " members, each whole";
      EXPECT_EQ(rig.problems("W.FNT"), std::vector<std::string>{});
      // A later run, with room again, adds to it: growth and appending work.
      Rig later;
      later.put("W.FNT", rig.get("W.FNT"));
      Written more = write_members(later, "W.FNT", {{"LATE", "late bytes"}});
      EXPECT_TRUE(more.complete);
      got.emplace_back("LATE", "late bytes");
      EXPECT_EQ(later.members("W.FNT"), got);
      EXPECT_EQ(later.problems("W.FNT"), std::vector<std::string>{});
    }
    EXPECT_GT(runs, 1000);
    std::printf("directory %d: %d stop points\n", dircap, runs);
  }
}

}  // namespace
}  // namespace libtest
