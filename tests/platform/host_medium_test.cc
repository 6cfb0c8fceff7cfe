#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/media/host_calls.h"
#include "platform/media/host_folder/host_state.h"
#include "tests/platform/rig.h"

namespace platformtest {
namespace {

namespace fs = std::filesystem;
using platform::Machine;
using testsupport::TempDir;

// Every entry below a folder, links as their targets, files with content.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string key = fs::relative(p, folder).string();
    if (fs::is_symlink(it->symlink_status())) {
      out[key] = "link -> " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[key] = "dir";
    } else {
      out[key] = TempDir::read_file(p.string());
    }
  }
  return out;
}

// A medium folder next to an outside folder, with links that point out.
struct Hostile {
  Hostile() : terminal(""), machine(terminal) {
    machine.set_exit_handler([](int code) { throw testsupport::ProgramExit{code}; });
    outside = tmp.sub("outside");
    TempDir::write_file(outside + "/SECRET.TXT", "secret");
    tmp.sub("outside/DIR");
    medium = tmp.sub("disk");
    TempDir::write_file(medium + "/README", "inside");
    fs::create_directory_symlink("../outside", medium + "/LINK");
    fs::create_symlink("../outside/SECRET.TXT", medium + "/FILE.TXT");
    fs::create_symlink("/nonexistent/NEW.TXT", medium + "/DANGLE.TXT");
    std::string error;
    std::vector<std::unique_ptr<platform::Medium>> list;
    list.push_back(platform::make_host_medium(medium, "", -1, &error));
    machine.mount(0, std::move(list));
  }
  TempDir tmp;
  std::string outside, medium;
  testsupport::ScriptTerminal terminal;
  Machine machine;
};

TEST(HostMediumTest, HostilePathsNeverReachOutsideTheFolder) {
  struct Case {
    const char* what;
    std::function<int32_t(Machine&)> call;
    int32_t expected;
  };
  const Case cases[] = {
      {"open ..", [](Machine& m) { return m.open("..\\OUTSIDE\\SECRET.TXT", 0); }, -3},
      {"open .. chain",
       [](Machine& m) { return m.open("A:\\..\\..\\..\\..\\OUTSIDE\\SECRET.TXT", 2); }, -3},
      {"open through dir link", [](Machine& m) { return m.open("LINK\\SECRET.TXT", 0); }, -3},
      {"open file link", [](Machine& m) { return m.open("FILE.TXT", 2); }, -2},
      {"create through dir link", [](Machine& m) { return m.create("LINK\\NEW.TXT"); }, -3},
      {"create over file link", [](Machine& m) { return m.create("FILE.TXT"); }, -5},
      {"create over dangling link", [](Machine& m) { return m.create("DANGLE.TXT"); }, -5},
      {"create with ..", [](Machine& m) { return m.create("..\\OUTSIDE\\NEW.TXT"); }, -3},
      {"create with /", [](Machine& m) { return m.create("../outside/NEW.TXT"); }, -3},
      {"create absolute host", [](Machine& m) { return m.create("/tmp/NEW.TXT"); }, -3},
      {"delete file link", [](Machine& m) { return m.unlink("FILE.TXT"); }, -2},
      {"delete dir link", [](Machine& m) { return m.unlink("LINK"); }, -2},
      {"delete through link", [](Machine& m) { return m.unlink("LINK\\SECRET.TXT"); }, -3},
      {"delete with ..", [](Machine& m) { return m.unlink("..\\OUTSIDE\\SECRET.TXT"); }, -3},
      {"rename link away", [](Machine& m) { return m.rename("FILE.TXT", "X.TXT"); }, -2},
      {"rename into link", [](Machine& m) { return m.rename("README", "LINK\\README"); }, -3},
      {"rename onto file link", [](Machine& m) { return m.rename("README", "FILE.TXT"); }, -5},
      {"rename from outside",
       [](Machine& m) { return m.rename("..\\OUTSIDE\\SECRET.TXT", "GOT.TXT"); }, -3},
      {"mkdir through link", [](Machine& m) { return m.mkdir("LINK\\D"); }, -3},
      {"mkdir over link", [](Machine& m) { return m.mkdir("LINK"); }, -5},
      {"attributes through link", [](Machine& m) { return m.get_attributes("LINK\\DIR"); }, -3},
      {"attributes of link", [](Machine& m) { return m.get_attributes("FILE.TXT"); }, -2},
      {"over-long .. part", [](Machine& m) { return m.open("..........\\OUTSIDE\\SECRET.TXT", 0); },
       -3},
      {"over-long name", [](Machine& m) { return m.open("OUTSIDEXX\\SECRET.TXTX", 0); }, -3},
  };
  for (const Case& c : cases) {
    Hostile h;
    auto before = snapshot(h.tmp.path());
    EXPECT_EQ(c.call(h.machine), c.expected) << c.what;
    EXPECT_EQ(snapshot(h.tmp.path()), before) << c.what << " changed something";
  }
}

