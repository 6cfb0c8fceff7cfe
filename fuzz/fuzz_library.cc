// Fuzz target over the library reader and builder: a fuzzed file in a memory
// medium is opened, walked, searched and read, then modified (a deletion and
// a creation), then compacted. Nothing may crash, hang or touch memory it
// does not own; a window never delivers more than its member; a library that
// was sound stays sound with exactly the expected members; a compaction that
// fails, also when the medium fails one of its operations, leaves the file
// byte for byte as it was and no temporary file behind. First of all, the
// merge of a few members into the file written in one stream with its
// compaction must leave exactly what creating them one after another and a
// forced compaction leave, or decline and write nothing.
//
// Input: five script bytes, then the file.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dosio/channels.h"
#include "dosio/dos.h"
#include "library/check.h"
#include "library/library.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "platform/terminal/batch_terminal.h"
#include "platform/terminal/terminal.h"
#include "tests/support/fault/fault_medium.h"

namespace {

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

constexpr const char* kLib = "F.LIB";

std::string key(const std::string& name) {
  std::string k = name.substr(0, library::kNameMax);
  for (char& c : k) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return k;
}

struct World {
  platform::BatchTerminal term{nullptr, nullptr};
  platform::Machine machine{term};
  platform::MemoryMedium* mem = nullptr;
  platform::FaultMedium* fault = nullptr;
  std::unique_ptr<dosio::Dos> dos;
  std::unique_ptr<dosio::Channels> chans;
  std::unique_ptr<library::Library> lib;

  explicit World(const std::string& file) {
    auto m = std::make_unique<platform::MemoryMedium>();
    mem = m.get();
    mem->put_file(kLib, file);
    auto f = std::make_unique<platform::FaultMedium>(std::move(m));
    fault = f.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(std::move(f));
    machine.mount(0, std::move(media));
    dos = std::make_unique<dosio::Dos>(machine);
    chans = std::make_unique<dosio::Channels>(*dos);
    lib = std::make_unique<library::Library>(*dos, *chans);
  }

  std::string bytes() {
    std::string b;
    mem->get_file(kLib, &b);
    return b;
  }

  bool sound() {
    std::vector<std::string> problems;
    return library::libcheck(*chans, kLib, &problems) && problems.empty();
  }

