#include "dosio/channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/media.h"
#include "tests/support/fault/fault_medium.h"
#include "tests/support/test_machine.h"

namespace {

using dosio::Channel;
using dosio::Channels;
using platform::FaultOp;

constexpr uint16_t kRead = dosio::kModeRead;      // 32768
constexpr uint16_t kUpdate = dosio::kModeUpdate;  // 32769
constexpr uint16_t kCreate = dosio::kModeCreate;  // 32770
constexpr uint16_t kAppend = 32771;
constexpr uint16_t kTextRead = 0;
constexpr uint16_t kTextCreate = 2;

// Drive A: holds a memory medium behind a fault wrapper, so that a test can
// count the DOS reads and writes that reach the medium and make them fail.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : machine_(term_), dos_(machine_), ch_(dos_) {
    auto mem = std::make_unique<platform::MemoryMedium>();
    mem_ = mem.get();
    auto fault = std::make_unique<platform::FaultMedium>(std::move(mem));
    fault_ = fault.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(fault));
    machine_.mount(0, std::move(media));
    machine_.set_current_drive(0);
  }

  void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(mem_->put_file(name, bytes));
  }
  std::string get(const std::string& name) {
    std::string s;
    EXPECT_TRUE(mem_->get_file(name, &s)) << name;
    return s;
  }
  int reads() const { return fault_->calls(FaultOp::kRead); }
  int writes() const { return fault_->calls(FaultOp::kWrite); }
  int16_t open(const char* name, uint16_t mode) {
    int16_t c = ch_.chopen(name, mode);
    EXPECT_GE(c, 0) << name;
    return c;
  }
  // Every character chgetc gives until -1.
  std::vector<int> drain(int16_t c) {
    std::vector<int> out;
    for (int v; (v = ch_.chgetc(c)) != -1;) out.push_back(v);
    return out;
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  void expect_buffer_bounds(int16_t c) {
    const Channel& r = ch_.record(c);
    ASSERT_NE(r.buffer, nullptr);
    EXPECT_GE(r.ptr - r.buffer.get(), 0);
    EXPECT_LE(r.ptr - r.buffer.get(), dosio::kBufSize);
  }

  testsupport::ScriptTerminal term_;
  platform::Machine machine_;
  dosio::Dos dos_;
  Channels ch_;
  platform::MemoryMedium* mem_ = nullptr;
  platform::FaultMedium* fault_ = nullptr;
};

// ---- Opening, sharing, closing ----

TEST_F(ChannelTest, OpeningAnOpenNameSharesTheChannelWhateverTheMode) {
  put("LIB.DAT", "0123456789");
  int16_t a = open("LIB.DAT", kRead);
  char buf[4] = {};
  ASSERT_EQ(ch_.chread(a, buf, 3), 3);
  // A create of the same name neither empties the file nor moves the channel.
  EXPECT_EQ(ch_.chopen("LIB.DAT", kCreate), a);
  EXPECT_EQ(ch_.record(a).users, 2);
  EXPECT_EQ(ch_.chclose(a), 0);
  EXPECT_EQ(ch_.chgetc(a), '3');
  EXPECT_EQ(ch_.chtell(a, 1), 4);
  EXPECT_EQ(ch_.chclose(a), 0);
  EXPECT_EQ(ch_.chclose(a), -1);
  EXPECT_EQ(get("LIB.DAT"), "0123456789");
}

TEST_F(ChannelTest, NamesThatDifferInCaseOpenSeparateChannels) {
  put("FONTS.FNT", "abc");
  int16_t upper = open("FONTS.FNT", kRead);
  int16_t lower = open("fonts.fnt", kRead);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(ch_.chgetc(upper), 'a');
  EXPECT_EQ(ch_.chgetc(lower), 'a');
  EXPECT_EQ(ch_.chgetc(upper), 'b');
  EXPECT_EQ(ch_.chclose(upper), 0);
  EXPECT_EQ(ch_.chclose(lower), 0);
}

TEST_F(ChannelTest, ASixthNameFindsNoSlotUntilOneIsClosed) {
  const char* names[] = {"A.DAT", "B.DAT", "C.DAT", "D.DAT", "E.DAT", "F.DAT"};
  for (const char* n : names) put(n, n);
  for (int16_t i = 0; i < 5; ++i) EXPECT_EQ(ch_.chopen(names[i], kRead), i);
  const int opens = fault_->calls(FaultOp::kOpen);
  EXPECT_EQ(ch_.chopen("F.DAT", kRead), -1);
  EXPECT_EQ(fault_->calls(FaultOp::kOpen), opens);  // no handle taken
  EXPECT_EQ(ch_.chopen("C.DAT", kRead), 2);         // an open name still shares
  EXPECT_EQ(ch_.chclose(2), 0);
  EXPECT_EQ(ch_.chclose(3), 0);
  EXPECT_EQ(ch_.chopen("F.DAT", kRead), 3);
  EXPECT_EQ(ch_.chgetc(3), 'F');
}

TEST_F(ChannelTest, FailedOpensLeaveTheSlotFree) {
  put("HERE.DAT", "h");
  const std::string name65 = "A:\\" + std::string(62, 'X');
  const std::string name66 = name65 + "X";
  struct {
    const char* what;
    const char* name;
    uint16_t mode;
    bool reaches_dos;
  } cases[] = {
      {"null name", nullptr, kRead, false},
      {"missing file", "NONE.DAT", kRead, true},
      {"missing file for update", "NONE.DAT", kUpdate, true},
      {"append to a missing file", "NONE.DAT", kAppend, true},
      {"create in a missing folder", "NODIR\\NEW.DAT", kCreate, true},
      {"65 characters reach DOS", name65.c_str(), kRead, true},
      {"66 characters are refused", name66.c_str(), kRead, false},
  };
  for (const auto& c : cases) {
    const int opens = fault_->calls(FaultOp::kOpen);
    EXPECT_EQ(ch_.chopen(c.name, c.mode), -1) << c.what;
    EXPECT_EQ(fault_->calls(FaultOp::kOpen) > opens, c.reaches_dos) << c.what;
    EXPECT_EQ(ch_.record(0).users, 0) << c.what;
    EXPECT_EQ(ch_.record(0).handle, -1) << c.what;
  }
  EXPECT_FALSE(mem_->exists("NONE.DAT"));
  EXPECT_EQ(ch_.chopen("HERE.DAT", kRead), 0);
}

// A close that DOS refuses is a failed close, whether the channel wrote or
// only read, and the slot is free afterwards all the same.
TEST_F(ChannelTest, CloseReportsAFailedDosClose) {
  put("R.DAT", "read me");
  for (uint16_t mode : {kRead, kCreate}) {
    SCOPED_TRACE(mode);
    int16_t c = open(mode == kRead ? "R.DAT" : "W.DAT", mode);
    if (mode == kCreate) {
      ASSERT_EQ(ch_.chwrite(c, "abc", 3), 3);
    }
    fault_->fail_nth(FaultOp::kClose, 1);
    EXPECT_EQ(ch_.chclose(c), -1);
    EXPECT_EQ(ch_.record(c).handle, -1);
    fault_->clear_faults();
  }
}

TEST_F(ChannelTest, CloseRefusesNumbersThatAreNoOpenChannel) {
  for (int16_t bad : {5, -1, 0, 4, 100}) EXPECT_EQ(ch_.chclose(bad), -1) << bad;
  put("X.DAT", "x");
  int16_t c = open("X.DAT", kRead);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(ch_.chclose(c), -1);
  EXPECT_EQ(ch_.record(c).buffer, nullptr);
  EXPECT_EQ(ch_.record(c).name, nullptr);
  EXPECT_EQ(ch_.record(c).handle, -1);
}