TEST(HostMediumTest, LinksAndUnreachableNamesAreInvisible) {
  Hostile h;
  TempDir::write_file(h.medium + "/toolongname.txt", "");
  TempDir::write_file(h.medium + "/a.b.c", "");
  TempDir::write_file(h.medium + "/with space", "");
  TempDir::write_file(h.medium + "/.hidden", "");
  TempDir::write_file(h.medium + "/NAME.", "");
  TempDir::write_file(h.medium + "/name.long", "");
  ASSERT_EQ(::mkfifo((h.medium + "/PIPE").c_str(), 0600), 0);
  std::vector<platform::DirEntry> entries;
  ASSERT_EQ(h.machine.medium(0)->list({}, &entries), 0);
  std::string names;
  for (const auto& e : entries) names += e.name + " ";
  EXPECT_EQ(names, "README ");
  EXPECT_EQ(h.machine.open("TOOLONGN.TXT", 0), -2) << "the cut name is another name";
  EXPECT_EQ(h.machine.open("PIPE", 0), -2) << "a FIFO would block";
  EXPECT_EQ(h.machine.create("PIPE"), -5);
}

TEST(HostMediumTest, CaseIsIgnoredAndUpperCaseWins) {
  TempDir tmp;
  std::string d = tmp.sub("disk");
  TempDir::write_file(d + "/readme.txt", "lower");
  TempDir::write_file(d + "/README.TXT", "upper");
  TempDir::write_file(d + "/Mixed.Prt", "mixed");
  // Code page 437: u umlaut (81h) is upper-cased to 9Ah, a higher byte.
  const std::string small_u = "\x81", capital_u = "\x9A";
  TempDir::write_file(d + "/" + small_u + "ber", "lower");
  TempDir::write_file(d + "/" + capital_u + "BER", "upper");
  tmp.sub("disk/SubDir");
  TempDir::write_file(d + "/SubDir/inner", "in");
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::string error;
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(platform::make_host_medium(d, "", -1, &error));
  m.mount(0, std::move(list));
  char buf[16] = {};
  int32_t h = m.open("readme.txt", 0);
  ASSERT_GE(h, 5);
  EXPECT_EQ(m.read(h, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "upper");
  EXPECT_EQ(m.close(h), 0);
  for (const std::string& name : {small_u + "BER", capital_u + "BER"}) {
    h = m.open(name, 0);
    ASSERT_GE(h, 5);
    EXPECT_EQ(m.read(h, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "upper") << name;
    EXPECT_EQ(m.close(h), 0);
  }
  EXPECT_EQ(m.get_attributes("MIXED.PRT"), platform::kAttrArchive);
  EXPECT_EQ(m.get_attributes("subdir\\INNER"), platform::kAttrArchive);
  // Writing through a mixed-case name keeps the host's spelling.
  h = m.create("MIXED.PRT");
  ASSERT_GE(h, 5);
  EXPECT_EQ(m.close(h), 0);
  EXPECT_TRUE(fs::exists(d + "/Mixed.Prt"));
  EXPECT_FALSE(fs::exists(d + "/MIXED.PRT"));
}

TEST(HostMediumTest, NewNamesAreUpperCaseOnTheHost) {
  TempDir tmp;
  std::string d = tmp.sub("disk");
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::string error;
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(platform::make_host_medium(d, "", -1, &error));
  m.mount(0, std::move(list));
  ASSERT_EQ(m.mkdir("wordloom"), 0);
  int32_t h = m.create("wordloom\\new.fnt");
  ASSERT_GE(h, 5);
  EXPECT_EQ(m.close(h), 0);
  ASSERT_EQ(m.rename("wordloom\\new.fnt", "wordloom\\old.fnt"), 0);
  EXPECT_TRUE(fs::is_regular_file(d + "/WORDLOOM/OLD.FNT"));
  EXPECT_FALSE(fs::exists(d + "/WORDLOOM/NEW.FNT"));
  EXPECT_FALSE(fs::exists(d + "/wordloom"));
}

TEST(HostMediumTest, ReadOnlyHostFilesShowTheAttribute) {
  Rig rig(Kind::kHost);
  std::vector<platform::DirEntry> entries;
  ASSERT_EQ(rig.machine.medium(0)->list({}, &entries), 0);
  std::map<std::string, int> attrs;
  for (const auto& e : entries) attrs[e.name] = e.attr;
  std::map<std::string, int> expected = {
      {"README", platform::kAttrArchive},
      {"RO.TXT", platform::kAttrReadOnly | platform::kAttrArchive},
      {"WORDLOOM", platform::kAttrDirectory}};
  EXPECT_EQ(attrs, expected);
  EXPECT_EQ(rig.read_all("RO.TXT"), "keep");
  EXPECT_EQ(TempDir::read_file(rig.tmp.path() + "/a/RO.TXT"), "keep");
}

TEST(HostMediumTest, CapacityCutsWritesShort) {
  TempDir tmp;
  std::string d = tmp.sub("disk");
  TempDir::write_file(d + "/OLD", std::string(600, 'o'));
  tmp.sub("disk/SUB");
  TempDir::write_file(d + "/SUB/MORE", std::string(100, 'm'));
  std::string error;
  auto medium = platform::make_host_medium(d, "", 1000, &error);
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->free_bytes(), 300);
  testsupport::ScriptTerminal t;
  Machine m(t);
  std::vector<std::unique_ptr<platform::Medium>> list;
  list.push_back(std::move(medium));
  m.mount(0, std::move(list));
  std::string block(200, 'x');
  int32_t h = m.create("NEW");
  ASSERT_GE(h, 5);
  EXPECT_EQ(m.write(h, block.data(), 200), 200);
  EXPECT_EQ(m.write(h, block.data(), 200), 100) << "only 100 bytes were left";
  EXPECT_EQ(m.write(h, block.data(), 1), 0) << "a full medium is no error";
  EXPECT_EQ(m.seek(h, 0, 0), 0);
  EXPECT_EQ(m.write(h, block.data(), 200), 200) << "overwriting takes no room";
  EXPECT_EQ(m.unlink("OLD"), 0);
  EXPECT_EQ(m.seek(h, 0, 2), 300);
  EXPECT_EQ(m.write(h, block.data(), 200), 200) << "the deleted file gave its room back";
  EXPECT_EQ(m.close(h), 0);
  EXPECT_EQ(fs::file_size(d + "/NEW"), 500u);
  EXPECT_EQ(m.medium(0)->free_bytes(), 400);
  // Emptying a file by creating it again frees its bytes too.
  h = m.create("NEW");
  EXPECT_EQ(m.close(h), 0);
  EXPECT_EQ(m.medium(0)->free_bytes(), 900);
}

// A folder with a capacity is counted when its room is first needed, not
// when it is mounted: what another program changed meanwhile counts, and
// changes made before the count (a removal, a file emptied) count once.
TEST(HostMediumTest, CapacityIsCountedWhenFirstNeededAndChangesBeforeCountOnce) {
  struct Case {
    const char* what;
    std::function<void(Machine&, const std::string&)> before;
    int64_t free;
  };
  const Case cases[] = {
      {"nothing", [](Machine&, const std::string&) {}, 1100},
      {"a file added by another program",
       [](Machine&, const std::string& d) {
         TempDir::write_file(d + "/OTHER", std::string(150, 'p'));
       },
       950},
      {"a removal through DOS",
       [](Machine& m, const std::string&) { EXPECT_EQ(m.unlink("OLD"), 0); }, 1700},
      {"a file emptied by a create",
       [](Machine& m, const std::string&) {
         const int32_t h = m.create("OLD");
         ASSERT_GE(h, 5);
         EXPECT_EQ(m.close(h), 0);
       },
       1700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string d = tmp.sub("disk");
    TempDir::write_file(d + "/OLD", std::string(600, 'o'));
    TempDir::write_file(d + "/KEEP", std::string(300, 'k'));
    std::string error;
    auto medium = platform::make_host_medium(d, "", 2000, &error);
    ASSERT_TRUE(medium) << error;
    testsupport::ScriptTerminal t;
    Machine m(t);
    std::vector<std::unique_ptr<platform::Medium>> list;
    list.push_back(std::move(medium));
    m.mount(0, std::move(list));
    c.before(m, d);
    EXPECT_EQ(m.medium(0)->free_bytes(), c.free);
    const std::string block(2400, 'x');
    const int32_t h = m.create("NEW");
    ASSERT_GE(h, 5);
    EXPECT_EQ(m.write(h, block.data(), 2400), c.free) << "the room counted is the room written";
    EXPECT_EQ(m.close(h), 0);
    EXPECT_EQ(m.medium(0)->free_bytes(), 0);
  }
}

TEST(HostMediumTest, MissingOrWrongFolderIsRefused) {
  TempDir tmp;
  TempDir::write_file(tmp.path() + "/plain", "");
  std::string error;
  EXPECT_EQ(platform::make_host_medium(tmp.path() + "/nope", "", -1, &error), nullptr);
  EXPECT_EQ(error, "medium folder '" + tmp.path() + "/nope' does not exist");
  EXPECT_EQ(platform::make_host_medium(tmp.path() + "/plain", "", -1, &error), nullptr);
  EXPECT_EQ(error, "medium folder '" + tmp.path() + "/plain' is not a folder");
}

TEST(HostMediumTest, FilesStayUsableAfterDiskReset) {
  Rig rig(Kind::kHost);
  int32_t h = rig.machine.create("A:\\KEPT");
  ASSERT_GE(h, 5);
  EXPECT_EQ(rig.machine.write(h, "abc", 3), 3);
  rig.machine.disk_reset();
  EXPECT_EQ(rig.machine.write(h, "def", 3), 3);
  EXPECT_EQ(rig.machine.close(h), 0);
  rig.machine.disk_reset();
  EXPECT_EQ(TempDir::read_file(rig.tmp.path() + "/a/KEPT"), "abcdef");
}

// A disk reset makes everything changed on a host folder durable: every
// file written (closed or still open) is synced, then every directory whose
// entries changed (made, emptied, renamed from or into), so that no name
// can outlast a power cut while the bytes under it do not.
TEST(HostMediumTest, DiskResetSyncsEveryWrittenFileAndThenEveryChangedDirectory) {
  Rig rig(Kind::kHost);
  const std::string root = rig.tmp.path() + "/a";
  TempDir::write_file(root + "/OLD", "old");
  fs::create_directory(root + "/QUIET");
  std::vector<std::pair<dev_t, ino_t>> synced;
  platform::HostCallsOverride record({nullptr,
                                      [&](int fd) {
                                        struct stat st {};
                                        if (::fstat(fd, &st) == 0)
                                          synced.push_back({st.st_dev, st.st_ino});
                                        return ::fsync(fd);
                                      },
                                      nullptr});
  ASSERT_EQ(rig.machine.mkdir("A:\\D"), 0);
  int32_t h = rig.machine.create("A:\\D\\NEW");
  ASSERT_GE(h, 5);
  ASSERT_EQ(rig.machine.write(h, "new", 3), 3);
  ASSERT_EQ(rig.machine.close(h), 0);
  ASSERT_EQ(rig.machine.rename("A:\\D\\NEW", "A:\\D\\MOVED"), 0);
  const int32_t open = rig.machine.create("A:\\OPEN");
  ASSERT_GE(open, 5);
  ASSERT_EQ(rig.machine.write(open, "open", 4), 4);
  ASSERT_EQ(rig.machine.unlink("A:\\OLD"), 0);
  ASSERT_TRUE(synced.empty()) << "nothing is synced before the reset";
  rig.machine.disk_reset();
  auto id = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_dev, st.st_ino);
  };
  auto when = [&](const std::string& path) {
    auto at = std::find(synced.begin(), synced.end(), id(path));
    return at == synced.end() ? -1 : static_cast<int>(at - synced.begin());
  };
  for (const char* file : {"/D/MOVED", "/OPEN"}) {
    EXPECT_GE(when(root + file), 0) << file << " is synced";
    for (const char* dir : {"", "/D"}) {
      EXPECT_GT(when(root + dir), when(root + file))
          << "the directory " << dir << " after " << file;
    }
  }
  EXPECT_EQ(when(root + "/QUIET"), -1) << "an unchanged directory costs no sync";
  ASSERT_EQ(rig.machine.close(open), 0);
  synced.clear();
  rig.machine.disk_reset();
  EXPECT_TRUE(synced.empty()) << "what was synced is not synced again";
}

}  // namespace
}  // namespace platformtest