  // Walks, looks every name up and reads it through its window.
  std::vector<std::pair<std::string, std::string>> read_all() {
    std::vector<std::pair<std::string, std::string>> out;
    const dosio::ReadChannel open(*chans, kLib);
    const int16_t ch = open.get();
    if (ch < 0) return out;
    std::vector<std::string> names;
    char name[library::kNameMax + 1];
    (void)lib->librewind(ch);  // no walk on a file that is no library: no names
    int32_t pos = 0;
    std::vector<int32_t> positions;
    while ((pos = lib->libnext(ch, name)) > 0) {
      REQUIRE(std::strlen(name) <= static_cast<size_t>(library::kNameMax));
      names.push_back(name);
      positions.push_back(pos);
    }
    for (int32_t p : positions) REQUIRE(lib->findentry(p, ch) >= 0);
    int32_t size = chans->record(ch).size;
    for (const std::string& n : names) {
      std::string data;
      if (lib->libfind(ch, n.c_str(), 0) == 0) {
        int32_t len = chans->record(ch).winleft;
        REQUIRE(len >= 0 && len <= size);
        char buf[256];
        int16_t k = 0;
        while ((k = chans->chread(ch, buf, sizeof buf)) > 0)
          data.append(buf, static_cast<size_t>(k));
        REQUIRE(static_cast<int32_t>(data.size()) == len);
      } else {
        data = "<damaged>";
      }
      out.emplace_back(n, data);
    }
    return out;
  }
};

std::map<std::string, std::string> as_map(
    const std::vector<std::pair<std::string, std::string>>& v) {
  std::map<std::string, std::string> m;
  for (const auto& [n, d] : v) m[key(n)] = d;
  return m;
}

// The members script asks to merge into kLib: names it holds (as they are
// or in the other case) and new ones, with bytes of their own, in a source
// library on the same medium; and the list that names them.
std::string makesource(World& w, const uint8_t* script,
                       const std::vector<std::pair<std::string, std::string>>& members) {
  std::string list;
  std::vector<std::string> names;
  for (int i = 0; i < 1 + (script[1] & 3); ++i) {
    const uint8_t pick = static_cast<uint8_t>(script[(i + 2) % 5] + 37 * i);
    std::string n = !members.empty() && (pick & 1) ? members[pick % members.size()].first
                                                   : "NEW" + std::to_string(pick % 7);
    if (pick & 2) {
      for (char& c : n) c = static_cast<char>(c ^ ((c | 32) >= 'a' && (c | 32) <= 'z' ? 32 : 0));
    }
    names.push_back(n);
  }
  REQUIRE(w.lib->libmake("S.LIB", 0) == 0);
  const int16_t s = w.chans->chopen("S.LIB", dosio::kModeUpdate);
  REQUIRE(s >= 0);
  for (size_t i = 0; i < names.size(); ++i) {
    list += names[i];
    list += '\0';
    if (w.lib->libfind(s, names[i].c_str(), 1) != 0) continue;  // a name no library takes
    const std::string body(static_cast<size_t>(script[0]) * (i + 1) % 700,
                           static_cast<char>('a' + i));
    REQUIRE(w.chans->chwrite(s, body.data(), static_cast<int16_t>(body.size())) ==
            static_cast<int16_t>(body.size()));
  }
  REQUIRE(w.chans->chclose(s) == 0);
  list += '\0';
  return list;
}

// The merge in one stream against the reference: the members created in
// the library one after another, then a forced compaction.
void checkmerge(const std::string& file, const uint8_t* script) {
  World a(file);
  const std::string list = makesource(a, script, a.read_all());
  int16_t from = a.chans->chopen("S.LIB", dosio::kModeRead);
  REQUIRE(from >= 0);
  const int16_t r = a.lib->libmergecompact(kLib, from, list.c_str(), "OUT.LIB");
  REQUIRE(a.chans->chclose(from) == 0);
  REQUIRE(a.bytes() == file);  // the old file is only read
  std::string out;
  const bool made = a.mem->get_file("OUT.LIB", &out);
  // Damage met only while writing may also give -1; either way nothing is
  // left but a whole, read-back file.
  REQUIRE(r == 0 || r == 1 || r == -1);
  REQUIRE(made == (r == 0));
  if (r != 0) return;

  World b(file);
  (void)makesource(b, script, b.read_all());
  from = b.chans->chopen("S.LIB", dosio::kModeRead);
  const int16_t dst = b.chans->chopen(kLib, dosio::kModeUpdate);
  REQUIRE(from >= 0 && dst >= 0);
  for (const char* n = list.c_str(); *n != '\0'; n += std::strlen(n) + 1) {
    REQUIRE(b.lib->libfind(from, n, 0) == 0);
    REQUIRE(b.lib->libfind(dst, n, 1) == 0);
    bool put_failed = false;
    (void)b.chans->chcopy(from, dst, &put_failed);
    REQUIRE(!put_failed);
  }
  REQUIRE(b.chans->chclose(from) == 0);
  REQUIRE(b.chans->chclose(dst) == 0);
  REQUIRE(b.lib->libcompact(kLib, 0, 1) == 0);
  REQUIRE(b.bytes() == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t* script = data;
  checkmerge(std::string(reinterpret_cast<const char*>(data + 5), size - 5), script);
  World w(std::string(reinterpret_cast<const char*>(data + 5), size - 5));
  bool sound = w.sound();
  auto before = w.read_all();

  // ---- a deletion and a creation on an update channel ----
  std::map<std::string, std::string> expect = as_map(before);
  int16_t ch = w.chans->chopen(kLib, dosio::kModeUpdate);
  REQUIRE(ch >= 0);
  bool shortform = false;
  if (w.lib->libhead(ch) != nullptr) {
    shortform = (w.chans->record(ch).flags & dosio::kShortForm) != 0;
    if (!before.empty() && (script[2] & 1)) {
      const std::string& victim = before[script[2] % before.size()].first;
      if (w.lib->libdelete(ch, victim.c_str()) == 0) expect.erase(key(victim));
    }
    std::string name;
    if (script[3] < 64 && !before.empty()) {
      name = before[script[3] % before.size()].first;
    } else if (script[3] < 128) {
      name = "NEW" + std::to_string(script[3] % 10);
    } else if (script[3] < 192) {
      name = "LONGNAMEOFSEVENTEEN";
    }
    size_t n = static_cast<size_t>(script[1]) * 160;
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 7 + script[1]);
    if (w.lib->libfind(ch, name.c_str(), 1) == 0) {
      for (size_t at = 0; at < n; at += 200) {
        int16_t k = static_cast<int16_t>(n - at < 200 ? n - at : 200);
        REQUIRE(w.chans->chwrite(ch, content.data() + at, k) == k);
      }
      if (shortform && n > 32767) {
        expect.erase(key(name));  // refused: too long for a 16-bit prefix
      } else {
        expect[key(name)] = content;
      }
    } else {
      REQUIRE(!sound);
    }
  }
  int16_t closed = w.chans->chclose(ch);
  if (sound) {
    REQUIRE(closed == 0);  // the medium has room and never fails here
    REQUIRE(w.sound());
    REQUIRE(as_map(w.read_all()) == expect);
  }

  // ---- compaction ----
  auto members = w.read_all();
  std::string old = w.bytes();
  int16_t force = script[0] & 1;
  int32_t dirsize = (script[0] & 2) ? static_cast<int32_t>(script[0] >> 2) * 7 : 0;
  // script[4]: none, or the nth create, open, read, write, close, removal
  // or rename of the compaction fails once.
  const platform::FaultOp ops[] = {platform::FaultOp::kCreate, platform::FaultOp::kOpen,
                                   platform::FaultOp::kRead,   platform::FaultOp::kWrite,
                                   platform::FaultOp::kClose,  platform::FaultOp::kRemove,
                                   platform::FaultOp::kRename};
  const bool faulty = script[4] != 0;
  const platform::FaultOp op = ops[script[4] % 7];
  if (faulty) w.fault->fail_nth(op, script[4] / 7 + 1);
  int16_t r = w.lib->libcompact(kLib, dirsize, force);
  w.fault->clear_faults();
  REQUIRE(r == 0 || r == -1);
  if (r == -1 || w.bytes() == old) {
    REQUIRE(w.bytes() == old);
  } else {
    REQUIRE(w.sound());
    // The same entries in the same order, each member that could be read
    // before with the same bytes. (An entry that a deleted one of the same
    // name hid from lookups comes out as the alias it was.)
    auto after = w.read_all();
    REQUIRE(after.size() == members.size());
    for (size_t i = 0; i < after.size(); ++i) {
      REQUIRE(after[i].first == members[i].first);
      REQUIRE(members[i].second == "<damaged>" || after[i].second == members[i].second);
    }
  }
  std::vector<platform::DirEntry> files;
  w.mem->list({}, &files);
  // No temporary file is left behind, unless removing it was what failed.
  REQUIRE(files.size() == 1 || (faulty && op == platform::FaultOp::kRemove && files.size() == 2));
  return 0;
}