TEST_F(ChannelTest, OperationsOnNumbersThatAreNoOpenChannelFail) {
  char buf[4] = {'q', 'q', 'q', 'q'};
  for (int16_t bad : {-1, 2, 5, 300}) {
    EXPECT_EQ(ch_.chread(bad, buf, 4), -1) << bad;
    EXPECT_EQ(ch_.chwrite(bad, "abc", 3), 0) << bad;
    EXPECT_EQ(ch_.chgetc(bad), -1) << bad;
    EXPECT_EQ(ch_.chputc(bad, 10), -1) << bad;
    EXPECT_EQ(ch_.chgets(bad, buf, 4), -1) << bad;
    EXPECT_EQ(ch_.chputs(bad, "abc"), -1) << bad;
    EXPECT_EQ(ch_.chgetw(bad), -1) << bad;
    EXPECT_EQ(ch_.chgetl(bad), -1) << bad;
    EXPECT_EQ(ch_.chputw(bad, 1), -1) << bad;
    EXPECT_EQ(ch_.chputl(bad, 1), -1) << bad;
    EXPECT_EQ(ch_.chseek(bad, 0, 0), -1) << bad;
    EXPECT_EQ(ch_.chtell(bad, 2), -1) << bad;
    EXPECT_EQ(ch_.chpeek(bad), -1) << bad;
  }
  EXPECT_EQ(buf[0], 'q');
}

TEST_F(ChannelTest, OpenRecordsTheFileAndItsState) {
  put("R.DAT", pattern(300));
  struct {
    uint16_t mode;
    uint16_t want_flags;
  } cases[] = {
      {kRead, dosio::kBinary | dosio::kCanRead | dosio::kUpdate | dosio::kIdle},
      {kTextRead, dosio::kCanRead | dosio::kUpdate | dosio::kIdle},
      {kUpdate,
       dosio::kBinary | dosio::kCanWrite | dosio::kCanRead | dosio::kUpdate | dosio::kIdle},
      {0x7ff1, dosio::kCanWrite | dosio::kCanRead | dosio::kUpdate | dosio::kIdle},
  };
  for (const auto& c : cases) {
    int16_t n = open("R.DAT", c.mode);
    const Channel& r = ch_.record(n);
    EXPECT_EQ(r.flags, c.want_flags) << c.mode;
    EXPECT_EQ(r.size, 300);
    EXPECT_EQ(r.bufpos, -1);
    EXPECT_EQ(r.walkpos, -1);
    EXPECT_EQ(r.walkused, -1);
    EXPECT_EQ(r.bufsize, 256);
    EXPECT_EQ(r.libhdr, nullptr);
    EXPECT_STREQ(r.name.get(), "R.DAT");
    EXPECT_EQ(ch_.chtell(n, 1), 0);
    EXPECT_EQ(ch_.chclose(n), 0);
  }
}

TEST_F(ChannelTest, AnEmptyFileIsAtItsEndAtOnce) {
  put("EMPTY.DAT", "");
  int16_t c = open("EMPTY.DAT", kRead);
  EXPECT_TRUE(ch_.record(c).flags & dosio::kEof);
  char buf[8] = "keep";
  EXPECT_EQ(ch_.chread(c, buf, 8), 0);
  EXPECT_EQ(ch_.chgetc(c), -1);
  EXPECT_EQ(ch_.chgets(c, buf, 8), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ch_.chpeek(c), -1);
  EXPECT_EQ(reads(), 0);
}

TEST_F(ChannelTest, CreateEmptiesAnExistingFile) {
  put("OLD.DAT", pattern(700));
  int16_t c = open("OLD.DAT", kCreate);
  EXPECT_EQ(ch_.chtell(c, 2), 0);
  EXPECT_EQ(get("OLD.DAT"), "");
  EXPECT_EQ(ch_.chputs(c, "new"), 0);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(get("OLD.DAT"), "new");
}

TEST_F(ChannelTest, CloseallClosesEveryChannelCompletely) {
  put("TWICE.DAT", "t");
  int16_t a = open("NEW1.DAT", kCreate);
  int16_t b = open("TWICE.DAT", kUpdate);
  ASSERT_EQ(ch_.chopen("TWICE.DAT", kUpdate), b);
  ASSERT_EQ(ch_.chputs(a, "first"), 0);
  ASSERT_EQ(ch_.chputs(b, "T2"), 0);
  ch_.chcloseall();
  for (int16_t i = 0; i < dosio::kChannels; ++i) EXPECT_EQ(ch_.record(i).users, 0) << i;
  EXPECT_EQ(get("NEW1.DAT"), "first");
  EXPECT_EQ(get("TWICE.DAT"), "T2");
  EXPECT_EQ(ch_.chclose(b), -1);
}

TEST_F(ChannelTest, InitFreesEverySlot) {
  put("S.DAT", "s");
  open("S.DAT", kRead);
  ch_.chinit();
  EXPECT_EQ(ch_.record(0).users, 0);
  EXPECT_EQ(ch_.chclose(0), -1);
  EXPECT_EQ(ch_.chopen("S.DAT", kRead), 0);  // a fresh open, not a share
  EXPECT_EQ(ch_.record(0).users, 1);
}

// ---- Blocks and DOS calls ----

TEST_F(ChannelTest, ReadingMakesOneDosReadPerBlock) {
  put("BIG.DAT", pattern(1000));
  int16_t c = open("BIG.DAT", kRead);
  std::string got;
  for (int i = 0; i < 1000; ++i) got += static_cast<char>(ch_.chgetc(c));
  EXPECT_EQ(got, pattern(1000));
  EXPECT_EQ(reads(), 4);
  EXPECT_EQ(ch_.chgetc(c), -1);
  EXPECT_EQ(reads(), 5);  // the one that finds the end
  EXPECT_EQ(writes(), 0);
}

TEST_F(ChannelTest, PositioningWithinTheBufferedBlockCostsNoDosCall) {
  put("POS.DAT", pattern(600));
  int16_t c = open("POS.DAT", kRead);
  EXPECT_EQ(ch_.chseek(c, 10, 0), 10);
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(ch_.chgetc(c), 'k');
  EXPECT_EQ(ch_.chseek(c, 200, 0), 200);
  EXPECT_EQ(ch_.chseek(c, 3, 0), 3);
  EXPECT_EQ(ch_.chseek(c, 2, 1), 5);
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(ch_.chgetc(c), 'f');
  EXPECT_EQ(ch_.chseek(c, 300, 0), 300);
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(ch_.chgetc(c), pattern(600)[300]);
  EXPECT_EQ(ch_.chseek(c, -1, 2), 599);
  EXPECT_EQ(reads(), 3);
  EXPECT_EQ(ch_.chgetc(c), pattern(600)[599]);
}

TEST_F(ChannelTest, AFullBufferIsWrittenWithinTheSameCall) {
  int16_t c = open("OUT.DAT", kCreate);
  const std::string data = pattern(256);
  EXPECT_EQ(ch_.chwrite(c, data.data(), 255), 255);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(get("OUT.DAT"), "");
  EXPECT_EQ(ch_.chwrite(c, data.data() + 255, 1), 1);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(get("OUT.DAT"), data);
  EXPECT_EQ(ch_.chtell(c, 2), 256);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(writes(), 1);
}

TEST_F(ChannelTest, ExactlyOneBlockWrittenInOneCallReachesTheFile) {
  int16_t c = open("ONE.DAT", kCreate);
  const std::string data = pattern(256);
  EXPECT_EQ(ch_.chwrite(c, data.data(), 256), 256);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(get("ONE.DAT"), data);
}

TEST_F(ChannelTest, WritingOneCharacterAtATimeMakesOneDosWritePerBlock) {
  int16_t c = open("CHARS.DAT", kCreate);
  const std::string data = pattern(1000);
  for (char x : data) ASSERT_EQ(ch_.chputc(c, static_cast<uint8_t>(x)), 0);
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(ch_.chtell(c, 2), 1000);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(writes(), 4);
  EXPECT_EQ(get("CHARS.DAT"), data);
}