namespace platformtest {
namespace {

void write_at(Machine& m, int32_t h, int32_t pos, const std::string& bytes) {
  ASSERT_EQ(m.seek(h, pos, 0), pos);
  ASSERT_EQ(m.write(h, bytes.data(), static_cast<uint16_t>(bytes.size())),
            static_cast<int32_t>(bytes.size()));
}

// Lookups come from a listing of each directory kept by the medium: it
// follows the program's own creates, removals, renames and new directories
// through any drive over the folder, and a disk reset reads the folder again,
// so that what changed on the host meanwhile shows.
TEST(HostMediumTest, DirectoryListingsFollowEveryChangeAndAKeyWaitRereadsThem) {
  Rig rig(Kind::kHost, "k");
  Machine& m = rig.machine;
  const std::string a = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(a, "", -1, &error));  // C: the same folder as A:
  ASSERT_EQ(rig.read_all("C:\\README"), "hello");
  ASSERT_EQ(rig.read_all("C:\\WORDLOOM\\WL.FNT"), "fonts");
  ASSERT_EQ(rig.read_all("A:\\NEW.TXT"), "<error 2>");

  int32_t h = m.create("A:\\NEW.TXT");
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.write(h, "new", 3), 3);
  ASSERT_EQ(m.close(h), 0);
  EXPECT_EQ(rig.read_all("C:\\NEW.TXT"), "new");
  ASSERT_EQ(m.mkdir("C:\\WORDLOOM\\DIR"), 0);
  ASSERT_EQ(m.rename("C:\\NEW.TXT", "C:\\WORDLOOM\\DIR\\MOVED.TXT"), 0);
  EXPECT_EQ(rig.read_all("A:\\NEW.TXT"), "<error 2>");
  EXPECT_EQ(rig.read_all("C:\\NEW.TXT"), "<error 2>");
  EXPECT_EQ(rig.read_all("C:\\WORDLOOM\\DIR\\MOVED.TXT"), "new");
  ASSERT_EQ(m.unlink("C:\\WORDLOOM\\DIR\\MOVED.TXT"), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\DIR\\MOVED.TXT"), "<error 2>");
  h = m.create("A:\\WORDLOOM\\DIR\\MOVED.TXT");  // the name again, after its removal
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.close(h), 0);
  EXPECT_EQ(rig.read_all("C:\\WORDLOOM\\DIR\\MOVED.TXT"), "");

  // Changes on the host: a removal shows at once, new names after a key wait.
  ASSERT_EQ(::unlink((a + "/README").c_str()), 0);
  EXPECT_EQ(rig.read_all("A:\\README"), "<error 2>");
  testsupport::TempDir::write_file(a + "/late.txt", "late");
  testsupport::TempDir::write_file(a + "/WORDLOOM/Wl.Fnt", "other spelling");
  ASSERT_EQ(m.con_in(), 'k');
  EXPECT_EQ(rig.read_all("A:\\LATE.TXT"), "late");
  EXPECT_EQ(rig.read_all("C:\\LATE.TXT"), "late");
  EXPECT_EQ(rig.read_all("C:\\WORDLOOM\\WL.FNT"), "fonts") << "the upper-case spelling wins";
  ASSERT_EQ(::unlink((a + "/WORDLOOM/WL.FNT").c_str()), 0);
  EXPECT_EQ(rig.read_all("A:\\WORDLOOM\\WL.FNT"), "other spelling");
}

// Reads that jump about and run forward (a library's directory walk, then a
// member, again and again) fill several read-ahead windows of one handle;
// every one of them follows the writes of another handle, growth included.
TEST(HostMediumTest, EveryReadAheadWindowFollowsWritesThroughAnotherHandle) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
  int32_t w = m.create("WALK.DAT");
  ASSERT_GE(w, 5);
  for (size_t at = 0; at < body.size(); at += 30000) write_at(m, w, at, body.substr(at, 30000));
  int32_t r = m.open("WALK.DAT", 0);
  ASSERT_GE(r, 5);
  uint32_t seed = 7;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    int32_t at = 0;
    switch (next(4)) {
      case 0:  // back to the start, as a directory walk does
        at = static_cast<int32_t>(next(8) * 256);
        break;
      case 1:  // on from one of a few places, as reading a member does
        at = static_cast<int32_t>(next(6) * 50000 + next(40) * 256);
        break;
      case 2:  // anywhere, unaligned
        at = static_cast<int32_t>(next(static_cast<uint32_t>(body.size()) + 100));
        break;
      default: {  // a write through the other handle, now and then growing the file
        int32_t pos = static_cast<int32_t>(next(static_cast<uint32_t>(body.size()) + 10));
        std::string bytes(1 + next(600), static_cast<char>('A' + step % 26));
        write_at(m, w, pos, bytes);
        if (static_cast<size_t>(pos) + bytes.size() > body.size())
          body.resize(static_cast<size_t>(pos) + bytes.size(), '\0');
        body.replace(static_cast<size_t>(pos), bytes.size(), bytes);
        continue;
      }
    }
    for (int k = 0; k < 1 + static_cast<int>(next(20)); ++k, at += 256) {
      // Now and then a copy's piece, as large as one DOS read takes.
      const uint32_t kind = next(10);
      uint16_t n = static_cast<uint16_t>(kind == 0  ? 1 + next(32767)
                                         : kind < 3 ? 1 + next(4096)
                                                    : 256);
      std::string want = static_cast<size_t>(at) < body.size() ? body.substr(at, n) : "";
      ASSERT_EQ(testsupport::read_handle_at(m, r, at, n), want) << "step " << step << " at " << at;
    }
  }
}