// ---- Direction ----

TEST_F(ChannelTest, AChannelThatReadCannotWriteUntilItIsPositioned) {
  put("U.DAT", "abcdef");
  int16_t c = open("U.DAT", kUpdate);
  EXPECT_EQ(ch_.chgetc(c), 'a');
  EXPECT_EQ(ch_.chwrite(c, "X", 1), 0);
  EXPECT_EQ(ch_.chputc(c, 'X'), -1);
  EXPECT_EQ(ch_.chputs(c, "X"), -1);
  EXPECT_EQ(ch_.chputw(c, 1), -1);
  EXPECT_EQ(ch_.chputl(c, 1), -1);
  EXPECT_EQ(ch_.chseek(c, 1, 0), 1);
  EXPECT_EQ(ch_.chputc(c, 'X'), 0);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(get("U.DAT"), "aXcdef");
}

TEST_F(ChannelTest, AChannelThatWroteCannotReadUntilItIsPositioned) {
  put("U.DAT", "abcdef");
  int16_t c = open("U.DAT", kUpdate);
  ASSERT_EQ(ch_.chputc(c, 'X'), 0);
  char buf[8] = "keep";
  EXPECT_EQ(ch_.chread(c, buf, 2), -1);
  EXPECT_EQ(ch_.chgetc(c), -1);
  EXPECT_EQ(ch_.chgets(c, buf, 8), -1);
  EXPECT_EQ(ch_.chpeek(c), -1);
  EXPECT_EQ(ch_.chgetw(c), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ch_.chseek(c, 0, 0), 0);
  EXPECT_EQ(ch_.chread(c, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "Xbcdef");
}

TEST_F(ChannelTest, ReadOnlyAndWriteOnlyChannelsKeepToTheirDirection) {
  put("RO.DAT", "abc");
  int16_t ro = open("RO.DAT", kRead);
  EXPECT_EQ(ch_.chwrite(ro, "x", 1), 0);
  EXPECT_EQ(ch_.chputc(ro, 'x'), -1);
  EXPECT_EQ(ch_.chseek(ro, 0, 0), 0);
  EXPECT_EQ(ch_.chwrite(ro, "x", 1), 0);
  int16_t wo = open("WO.DAT", kCreate);
  char b;
  EXPECT_EQ(ch_.chread(wo, &b, 1), -1);
  EXPECT_EQ(ch_.chpeek(wo), -1);
  ASSERT_EQ(ch_.chputs(wo, "abc"), 0);
  EXPECT_EQ(ch_.chseek(wo, 0, 2), 3);
  EXPECT_EQ(ch_.chread(wo, &b, 1), -1);
  EXPECT_EQ(ch_.chwrite(wo, "", 0), 0);
  ch_.chcloseall();
  EXPECT_EQ(get("RO.DAT"), "abc");
  EXPECT_EQ(get("WO.DAT"), "abc");
}

// ---- Characters, lines and values ----

TEST_F(ChannelTest, TextChannelsFoldCarriageReturnLineFeed) {
  struct {
    const char* what;
    std::string bytes;
    uint16_t mode;
    std::vector<int> want;
  } cases[] = {
      {"CR LF folds", std::string("A\r\nB"), kTextRead, {'A', 10, 'B'}},
      {"lone CR stays", std::string("A\rB"), kTextRead, {'A', 13, 'B'}},
      {"final CR stays", std::string("A\r"), kTextRead, {'A', 13}},
      {"CR CR LF", std::string("\r\r\n"), kTextRead, {13, 10}},
      {"LF alone", std::string("\n\n"), kTextRead, {10, 10}},
      {"Ctrl-Z is a character",
       std::string("a\x1a"
                   "b"),
       kTextRead,
       {'a', 26, 'b'}},
      {"binary keeps CR LF", std::string("A\r\nB"), kRead, {'A', 13, 10, 'B'}},
      {"high bytes", std::string("\xfe\xff\x00", 3), kRead, {254, 255, 0}},
  };
  for (const auto& c : cases) {
    put("T.DAT", c.bytes);
    int16_t n = open("T.DAT", c.mode);
    EXPECT_EQ(drain(n), c.want) << c.what;
    EXPECT_EQ(ch_.chclose(n), 0);
  }
}

TEST_F(ChannelTest, CarriageReturnLineFeedFoldsAcrossABlockBoundary) {
  put("EDGE.DAT", std::string(255, 'x') + "\r\ny");
  int16_t c = open("EDGE.DAT", kTextRead);
  std::vector<int> got = drain(c);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[254], 'x');
  EXPECT_EQ(got[255], 10);
  EXPECT_EQ(got[256], 'y');
}

TEST_F(ChannelTest, PutcWritesLineFeedAsCarriageReturnLineFeedOnTextChannels) {
  int16_t t = open("TEXT.DAT", kTextCreate);
  int16_t b = open("BIN.DAT", kCreate);
  for (int16_t c : {t, b}) {
    EXPECT_EQ(ch_.chputc(c, 'a'), 0);
    EXPECT_EQ(ch_.chputc(c, 10), 0);
    EXPECT_EQ(ch_.chputc(c, 13), 0);
    EXPECT_EQ(ch_.chputc(c, 0x141), 0);  // only the low 8 bits go out
  }
  EXPECT_EQ(ch_.chtell(t, 2), 5);
  ch_.chcloseall();
  EXPECT_EQ(get("TEXT.DAT"), "a\r\n\rA");
  EXPECT_EQ(get("BIN.DAT"), "a\n\rA");
}

TEST_F(ChannelTest, GetsReadsLinesAndDiscardsTheRestOfAnOverlongOne) {
  put("LINES.TXT", "ABCDEFGHIJKLMNOPQRST\nNEXT\r\n\nLAST");
  int16_t c = open("LINES.TXT", kTextRead);
  char buf[15];
  EXPECT_EQ(ch_.chgets(c, buf, 15), 10);
  EXPECT_STREQ(buf, "ABCDEFGHIJKLMN");
  EXPECT_EQ(ch_.chgets(c, buf, 15), 10);
  EXPECT_STREQ(buf, "NEXT");
  EXPECT_EQ(ch_.chgets(c, buf, 15), 10);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ch_.chgets(c, buf, 15), 0);
  EXPECT_STREQ(buf, "LAST");
  std::memcpy(buf, "untouched", 10);
  EXPECT_EQ(ch_.chgets(c, buf, 15), -1);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(ChannelTest, GetsAtTheEdgesOfItsDestination) {
  struct {
    const char* what;
    std::string bytes;
    uint16_t mode;
    int16_t size;
    int16_t want;
    const char* want_line;  // null: the destination stays untouched
    int want_next;          // chgetc afterwards
  } cases[] = {
      {"line of exactly size-1", "ABCD\nZ", kRead, 5, 10, "ABCD", 'Z'},
      {"overlong last line", "ABCDEFG", kRead, 5, 0, "ABCD", -1},
      {"binary keeps CR", "AB\r\nZ", kRead, 8, 10, "AB\r", 'Z'},
      {"text folds CR", "AB\r\nZ", kTextRead, 8, 10, "AB", 'Z'},
      {"room for the NUL alone reads nothing", "ABC\nZ", kRead, 1, -1, nullptr, 'A'},
      {"size 0 reads nothing", "ABC\n", kRead, 0, -1, nullptr, 'A'},
      {"negative size reads nothing", "ABC\n", kRead, -4, -1, nullptr, 'A'},
  };
  for (const auto& c : cases) {
    put("G.DAT", c.bytes);
    int16_t n = open("G.DAT", c.mode);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    buf[15] = '\0';
    EXPECT_EQ(ch_.chgets(n, buf, c.size), c.want) << c.what;
    if (c.want_line != nullptr) {
      EXPECT_STREQ(buf, c.want_line) << c.what;
    } else {
      EXPECT_EQ(std::string(buf), std::string(15, '#')) << c.what;
    }
    EXPECT_EQ(ch_.chgetc(n), c.want_next) << c.what;
    EXPECT_EQ(ch_.chclose(n), 0);
  }
}