// What this process has read from files so far (rchar of /proc/self/io).
long long bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// The members of a library taken in an order of their own (fonts as a list
// names them) from a file open for reading: each byte reaches the program
// from the host once, however the reads jump about.
TEST(HostMediumTest, AFileOpenForReadingIsReadFromTheHostOnce) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 23);
  TempDir::write_file(rig.tmp.path() + "/a/LIB.DAT", body);
  std::vector<int32_t> members;
  for (int32_t at = 0; at < static_cast<int32_t>(body.size()); at += 1536) members.push_back(at);
  uint32_t seed = 11;
  for (size_t i = members.size() - 1; i > 0; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(members[i], members[(seed >> 8) % (i + 1)]);
  }
  int32_t r = m.open("LIB.DAT", 0);
  ASSERT_GE(r, 5);
  const long long before = bytes_read_so_far();
  ASSERT_GE(before, 0);
  for (int32_t at : members) {
    ASSERT_EQ(testsupport::read_handle_at(m, r, 0, 256), body.substr(0, 256));  // the directory
    for (int32_t k = at; k < at + 1536 && k < static_cast<int32_t>(body.size()); k += 256)
      ASSERT_EQ(testsupport::read_handle_at(m, r, k, 256), body.substr(k, 256)) << "at " << k;
  }
  const long long read = bytes_read_so_far() - before;
  EXPECT_GE(read, static_cast<long long>(body.size()));
  // The slack is what reading /proc/self/io itself counts.
  EXPECT_LT(read, static_cast<long long>(body.size()) + 4096);
  EXPECT_EQ(m.close(r), 0);
}

// A reading handle keeps what it read ahead; writes through any other handle
// of the same file, truncation by a create and the file's growth must show in
// its very next read, wherever they fall.
TEST(HostMediumTest, HandlesOfTheSameFileSeeEachOthersWritesAtOnce) {
  for (Kind kind : {Kind::kMemory, Kind::kHost}) {
    SCOPED_TRACE(kind_name(kind));
    std::string body(120000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    Rig rig(kind);
    Machine& m = rig.machine;
    int32_t w = m.create("SHARED.DAT");
    ASSERT_GE(w, 5);
    for (size_t at = 0; at < body.size(); at += 40000) write_at(m, w, at, body.substr(at, 40000));
    int32_t r = m.open("SHARED.DAT", 0);
    ASSERT_GE(r, 5);
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 10), body.substr(0, 10));

    write_at(m, w, 20, "XYZ");  // inside what the reader has seen the start of
    body.replace(20, 3, "XYZ");
    EXPECT_EQ(testsupport::read_handle_at(m, r, 10, 20), body.substr(10, 20));
    write_at(m, w, 70000, "Q");  // beyond it
    body[70000] = 'Q';
    EXPECT_EQ(testsupport::read_handle_at(m, r, 69999, 3), body.substr(69999, 3));
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 40000), body.substr(0, 40000)) << "a large read";
    write_at(m, w, 120000, "END");  // growth
    body += "END";
    EXPECT_EQ(testsupport::read_handle_at(m, r, 119998, 10), body.substr(119998));

    // A handle that reads and writes sees its own writes.
    int32_t rw = m.open("SHARED.DAT", 2);
    ASSERT_GE(rw, 5);
    EXPECT_EQ(testsupport::read_handle_at(m, rw, 5, 4), body.substr(5, 4));
    write_at(m, rw, 6, "++");
    body.replace(6, 2, "++");
    EXPECT_EQ(testsupport::read_handle_at(m, rw, 5, 4), body.substr(5, 4));
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 12), body.substr(0, 12));

    // Creating the file again empties it under every handle.
    int32_t again = m.create("SHARED.DAT");
    ASSERT_GE(again, 5);
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 10), "");
    write_at(m, again, 0, "new");
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 10), "new");
    EXPECT_EQ(testsupport::read_handle_at(m, rw, 1, 10), "ew");
    for (int32_t h : {w, r, rw, again}) EXPECT_EQ(m.close(h), 0);
    EXPECT_EQ(rig.read_all("SHARED.DAT"), "new");
  }
}

// Two host names of one file (a hard link) are two DOS files with the same
// bytes: a write under one name shows under the other at once.
TEST(HostMediumTest, HardLinkedNamesShareWritesAtOnce) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  TempDir::write_file(folder + "/ONE.DAT", std::string(1000, 'o'));
  ASSERT_EQ(::link((folder + "/ONE.DAT").c_str(), (folder + "/TWO.DAT").c_str()), 0);
  int32_t two = m.open("TWO.DAT", 0);
  ASSERT_GE(two, 5);
  EXPECT_EQ(testsupport::read_handle_at(m, two, 0, 4), "oooo");
  int32_t one = m.open("ONE.DAT", 1);
  ASSERT_GE(one, 5);
  write_at(m, one, 2, "ne");
  EXPECT_EQ(testsupport::read_handle_at(m, two, 0, 4), "oone");
  EXPECT_EQ(m.close(one), 0);
  EXPECT_EQ(m.close(two), 0);
}

// Two drives may show the same host files: one folder behind both, or one
// drive's folder inside another's. What a handle of one drive has read ahead
// follows writes and re-creation through the other at once.
TEST(HostMediumTest, DrivesOverTheSameFolderSeeEachOthersWritesAtOnce) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(folder, "", -1, &error));
  rig.mount(3, platform::make_host_medium(folder + "/WORDLOOM", "", -1, &error));
  struct Case {
    const char* reader;
    const char* writer;
  };
  for (const Case& c : {Case{"A:\\WORDLOOM\\WL.FNT", "C:\\WORDLOOM\\WL.FNT"},
                        Case{"D:\\WL.FNT", "A:\\WORDLOOM\\WL.FNT"}}) {
    SCOPED_TRACE(c.reader);
    int32_t w = m.create(c.writer);
    ASSERT_GE(w, 5);
    write_at(m, w, 0, "0123456789");
    int32_t r = m.open(c.reader, 0);
    ASSERT_GE(r, 5);
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 4), "0123");
    write_at(m, w, 2, "ab");
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 6), "01ab45");
    int32_t again = m.create(c.writer);
    ASSERT_GE(again, 5);
    EXPECT_EQ(testsupport::read_handle_at(m, r, 0, 6), "");
    for (int32_t h : {w, r, again}) EXPECT_EQ(m.close(h), 0);
  }
}