TEST_F(ChannelTest, XlatcharExchangesTwentyAndTwentyOneWithTheTopCodes) {
  struct {
    int16_t in, out;
  } cases[] = {{20, 254},  {21, 255}, {254, 20}, {255, 21},  {19, 19}, {22, 22},
               {253, 253}, {0, 0},    {10, 10},  {'A', 'A'}, {-1, -1}, {276, 276}};
  for (const auto& c : cases) {
    EXPECT_EQ(Channels::xlatchar(c.in), c.out) << c.in;
    EXPECT_EQ(Channels::xlatchar(Channels::xlatchar(c.in)), c.in) << c.in;
  }
}

TEST_F(ChannelTest, LinesExchangeCharactersOnTheWayOutAndBackIn) {
  int16_t w = open("X.DAT", kCreate);
  const char line[] = {'a', 20, 21, static_cast<char>(254), '\n', 0};
  EXPECT_EQ(ch_.chputs(w, line), 0);
  EXPECT_EQ(ch_.chclose(w), 0);
  EXPECT_EQ(get("X.DAT"), std::string("a\xfe\xff\x14\n"));
  int16_t r = open("X.DAT", kRead);
  char buf[15];
  EXPECT_EQ(ch_.chgets(r, buf, 15), 10);
  EXPECT_EQ(std::string(buf), std::string("a\x14\x15\xfe"));
  EXPECT_EQ(ch_.chseek(r, 0, 0), 0);
  EXPECT_EQ(drain(r), (std::vector<int>{'a', 254, 255, 20, 10}));  // chgetc never exchanges
}

TEST_F(ChannelTest, PutsOfAnEmptyStringWritesNothingAndFails) {
  int16_t w = open("E.DAT", kCreate);
  EXPECT_EQ(ch_.chputs(w, ""), -1);
  EXPECT_EQ(ch_.chtell(w, 2), 0);
  EXPECT_EQ(ch_.chclose(w), 0);
  EXPECT_EQ(get("E.DAT"), "");
}

TEST_F(ChannelTest, ValuesAreLittleEndian) {
  int16_t w = open("V.DAT", kCreate);
  EXPECT_EQ(ch_.chputw(w, 0x1234), 0);
  EXPECT_EQ(ch_.chputl(w, 0x12345678), 0);
  EXPECT_EQ(ch_.chputw(w, -2), 0);
  EXPECT_EQ(ch_.chputl(w, -1), 0);
  EXPECT_EQ(ch_.chclose(w), 0);
  EXPECT_EQ(get("V.DAT"), std::string("\x34\x12\x78\x56\x34\x12\xfe\xff\xff\xff\xff\xff"));
  int16_t r = open("V.DAT", kRead);
  EXPECT_EQ(ch_.chgetw(r), 0x1234);
  EXPECT_EQ(ch_.chgetl(r), 0x12345678);
  EXPECT_EQ(ch_.chgetw(r), -2);
  EXPECT_EQ(ch_.chgetl(r), -1);  // a stored all-ones value reads as a failure
  EXPECT_EQ(ch_.chgetw(r), -1);
}

TEST_F(ChannelTest, ShortValueReadsFailAndConsumeWhatCame) {
  put("S.DAT", "\x01\x02\x03\x04\x05\x06");
  int16_t r = open("S.DAT", kRead);
  EXPECT_EQ(ch_.chgetl(r), 0x04030201);
  EXPECT_EQ(ch_.chgetl(r), -1);  // only 2 bytes were left
  EXPECT_EQ(ch_.chgetc(r), -1);
  EXPECT_EQ(ch_.chtell(r, 1), 6);
  put("W.DAT", "\xff\xff\x07");
  int16_t w = open("W.DAT", kRead);
  EXPECT_EQ(ch_.chgetw(w), -1);
  EXPECT_EQ(ch_.chgetw(w), -1);
  EXPECT_EQ(ch_.chgetc(w), -1);
}

TEST_F(ChannelTest, PeekShowsTheNextByteWithoutTakingIt) {
  put("P.DAT", pattern(257));
  int16_t r = open("P.DAT", kRead);
  EXPECT_EQ(ch_.chpeek(r), 'a');
  EXPECT_EQ(ch_.chpeek(r), 'a');
  EXPECT_EQ(ch_.chtell(r, 1), 0);
  char buf[256];
  EXPECT_EQ(ch_.chread(r, buf, 256), 256);
  EXPECT_EQ(ch_.chpeek(r), pattern(257)[256]);
  EXPECT_EQ(ch_.chgetc(r), pattern(257)[256]);
  EXPECT_EQ(ch_.chpeek(r), -1);
  // On an update channel a peek after positioning leaves it free to write.
  put("Q.DAT", "abc");
  int16_t u = open("Q.DAT", kUpdate);
  EXPECT_EQ(ch_.chseek(u, 1, 0), 1);
  EXPECT_EQ(ch_.chpeek(u), 'b');
  EXPECT_EQ(ch_.chputc(u, 'B'), 0);
  EXPECT_EQ(ch_.chclose(u), 0);
  EXPECT_EQ(get("Q.DAT"), "aBc");
}

// ---- Positioning ----

TEST_F(ChannelTest, SeekingAReadingChannelBeyondTheEndStopsAtTheEnd) {
  put("R.DAT", pattern(300));
  int16_t r = open("R.DAT", kUpdate);
  EXPECT_EQ(ch_.chgetc(r), 'a');
  EXPECT_EQ(ch_.chseek(r, 5000, 0), 300);
  EXPECT_TRUE(ch_.record(r).flags & dosio::kEof);
  char b;
  EXPECT_EQ(ch_.chread(r, &b, 1), 0);
  EXPECT_EQ(ch_.chseek(r, 10, 2), 300);
  EXPECT_EQ(ch_.chclose(r), 0);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(get("R.DAT"), pattern(300));
}