// Two drives over one folder: a file removed on the host (behind both
// drives' listings) and a directory of its name made through the other
// drive: both drives show the directory, not the old file.
TEST(HostMediumTest, ADirectoryMadeOverAFileTheHostRemovedShowsOnBothDrives) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(folder, "", -1, &error));
  // Both drives have listed the folder and know README as a file.
  EXPECT_EQ(m.get_attributes("A:\\README"), platform::kAttrArchive);
  EXPECT_EQ(m.get_attributes("C:\\README"), platform::kAttrArchive);
  ASSERT_EQ(::unlink((folder + "/README").c_str()), 0);
  ASSERT_EQ(m.mkdir("C:\\README"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/README"));
  for (const char* drive : {"A:", "C:"}) {
    SCOPED_TRACE(drive);
    const std::string path = std::string(drive) + "\\README";
    EXPECT_EQ(m.get_attributes(path), platform::kAttrDirectory);
    EXPECT_EQ(m.open(path, 0), -platform::kErrAccessDenied) << "a directory";
    ASSERT_EQ(m.findbegin((std::string(drive) + "\\*.*").c_str(), platform::kAttrDirectory), 0);
    platform::FoundEntry e;
    std::string found;
    while (m.findnext(&e) == 0) {
      if (std::string(e.name) == "README")
        found += e.attr == platform::kAttrDirectory ? "dir" : "file";
    }
    m.findend();
    EXPECT_EQ(found, "dir");
    const int32_t h = m.create(path + "\\INSIDE.TXT");
    EXPECT_GE(h, 5);
    if (h >= 5) {
      EXPECT_EQ(m.close(h), 0);
    }
  }
}

// Two drives over one folder, a folder inside another's and a hard link all
// show one host file under two DOS paths: the machine calls them the same file.
TEST(HostMediumTest, SameFileThroughTwoDrivesOrTwoLinks) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  std::string error;
  rig.mount(2, platform::make_host_medium(folder, "", -1, &error));
  rig.mount(3, platform::make_host_medium(folder + "/WORDLOOM", "", -1, &error));
  ASSERT_EQ(::link((folder + "/README").c_str(), (folder + "/LINKED").c_str()), 0);
  TempDir::write_file(rig.tmp.path() + "/b/README", "hello");  // same bytes, another file
  EXPECT_TRUE(m.same_file("A:\\README", "C:\\README"));
  EXPECT_TRUE(m.same_file("A:README", "C:\\WORDLOOM\\..\\README"));
  EXPECT_TRUE(m.same_file("A:\\WORDLOOM\\WL.FNT", "D:\\WL.FNT"));
  EXPECT_TRUE(m.same_file("A:\\README", "C:\\LINKED"));
  EXPECT_FALSE(m.same_file("A:\\README", "B:\\README"));
  EXPECT_FALSE(m.same_file("A:\\README", "C:\\RO.TXT"));
}

// Creating a name that shares its file with another name (a hard link)
// gives this name a new file: the other name keeps the old bytes.
TEST(HostMediumTest, CreatingAHardLinkedNameLeavesTheOtherNameAlone) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/a";
  TempDir::write_file(folder + "/ONE.DAT", "old bytes");
  ASSERT_EQ(::link((folder + "/ONE.DAT").c_str(), (folder + "/TWO.DAT").c_str()), 0);
  std::vector<platform::DirEntry> before;
  ASSERT_EQ(m.medium(0)->list({}, &before), 0);
  const int32_t h = m.create("ONE.DAT");
  ASSERT_GE(h, 5);
  ASSERT_EQ(m.write(h, "new", 3), 3);
  ASSERT_EQ(m.close(h), 0);
  EXPECT_EQ(TempDir::read_file(folder + "/ONE.DAT"), "new");
  EXPECT_EQ(TempDir::read_file(folder + "/TWO.DAT"), "old bytes");
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/ONE.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  std::vector<platform::DirEntry> after;
  ASSERT_EQ(m.medium(0)->list({}, &after), 0);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].name, before[i].name);
  std::vector<std::string> host;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    host.push_back(e.path().filename().string());
  }
  EXPECT_EQ(host.size(), before.size()) << "no temporary name is left on the host";
}

// The write lock of a folder: refused while another holder has it, shared
// by the drives of one program over one folder, never needed for reading.
TEST(HostMediumTest, WriteLockOfAFolder) {
  TempDir tmp;
  const std::string folder = tmp.sub("disk");
  TempDir::write_file(folder + "/README", "hello");
  std::string error;
  auto medium = platform::make_host_medium(folder, "", -1, &error);
  ASSERT_TRUE(medium) << error;
  const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(medium->lock_for_write(), -platform::kErrAccessDenied);
  ::close(other);
  EXPECT_EQ(medium->lock_for_write(), 0);
  auto second = platform::make_host_medium(folder, "", -1, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->lock_for_write(), 0) << "the same program through a second drive";
  const int later = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(later, 0);
  EXPECT_NE(::flock(later, LOCK_EX | LOCK_NB), 0) << "held to the end of the run";
  ::close(later);
}

// The registry the host media of a process share starts afresh for the next
// test only once every medium and file is gone, and then gives the locks up.
TEST(HostMediumTest, ResetOfTheRegistryGivesUpTheLocks) {
  TempDir tmp;
  const std::string folder = tmp.sub("disk");
  std::string error;
  auto medium = platform::make_host_medium(folder, "", -1, &error);
  ASSERT_TRUE(medium) << error;
  ASSERT_EQ(medium->lock_for_write(), 0);
  EXPECT_FALSE(platform::host_folder::reset_registry()) << "a medium is still open";
  const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "still held";
  medium.reset();
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held past the medium, to the end of the run";
  EXPECT_TRUE(platform::host_folder::reset_registry());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "given up by the reset";
  ::close(other);
}