TEST_F(ChannelTest, SeekRefusesBadWhenceAndPositionsBelowZero) {
  put("B.DAT", pattern(100));
  int16_t r = open("B.DAT", kUpdate);
  ASSERT_EQ(ch_.chseek(r, 40, 0), 40);
  ASSERT_EQ(ch_.chputc(r, 'Z'), 0);
  struct {
    int32_t offset;
    int16_t whence;
  } cases[] = {{0, 3}, {0, -1}, {-1, 0}, {-42, 1}, {-101, 2}, {INT32_MAX, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(ch_.chseek(r, c.offset, c.whence), -1) << c.offset << " " << c.whence;
    EXPECT_TRUE(ch_.record(r).flags & dosio::kWriting);
    EXPECT_EQ(ch_.chtell(r, 1), 41);
  }
  EXPECT_EQ(ch_.chputc(r, 'Y'), 0);
  EXPECT_EQ(ch_.chseek(r, -100, 2), 0);
  EXPECT_EQ(ch_.chtell(r, 0), 0);
  EXPECT_EQ(ch_.chtell(r, 3), -1);
  EXPECT_EQ(ch_.chclose(r), 0);
  std::string want = pattern(100);
  want[40] = 'Z';
  want[41] = 'Y';
  EXPECT_EQ(get("B.DAT"), want);
}

TEST_F(ChannelTest, SeekingBeyondTheEndWhileWritingFillsWithZeros) {
  int16_t w = open("Z.DAT", kCreate);
  const std::string head = pattern(24);
  ASSERT_EQ(ch_.chwrite(w, head.data(), 24), 24);
  EXPECT_EQ(ch_.chseek(w, 1023, 0), 1023);
  EXPECT_EQ(ch_.chtell(w, 2), 1023);
  EXPECT_EQ(ch_.chtell(w, 1), 1023);
  EXPECT_EQ(ch_.chputc(w, 'Z'), 0);
  EXPECT_EQ(ch_.chclose(w), 0);
  EXPECT_EQ(get("Z.DAT"), head + std::string(999, '\0') + "Z");
}

// The zeros of the last, partial block reach the file whatever call comes next.
TEST_F(ChannelTest, ZerosOfAnExtensionReachTheFileWhateverComesNext) {
  enum Next { kClose, kSeekEnd, kSeekBack, kSeekFurther, kWrite };
  struct {
    const char* what;
    uint16_t mode;
    Next next;
  } cases[] = {
      {"create, then close", kCreate, kClose},
      {"create, then seek to the end", kCreate, kSeekEnd},
      {"create, then seek back", kCreate, kSeekBack},
      {"create, then seek further", kCreate, kSeekFurther},
      {"create, then write", kCreate, kWrite},
      {"update, then close", kUpdate, kClose},
      {"update, then seek to the end", kUpdate, kSeekEnd},
      {"update, then seek back", kUpdate, kSeekBack},
      {"update, then seek further", kUpdate, kSeekFurther},
      {"update, then write", kUpdate, kWrite},
  };
  for (const auto& c : cases) {
    put("GROW.DAT", "");
    int16_t w = open("GROW.DAT", c.mode);
    ASSERT_EQ(ch_.chputs(w, "head"), 0);
    ASSERT_EQ(ch_.chseek(w, 600, 0), 600) << c.what;
    std::string want = "head" + std::string(596, '\0');
    switch (c.next) {
      case kClose:
        break;
      case kSeekEnd:
        EXPECT_EQ(ch_.chseek(w, 0, 2), 600) << c.what;
        break;
      case kSeekBack:
        EXPECT_EQ(ch_.chseek(w, 1, 0), 1) << c.what;
        break;
      case kSeekFurther:  // an idle channel stops at the end
        EXPECT_EQ(ch_.chseek(w, 700, 0), 600) << c.what;
        break;
      case kWrite:
        EXPECT_EQ(ch_.chputc(w, '!'), 0) << c.what;
        want += "!";
        break;
    }
    EXPECT_EQ(ch_.chclose(w), 0);
    EXPECT_EQ(get("GROW.DAT"), want) << c.what;
  }
}

TEST_F(ChannelTest, WritingChannelsOfModeCreateCannotGoBackWhileWriting) {
  int16_t w = open("M2.DAT", kCreate);
  ASSERT_EQ(ch_.chputs(w, "0123456789"), 0);
  EXPECT_EQ(ch_.chseek(w, 3, 0), -1);
  EXPECT_EQ(ch_.chseek(w, -1, 1), -1);
  EXPECT_TRUE(ch_.record(w).flags & dosio::kWriting);
  EXPECT_EQ(ch_.chputs(w, "ab"), 0);  // still writing at the end
  EXPECT_EQ(ch_.chtell(w, 2), 12);
  EXPECT_EQ(ch_.chclose(w), 0);
  EXPECT_EQ(get("M2.DAT"), "0123456789ab");

  put("M1.DAT", "0123456789");
  int16_t u = open("M1.DAT", kUpdate);
  ASSERT_EQ(ch_.chseek(u, 0, 2), 10);
  ASSERT_EQ(ch_.chputs(u, "ab"), 0);
  EXPECT_EQ(ch_.chseek(u, 3, 0), 3);
  EXPECT_EQ(ch_.chputc(u, 'X'), 0);
  EXPECT_EQ(ch_.chclose(u), 0);
  EXPECT_EQ(get("M1.DAT"), "012X456789ab");
}

// A write-only channel cannot read its blocks back; writing after it was
// positioned into the file must change no other byte.
TEST_F(ChannelTest, RepositionedWriteOnlyChannelsChangeOnlyWhatTheyWrite) {
  const std::string data = pattern(600);
  int16_t w = open("WO.DAT", kCreate);
  ASSERT_EQ(ch_.chwrite(w, data.data(), 600), 600);
  ASSERT_EQ(ch_.chseek(w, 0, 2), 600);  // idle now
  ASSERT_EQ(ch_.chseek(w, 10, 0), 10);
  EXPECT_EQ(ch_.chputs(w, "XY"), 0);
  EXPECT_EQ(ch_.chseek(w, 300, 0), -1);  // not back while writing
  ASSERT_EQ(ch_.chseek(w, 0, 2), 600);
  ASSERT_EQ(ch_.chseek(w, 300, 0), 300);
  EXPECT_EQ(ch_.chputc(w, 'Z'), 0);
  ASSERT_EQ(ch_.chseek(w, 0, 2), 600);
  ASSERT_EQ(ch_.chseek(w, 0, 0), 0);
  EXPECT_EQ(ch_.chputc(w, 'A'), 0);
  ASSERT_EQ(ch_.chseek(w, 0, 2), 600);
  ASSERT_EQ(ch_.chseek(w, 598, 0), 598);
  EXPECT_EQ(ch_.chputs(w, "END!"), 0);  // runs past the old end
  EXPECT_EQ(ch_.chtell(w, 2), 602);
  EXPECT_EQ(ch_.chclose(w), 0);
  std::string want = data;
  want.replace(10, 2, "XY");
  want[300] = 'Z';
  want[0] = 'A';
  want.replace(598, 2, "EN");
  want += "D!";
  EXPECT_EQ(get("WO.DAT"), want);
}

TEST_F(ChannelTest, AppendKeepsTheBytesAlreadyInTheFile) {
  for (size_t len : {size_t{0}, size_t{100}, size_t{256}, size_t{300}, size_t{1000}}) {
    const std::string old = pattern(len);
    put("APP.DAT", old);
    int16_t a = open("APP.DAT", kAppend);
    EXPECT_EQ(ch_.chtell(a, 1), static_cast<int32_t>(len)) << len;
    EXPECT_EQ(ch_.chtell(a, 2), static_cast<int32_t>(len)) << len;
    EXPECT_EQ(ch_.chputs(a, "tail"), 0) << len;
    EXPECT_EQ(ch_.chtell(a, 2), static_cast<int32_t>(len + 4)) << len;
    EXPECT_EQ(ch_.chclose(a), 0);
    EXPECT_EQ(get("APP.DAT"), old + "tail") << len;
  }
}

TEST_F(ChannelTest, WritingAcrossTheEndFromInsideTheFileGrowsTheLength) {
  put("ACROSS.DAT", pattern(300));
  int16_t u = open("ACROSS.DAT", kUpdate);
  ASSERT_EQ(ch_.chseek(u, 290, 0), 290);
  const std::string more = std::string(30, '#');
  EXPECT_EQ(ch_.chwrite(u, more.data(), 30), 30);
  EXPECT_EQ(ch_.chtell(u, 2), 320);
  EXPECT_EQ(ch_.chseek(u, 0, 2), 320);
  EXPECT_EQ(ch_.chclose(u), 0);
  EXPECT_EQ(get("ACROSS.DAT"), pattern(290) + more);
}

TEST_F(ChannelTest, OverwritingInsideABlockWritesTheWholeBlockBack) {
  put("MID.DAT", pattern(700));
  int16_t u = open("MID.DAT", kUpdate);
  ASSERT_EQ(ch_.chseek(u, 260, 0), 260);
  EXPECT_EQ(ch_.chgetc(u), pattern(700)[260]);
  ASSERT_EQ(ch_.chseek(u, 261, 0), 261);
  EXPECT_EQ(ch_.chputs(u, "**"), 0);
  ASSERT_EQ(ch_.chseek(u, 0, 0), 0);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(ch_.chclose(u), 0);
  std::string want = pattern(700);
  want.replace(261, 2, "**");
  EXPECT_EQ(get("MID.DAT"), want);
}

// ---- The member window ----

// Does what the library does when a member or the header is completed.
class FakeLibrary : public dosio::ChannelHooks {
 public:
  explicit FakeLibrary(Channels& ch) : ch_(ch) {}
  void endmember(int16_t ch, Channel& rec) override {
    calls.push_back("endmember");
    rec.flags &= static_cast<uint16_t>(~dosio::kWindow);
    if (ch_.chseek(ch, rec.memberpos, 0) >= 0) (void)ch_.chputl(ch, rec.winleft);
  }
  void writehead(int16_t ch, Channel& rec) override {
    calls.push_back("writehead");
    rec.libhdr->fileend = rec.size;
    if (ch_.chseek(ch, 2, 0) >= 0) (void)ch_.chputl(ch, rec.libhdr->fileend);
  }
  std::vector<std::string> calls;

 private:
  Channels& ch_;
};

class WindowTest : public ChannelTest {
 protected:
  WindowTest() : lib_(ch_) { ch_.set_hooks(&lib_); }
  void open_window(int16_t c, int32_t at, int32_t len) {
    ASSERT_EQ(ch_.chseek(c, at, 0), at);
    ch_.record(c).winleft = len;
    ch_.record(c).flags |= dosio::kWindow;
  }
  FakeLibrary lib_;
};

TEST_F(WindowTest, ReadsStopAtTheEndOfTheMember) {
  put("LIB.DAT", pattern(1000));
  int16_t c = open("LIB.DAT", kRead);
  open_window(c, 100, 300);
  char buf[1000];
  EXPECT_EQ(ch_.chread(c, buf, 1000), 300);
  EXPECT_EQ(std::string(buf, 300), pattern(1000).substr(100, 300));
  EXPECT_EQ(ch_.record(c).winleft, 0);
  EXPECT_TRUE(ch_.record(c).flags & dosio::kWinEnd);
  EXPECT_EQ(ch_.chread(c, buf, 10), 0);
  EXPECT_EQ(ch_.chgetc(c), -1);
  EXPECT_EQ(ch_.chpeek(c), -1);
  EXPECT_EQ(ch_.chgets(c, buf, 15), -1);
  // The next positioning ends the window.
  EXPECT_EQ(ch_.chseek(c, 0, 1), 400);
  EXPECT_FALSE(ch_.record(c).flags & (dosio::kWindow | dosio::kWinEnd));
  EXPECT_EQ(ch_.chgetc(c), pattern(1000)[400]);
}

TEST_F(WindowTest, MembersOfLengthZeroAndOneAndDamagedLengths) {
  put("LIB.DAT", "abcdef\nghij");
  struct {
    int32_t len;
    int want_read;
    std::vector<int> want_chars;
  } cases[] = {{0, 0, {}}, {1, 1, {'c'}}, {-5, 0, {}}, {5, 5, {'c', 'd', 'e', 'f', 10}}};
  for (const auto& c : cases) {
    int16_t n = open("LIB.DAT", kRead);
    open_window(n, 2, c.len);
    char buf[8];
    EXPECT_EQ(ch_.chread(n, buf, 8), c.want_read) << c.len;
    open_window(n, 2, c.len);
    EXPECT_EQ(drain(n), c.want_chars) << c.len;
    open_window(n, 2, c.len);
    if (c.len == 5) {
      EXPECT_EQ(ch_.chgets(n, buf, 8), 10);
      EXPECT_STREQ(buf, "cdef");
    }
    EXPECT_EQ(ch_.chclose(n), 0);
  }
}

TEST_F(WindowTest, LinesEndAtTheWindowEnd) {
  put("LIB.DAT", "NAME1\nNAME2\n");
  int16_t n = open("LIB.DAT", kRead);
  open_window(n, 0, 8);
  char buf[15];
  EXPECT_EQ(ch_.chgets(n, buf, 15), 10);
  EXPECT_STREQ(buf, "NAME1");
  EXPECT_EQ(ch_.chgets(n, buf, 15), 0);
  EXPECT_STREQ(buf, "NA");
  EXPECT_EQ(ch_.chgets(n, buf, 15), -1);
}

TEST_F(WindowTest, WritingAMemberCountsItsBytesAndCloseStoresTheLength) {
  put("LIB.DAT", std::string("\x00\x80\x00\x00\x00\x00", 6));
  int16_t c = open("LIB.DAT", kUpdate);
  Channel& r = ch_.record(c);
  r.libhdr = std::make_unique<dosio::LibHeader>();
  r.flags |= dosio::kDirty;
  ASSERT_EQ(ch_.chseek(c, 0, 2), 6);
  r.memberpos = 6;
  ASSERT_EQ(ch_.chputl(c, 0), 0);
  r.winleft = 0;
  r.flags |= dosio::kWindow;
  EXPECT_EQ(ch_.chputs(c, "HELLO"), 0);
  EXPECT_EQ(ch_.chputc(c, '!'), 0);
  EXPECT_EQ(ch_.chputw(c, 7), 0);
  EXPECT_EQ(r.winleft, 8);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"writehead", "endmember"}));
  EXPECT_EQ(r.libhdr, nullptr);
  EXPECT_EQ(get("LIB.DAT"), std::string("\x00\x80\x12\x00\x00\x00"
                                        "\x08\x00\x00\x00"
                                        "HELLO!\x07\x00",
                                        18));
}