// A program stops before its first change to a medium another program is
// writing, naming the drive; it may still read there.
TEST(HostMediumTest, AFolderAnotherProgramWritesStopsTheFirstChange) {
  Rig rig(Kind::kHost);
  Machine& m = rig.machine;
  const std::string folder = rig.tmp.path() + "/b";
  const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const int32_t r = m.open("A:\\README", 0);  // another folder: no lock needed
  EXPECT_GE(r, 5);
  EXPECT_EQ(m.close(r), 0);
  EXPECT_EQ(m.get_attributes("B:\\NOFILE"), -platform::kErrFileNotFound);
  int code = -1;
  try {
    (void)m.create("B:\\NEW.DAT");
  } catch (const testsupport::ProgramExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  ASSERT_EQ(rig.terminal.errors.size(), 1u);
  EXPECT_NE(rig.terminal.errors[0].find("drive B:"), std::string::npos) << rig.terminal.errors[0];
  EXPECT_FALSE(std::filesystem::exists(folder + "/NEW.DAT"));
  ::close(other);
}

// Another program (a child process here) holds the write lock of folder
// until the returned descriptor is closed; -1 when it could not lock.
int hold_in_another_program(const std::string& folder) {
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // A program of its own: the locks it shares with the parent by the fork
    // are not its own.
    platform::host_folder::registry().held_locks.clear();
    std::string error;
    auto medium = platform::make_host_medium(folder, "", -1, &error);
    const char rc = medium && medium->lock_for_write() == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &rc, 1);
    char c;
    (void)!::read(done[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char rc = 'n';
  if (pid < 0 || ::read(ready[0], &rc, 1) != 1 || rc != 'y') {
    ::close(done[1]);
    done[1] = -1;
  }
  ::close(ready[0]);
  return done[1];
}

// Folders of which one lies inside the other are one writer's at a time,
// whichever of the two the other program writes; folders side by side are
// not. The program stops at its first change, naming the drive, and writes
// nothing.
TEST(HostMediumTest, OverlappingFoldersAreOneWritersAtATime) {
  struct Case {
    const char* held;  // below the rig's folder; B: is "b"
    bool refused;
  };
  const Case cases[] = {
      {"", true},        // the folder B: lies in
      {"b", true},       // B:'s own
      {"b/SUB", true},   // one inside B:
      {"a", false},      // A:'s, beside it
      {"a/SUB", false},  // inside A:
  };
  for (const Case& c : cases) {
    Rig rig(Kind::kHost);
    const std::string held = rig.tmp.path() + "/" + c.held;
    std::filesystem::create_directories(held);
    std::filesystem::create_directories(rig.tmp.path() + "/b/SUB");
    const int other = hold_in_another_program(held);
    ASSERT_GE(other, 0) << c.held;
    int code = -1;
    try {
      const int32_t h = rig.machine.create("B:\\NEW.DAT");
      EXPECT_GE(h, 5);
      EXPECT_EQ(rig.machine.close(h), 0);
    } catch (const testsupport::ProgramExit& e) {
      code = e.code;
    }
    ::close(other);
    ::wait(nullptr);
    EXPECT_EQ(code, c.refused ? 1 : -1) << c.held;
    EXPECT_EQ(std::filesystem::exists(rig.tmp.path() + "/b/NEW.DAT"), !c.refused) << c.held;
    if (c.refused) {
      ASSERT_EQ(rig.terminal.errors.size(), 1u) << c.held;
      EXPECT_NE(rig.terminal.errors[0].find("drive B: is being written by another program"),
                std::string::npos)
          << rig.terminal.errors[0];
    }
  }
}

// The drives of one program share the locks of folders that overlap: C: over
// a folder and D: over one inside it both write, in either order.
TEST(HostMediumTest, NestedDrivesOfOneProgramBothWrite) {
  for (bool outer_first : {true, false}) {
    TempDir tmp;
    const std::string outer = tmp.sub("x"), inner = tmp.sub("x/WORDLOOM");
    std::string error;
    auto c = platform::make_host_medium(outer, "", -1, &error);
    auto d = platform::make_host_medium(inner, "", -1, &error);
    ASSERT_TRUE(c && d) << error;
    EXPECT_EQ((outer_first ? c : d)->lock_for_write(), 0);
    EXPECT_EQ((outer_first ? d : c)->lock_for_write(), 0);
    EXPECT_LT(hold_in_another_program(inner), 0) << "held by this program";
    EXPECT_LT(hold_in_another_program(outer), 0) << "held by this program";
    ::wait(nullptr);
    ::wait(nullptr);
  }
}

// Each host failure becomes the code DOS gives in the same case.
TEST(HostMediumTest, HostErrorsBecomeTheirOwnDosCodes) {
  struct Case {
    int host;
    int32_t dos;
  };
  const Case cases[] = {
      {ENOENT, -platform::kErrFileNotFound},       {ENOTDIR, -platform::kErrPathNotFound},
      {ENAMETOOLONG, -platform::kErrPathNotFound}, {EMFILE, -platform::kErrTooManyOpen},
      {ENFILE, -platform::kErrTooManyOpen},        {EBADF, -platform::kErrInvalidHandle},
      {EXDEV, -platform::kErrNotSameDevice},       {EACCES, -platform::kErrAccessDenied},
      {EPERM, -platform::kErrAccessDenied},        {EEXIST, -platform::kErrAccessDenied},
      {EISDIR, -platform::kErrAccessDenied},       {EIO, -platform::kErrAccessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::dos_error_from_errno(c.host), c.dos) << std::strerror(c.host);
  }
}

}  // namespace
}  // namespace platformtest