TEST_F(WindowTest, PositioningCompletesTheMemberOnce) {
  put("LIB.DAT", "");
  int16_t c = open("LIB.DAT", kUpdate);
  Channel& r = ch_.record(c);
  r.memberpos = 0;
  ASSERT_EQ(ch_.chputl(c, 0), 0);
  r.winleft = 0;
  r.flags |= dosio::kWindow;
  const std::string body = pattern(300);
  ASSERT_EQ(ch_.chwrite(c, body.data(), 300), 300);
  EXPECT_EQ(ch_.chseek(c, 0, 2), 304);
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"endmember"}));
  EXPECT_FALSE(r.flags & dosio::kWindow);
  EXPECT_EQ(ch_.chputs(c, "after"), 0);
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_EQ(lib_.calls.size(), 1u);  // no library header: no writehead
  EXPECT_EQ(get("LIB.DAT"), std::string("\x2c\x01\x00\x00", 4) + body + "after");
}

// Single characters and small transfers take a short way while the buffer
// and the window allow; whatever the steps, the bytes, the channel state and
// the DOS calls are those of one large transfer.
TEST_F(WindowTest, SmallStepsAgreeWithOneLargeTransferAcrossBlockAndWindowEnds) {
  put("LIB.DAT", pattern(1000));
  struct Plan {
    const char* what;
    std::vector<int16_t> steps;  // repeated until the window is used up; 0: chgetc
  } plans[] = {{"one read", {400}},
               {"characters", {0}},
               {"reads of 1", {1}},
               {"7 and characters", {7, 0, 0}},
               {"up to a block end, then characters", {6, 0}},
               {"reads of 3 over the window end", {3}}};
  struct Seen {
    std::string bytes;
    uint16_t flags;
    int16_t count;
    int32_t winleft;
    int32_t tell;
    int reads;
  };
  std::vector<Seen> seen;
  for (const Plan& plan : plans) {
    int16_t c = open("LIB.DAT", kRead);
    open_window(c, 250, 299);  // from inside the first block over two block ends
    const int before = reads();
    std::string got;
    // No call after the last byte: the state must be complete at once.
    for (size_t i = 0; got.size() < 299; ++i) {
      const int16_t step = plan.steps[i % plan.steps.size()];
      if (step == 0) {
        const int16_t v = ch_.chgetc(c);
        if (v == -1) break;
        got += static_cast<char>(v);
      } else {
        char buf[400];
        const int16_t n = ch_.chread(c, buf, step);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    const Channel& r = ch_.record(c);
    seen.push_back({got, r.flags, r.count, r.winleft, ch_.chtell(c, 1), reads() - before});
    EXPECT_EQ(got, pattern(1000).substr(250, 299)) << plan.what;
    EXPECT_TRUE(r.flags & dosio::kWinEnd) << plan.what;
    EXPECT_EQ(ch_.chclose(c), 0);
  }
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].flags, seen[0].flags) << plans[i].what;
    EXPECT_EQ(seen[i].count, seen[0].count) << plans[i].what;
    EXPECT_EQ(seen[i].winleft, seen[0].winleft) << plans[i].what;
    EXPECT_EQ(seen[i].tell, 549) << plans[i].what;
    EXPECT_EQ(seen[i].reads, seen[0].reads) << plans[i].what;
  }
}

TEST_F(WindowTest, SmallWritesAgreeWithOneLargeWriteAcrossBlockEnds) {
  const std::string body = pattern(700);
  struct Plan {
    const char* what;
    int16_t step;  // 0: chputc
  } plans[] = {{"one write", 700}, {"characters", 0}, {"writes of 1", 1}, {"writes of 9", 9}};
  std::vector<std::string> files;
  for (const Plan& plan : plans) {
    put("LIB.DAT", pattern(100));
    int16_t c = open("LIB.DAT", kUpdate);
    Channel& r = ch_.record(c);
    ASSERT_EQ(ch_.chseek(c, 50, 0), 50);  // over the end of the file from inside it
    r.winleft = 0;
    r.flags |= dosio::kWindow;
    const int before = writes();
    for (size_t at = 0; at < body.size();) {
      if (plan.step == 0) {
        ASSERT_EQ(ch_.chputc(c, static_cast<uint8_t>(body[at])), 0) << plan.what;
        ++at;
      } else {
        const int16_t n = static_cast<int16_t>(
            std::min<size_t>(static_cast<size_t>(plan.step), body.size() - at));
        ASSERT_EQ(ch_.chwrite(c, body.data() + at, n), n) << plan.what;
        at += static_cast<size_t>(n);
      }
    }
    EXPECT_EQ(ch_.record(c).winleft, 700) << plan.what;
    EXPECT_EQ(ch_.chtell(c, 1), 750) << plan.what;
    EXPECT_EQ(ch_.chtell(c, 2), 750) << plan.what;
    EXPECT_EQ(writes() - before, 2) << plan.what << ": the two full blocks only";
    r.flags &= static_cast<uint16_t>(~dosio::kWindow);
    EXPECT_EQ(ch_.chclose(c), 0);
    files.push_back(get("LIB.DAT"));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i], pattern(100).substr(0, 50) + body) << plans[i].what;
  }
}

// chgetc and chputc move a cursor of their own; the record a caller reads
// between two of them is whole, and a window the caller changes there is the
// one the next character obeys.
TEST_F(WindowTest, TheRecordBetweenSingleCharactersIsUpToDate) {
  put("LIB.DAT", pattern(1000));
  int16_t c = open("LIB.DAT", kRead);
  open_window(c, 250, 299);
  for (int32_t pos = 251; pos <= 450; ++pos) {
    ASSERT_EQ(ch_.chgetc(c), 'a' + (pos - 1) % 26) << pos;
    const Channel& r = ch_.record(c);
    const int32_t off = (pos - 1) % 256 + 1;  // the block of the byte just taken
    ASSERT_EQ(r.ptr - r.buffer.get(), off) << pos;
    ASSERT_EQ(r.count, 256 - off) << pos;
    ASSERT_EQ(r.winleft, 549 - pos) << pos;
    ASSERT_EQ(ch_.chtell(c, 1), pos);
  }
  ch_.record(c).winleft = 3;  // the caller shortens the window
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch_.chgetc(c), 'a' + (450 + i) % 26);
  EXPECT_TRUE(ch_.record(c).flags & dosio::kWinEnd) << "set with the last byte";
  EXPECT_EQ(ch_.chgetc(c), -1);
  EXPECT_EQ(ch_.chtell(c, 1), 453);
  EXPECT_EQ(ch_.chclose(c), 0);

  c = open("NEW.DAT", kCreate);
  ch_.record(c).winleft = 0;
  ch_.record(c).flags |= dosio::kWindow;
  for (int32_t pos = 1; pos <= 600; ++pos) {
    ASSERT_EQ(ch_.chputc(c, 'A' + pos % 26), 0);
    const Channel& r = ch_.record(c);
    ASSERT_EQ(r.ptr - r.buffer.get(), pos % 256) << pos;  // a full block goes out
    ASSERT_EQ(r.count, pos % 256) << pos;
    ASSERT_EQ(r.size, pos) << pos;
    ASSERT_EQ(r.winleft, pos) << pos;
    ASSERT_EQ(ch_.chtell(c, 1), pos);
  }
  ch_.record(c).winleft = 1000;  // the caller moves the count on
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ch_.chputc(c, '.'), 0);
  EXPECT_EQ(ch_.record(c).winleft, 1005);
  EXPECT_EQ(ch_.chtell(c, 2), 605);
  ch_.record(c).flags &= static_cast<uint16_t>(~dosio::kWindow);
  EXPECT_EQ(ch_.chclose(c), 0);
  std::string want;
  for (int32_t pos = 1; pos <= 600; ++pos) want += static_cast<char>('A' + pos % 26);
  EXPECT_EQ(get("NEW.DAT"), want + ".....");
}

// chcopy ends where the loop of chgetc and chputc ends, and leaves every
// record, file byte and DOS call as the loop does: windows across block
// ends, a destination that starts inside a block, a text destination (its
// line feeds go the long way), a window that ends early at the end of the
// file, and a disk that fills midway.
TEST_F(WindowTest, CopyAgreesWithTheCharacterLoop) {
  struct Case {
    const char* what;
    int32_t at, len;  // the source window
    int32_t lead;     // bytes the destination holds before the copy
    uint16_t dst_mode;
    int64_t room;  // bytes the disk takes from the copy's start, -1: no limit
  } cases[] = {
      {"empty window", 10, 0, 0, kCreate, -1},
      {"one byte at a block end", 255, 1, 0, kCreate, -1},
      {"across block ends", 100, 700, 37, kCreate, -1},
      {"whole blocks", 256, 512, 0, kCreate, -1},
      {"long, destination one short of a block", 3, 2900, 255, kCreate, -1},
      {"text destination", 0, 600, 5, kTextCreate, -1},
      {"window past the end of the file", 2800, 600, 0, kCreate, -1},
      {"disk fills midway", 40, 2000, 10, kCreate, 700},
  };
  std::string source = pattern(3000);
  for (size_t i = 0; i < source.size(); i += 97) source[i] = '\n';
  struct Result {
    int32_t copied = 0;
    bool failed = false;
    int32_t src_left = 0, src_pos = 0, dst_count = 0, dst_pos = 0, dst_len = 0;
    bool winend = false;
    int reads = 0, writes = 0;
    int16_t closed = 0;
    std::string file;
  };
  for (const Case& k : cases) {
    Result got[2];
    for (int way = 0; way < 2; ++way) {
      Result& r = got[way];
      fault_->clear_faults();
      put("SRC.DAT", source);
      int16_t src = open("SRC.DAT", kRead);
      open_window(src, k.at, k.len);
      int16_t dst = open("DST.DAT", k.dst_mode);
      const std::string lead = pattern(static_cast<size_t>(k.lead));
      if (k.lead > 0) {
        ASSERT_EQ(ch_.chwrite(dst, lead.data(), static_cast<int16_t>(k.lead)), k.lead);
      }
      ch_.record(dst).winleft = 0;
      ch_.record(dst).flags |= dosio::kWindow;
      if (k.room >= 0) fault_->fill_after(k.room);
      const int reads0 = reads(), writes0 = writes();
      if (way == 0) {
        for (int16_t c; (c = ch_.chgetc(src)) != -1; ++r.copied) {
          if (ch_.chputc(dst, c) != 0) {
            r.failed = true;
            break;
          }
        }
      } else {
        r.copied = ch_.chcopy(src, dst, &r.failed);
      }
      r.reads = reads() - reads0;
      r.writes = writes() - writes0;
      r.src_left = ch_.record(src).winleft;
      r.winend = (ch_.record(src).flags & dosio::kWinEnd) != 0;
      r.src_pos = ch_.chtell(src, 1);
      r.dst_count = ch_.record(dst).winleft;
      r.dst_pos = ch_.chtell(dst, 1);
      r.dst_len = ch_.chtell(dst, 2);
      ch_.record(dst).flags &= static_cast<uint16_t>(~dosio::kWindow);
      EXPECT_EQ(ch_.chclose(src), 0) << k.what;
      r.closed = ch_.chclose(dst);
      r.file = get("DST.DAT");
    }
    const Result& loop = got[0];
    const Result& copy = got[1];
    EXPECT_EQ(copy.copied, loop.copied) << k.what;
    EXPECT_EQ(copy.failed, loop.failed) << k.what;
    EXPECT_EQ(copy.src_left, loop.src_left) << k.what;
    EXPECT_EQ(copy.winend, loop.winend) << k.what;
    EXPECT_EQ(copy.src_pos, loop.src_pos) << k.what;
    EXPECT_EQ(copy.dst_count, loop.dst_count) << k.what;
    EXPECT_EQ(copy.dst_pos, loop.dst_pos) << k.what;
    EXPECT_EQ(copy.dst_len, loop.dst_len) << k.what;
    EXPECT_EQ(copy.reads, loop.reads) << k.what;
    EXPECT_EQ(copy.writes, loop.writes) << k.what;
    EXPECT_EQ(copy.closed, loop.closed) << k.what;
    EXPECT_EQ(copy.file, loop.file) << k.what;
    // And the loop itself did what a copy should.
    const int32_t avail = std::max(0, std::min(k.len, static_cast<int32_t>(source.size()) - k.at));
    if (k.room < 0) {
      EXPECT_FALSE(loop.failed) << k.what;
      EXPECT_EQ(loop.copied, avail) << k.what;
      if (k.dst_mode == kCreate) {
        EXPECT_EQ(loop.file,
                  pattern(static_cast<size_t>(k.lead)) +
                      source.substr(static_cast<size_t>(k.at), static_cast<size_t>(avail)))
            << k.what;
      }
    } else {
      EXPECT_TRUE(loop.failed) << k.what;
      EXPECT_LT(loop.copied, avail) << k.what;
    }
  }
}

TEST_F(WindowTest, CloseFreesTheHeaderOfAReadOnlyChannelWithoutWritingIt) {
  put("LIB.DAT", "abc");
  int16_t c = open("LIB.DAT", kRead);
  Channel& r = ch_.record(c);
  r.libhdr = std::make_unique<dosio::LibHeader>();
  r.flags |= dosio::kDirty;
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_TRUE(lib_.calls.empty());
  EXPECT_EQ(r.libhdr, nullptr);
  EXPECT_EQ(writes(), 0);
}

TEST_F(WindowTest, AHeaderTakenAwayBeforeTheCloseIsNotWritten) {
  int16_t c = open("NEW.LIB", kCreate);
  Channel& r = ch_.record(c);
  r.libhdr = std::make_unique<dosio::LibHeader>();
  r.flags |= dosio::kDirty;
  ASSERT_EQ(ch_.chputs(c, "x"), 0);
  r.libhdr.reset();
  EXPECT_EQ(ch_.chclose(c), 0);
  EXPECT_TRUE(lib_.calls.empty());
  EXPECT_EQ(get("NEW.LIB"), "x");
}

// ---- Failed write-back ----

TEST_F(ChannelTest, AFullDiskFailsTheWriteAndTheChannelStaysInsideItsBuffer) {
  int16_t c = open("FULL.DAT", kCreate);
  fault_->fill_after(100);
  const std::string data = pattern(300);
  EXPECT_EQ(ch_.chwrite(c, data.data(), 300), -1);
  EXPECT_EQ(ch_.record(c).count, -1);
  expect_buffer_bounds(c);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(ch_.chputc(c, 'x'), -1);
  EXPECT_EQ(ch_.chwrite(c, data.data(), 300), -1);
  EXPECT_EQ(ch_.chputs(c, "more"), -1);
  EXPECT_EQ(ch_.chputl(c, 5), -1);
  expect_buffer_bounds(c);
  EXPECT_EQ(ch_.chseek(c, 0, 2), -1);
  char b;
  EXPECT_EQ(ch_.chread(c, &b, 1), -1);
  const int before = writes();
  EXPECT_EQ(ch_.chclose(c), -1) << "the lost bytes are reported";
  EXPECT_EQ(writes(), before);  // nothing more is pushed at the full disk
  EXPECT_EQ(get("FULL.DAT"), data.substr(0, 100));
}

TEST_F(ChannelTest, FailedWritesAreReportedWhereverTheWriteBackHappens) {
  enum Where { kInWrite, kInSeek, kInExtension };
  struct {
    const char* what;
    Where where;
  } cases[] = {{"a full buffer", kInWrite},
               {"positioning after writing", kInSeek},
               {"zero filling", kInExtension}};
  for (const auto& c : cases) {
    fault_->clear_faults();
    int16_t w = open("FAIL.DAT", kCreate);
    fault_->fail_nth(FaultOp::kWrite, 1);
    const std::string block = pattern(256);
    switch (c.where) {
      case kInWrite:
        EXPECT_EQ(ch_.chwrite(w, block.data(), 256), -1) << c.what;
        break;
      case kInSeek:
        ASSERT_EQ(ch_.chputs(w, "abc"), 0);
        EXPECT_EQ(ch_.chseek(w, 0, 2), -1) << c.what;
        break;
      case kInExtension:
        EXPECT_EQ(ch_.chseek(w, 100, 0), -1) << c.what;
        break;
    }
    EXPECT_EQ(ch_.chputc(w, 'x'), -1) << c.what;
    expect_buffer_bounds(w);
    EXPECT_EQ(ch_.chclose(w), -1) << c.what << ": the close reports the earlier failure";
    EXPECT_EQ(ch_.record(w).users, 0) << "and frees the channel";
  }
}

TEST_F(ChannelTest, AWriteBackThatFailsAtCloseIsReported) {
  int16_t w = open("LATE.DAT", kCreate);
  ASSERT_EQ(ch_.chputs(w, "0123456789"), 0);
  fault_->fill_after(4);
  EXPECT_EQ(ch_.chclose(w), -1);
  EXPECT_EQ(get("LATE.DAT"), "0123");
  // The next use of the slot starts clean.
  fault_->clear_faults();
  int16_t again = open("LATE.DAT", kUpdate);
  EXPECT_EQ(again, w);
  ASSERT_EQ(ch_.chputs(again, "ab"), 0);
  EXPECT_EQ(ch_.chclose(again), 0);
  EXPECT_EQ(get("LATE.DAT"), "ab23");
}

TEST_F(ChannelTest, AReadErrorCountsAsTheEndOfTheFile) {
  put("ERR.DAT", pattern(600));
  int16_t r = open("ERR.DAT", kRead);
  char buf[600];
  ASSERT_EQ(ch_.chread(r, buf, 10), 10);
  fault_->fail_nth(FaultOp::kRead, 1);
  EXPECT_EQ(ch_.chread(r, buf, 600), 246);
  EXPECT_EQ(ch_.chgetc(r), -1);
  // Positioning onto a block that cannot be read delivers nothing, not
  // bytes of another place.
  fault_->fail_nth(FaultOp::kRead, 1);
  EXPECT_EQ(ch_.chseek(r, 300, 0), 300);
  EXPECT_EQ(ch_.chread(r, buf, 10), 0);
  EXPECT_EQ(ch_.chseek(r, 300, 0), 300);
  EXPECT_EQ(ch_.chgetc(r), pattern(600)[300]);
}

}  // namespace
