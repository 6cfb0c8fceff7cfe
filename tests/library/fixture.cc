#include "tests/library/fixture.h"

#include <gtest/gtest.h>

#include <map>

#include "library/check.h"
#include "tests/support/fault/fault_medium.h"

namespace libtest {

Rig::Rig(bool faulty, int64_t capacity_bytes)
    : machine(terminal), dos(machine), chans(dos), lib(dos, chans) {
  auto mem = std::make_unique<platform::MemoryMedium>("", capacity_bytes);
  mem_ = mem.get();
  std::vector<std::unique_ptr<platform::Medium>> media;
  if (faulty) {
    auto f = std::make_unique<platform::FaultMedium>(std::move(mem));
    fault_ = f.get();
    media.push_back(std::move(f));
  } else {
    media.push_back(std::move(mem));
  }
  machine.mount(0, std::move(media));
  machine.set_current_drive(0);
  machine.set_exit_handler([](int code) { throw testsupport::ProgramExit{code}; });
}

void Rig::put(const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(mem_->put_file(name, bytes)) << name;
}

std::string Rig::get(const std::string& name) const {
  std::string bytes;
  return mem_->get_file(name, &bytes) ? bytes : "";
}

bool Rig::exists(const std::string& name) const {
  return mem_->exists(name);
}

std::vector<std::string> Rig::files() {
  std::vector<platform::DirEntry> entries;
  mem_->list({}, &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

Members Rig::members(const char* libname) {
  Members out;
  int16_t ch = chans.chopen(libname, dosio::kModeRead);
  if (ch < 0) return out;
  char name[library::kNameMax + 1];
  std::vector<std::string> names;
  if (lib.librewind(ch) >= 0) {
    while (lib.libnext(ch, name) > 0) names.push_back(name);
  }
  for (const std::string& n : names) {
    std::string data;
    if (lib.libfind(ch, n.c_str(), 0) != 0) {
      data = "<damaged>";
    } else {
      char buf[256];
      int16_t k = 0;
      while ((k = chans.chread(ch, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(k));
    }
    out.emplace_back(n, data);
  }
  EXPECT_EQ(chans.chclose(ch), 0);
  return out;
}

std::vector<std::string> Rig::problems(const char* libname) {
  std::vector<std::string> p;
  if (!library::libcheck(chans, libname, &p)) p.insert(p.begin(), "<no such file>");
  return p;
}

dosio::LibHeader Rig::header(const char* libname) {
  dosio::LibHeader h;
  int16_t ch = chans.chopen(libname, dosio::kModeRead);
  if (ch < 0) {
    ADD_FAILURE() << "cannot open " << libname;
    return h;
  }
  dosio::LibHeader* p = lib.libhead(ch);
  if (p == nullptr) {
    ADD_FAILURE() << libname << " is not a library";
  } else {
    h = *p;
  }
  EXPECT_EQ(chans.chclose(ch), 0);
  return h;
}

void Rig::build(const char* libname, int32_t dircap, const Members& members) {
  ASSERT_EQ(lib.libmake(libname, dircap), 0);
  int16_t ch = chans.chopen(libname, dosio::kModeUpdate);
  ASSERT_GE(ch, 0);
  for (const auto& [name, data] : members) {
    ASSERT_EQ(lib.libfind(ch, name.c_str(), 1), 0) << name;
    if (!data.empty()) {
      ASSERT_EQ(chans.chwrite(ch, data.data(), static_cast<int16_t>(data.size())),
                static_cast<int16_t>(data.size()));
    }
  }
  EXPECT_EQ(chans.chclose(ch), 0);
}

// ---- raw bytes ----

void put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string* s, size_t at, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

int32_t get32(const std::string& s, size_t at) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(s[at + i]);
  return static_cast<int32_t>(u);
}

std::string bytes_of(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

RawLib& RawLib::member(const std::string& name, const std::string& data) {
  items_.push_back({Kind::kMember, name, data});
  return *this;
}
RawLib& RawLib::alias(const std::string& name, const std::string& of) {
  items_.push_back({Kind::kAlias, name, of});
  return *this;
}
RawLib& RawLib::deleted(const std::string& name, const std::string& data) {
  items_.push_back({Kind::kDeleted, name, data});
  return *this;
}
RawLib& RawLib::deadblock(const std::string& data) {
  items_.push_back({Kind::kDeadBlock, "", data});
  return *this;
}

int32_t RawLib::datastart() const {
  int32_t dirused = 0;
  for (const Item& it : items_) {
    if (it.kind != Kind::kDeadBlock) dirused += static_cast<int32_t>(it.name.size()) + 5;
  }
  return dirstart() + dirused + slack_;
}

std::string RawLib::bytes() const {
  const int32_t width = short_ ? 2 : 4;
  std::string dir;
  std::string data;
  std::map<std::string, int32_t> where;
  int32_t entries = 0, dirdead = 0, datadead = 0;
  int32_t at = datastart();
  auto block = [&](const std::string& d) {
    int32_t pos = at + static_cast<int32_t>(data.size());
    std::string prefix(static_cast<size_t>(width), '\0');
    if (short_) {
      put16(&prefix, 0, static_cast<uint16_t>(d.size()));
    } else {
      put32(&prefix, 0, static_cast<int32_t>(d.size()));
    }
    data += prefix + d;
    return pos;
  };
  auto entry = [&](int32_t pos, const std::string& name) {
    std::string e(4, '\0');
    put32(&e, 0, pos);
    for (char c : name) e += static_cast<char>(dosio::Channels::xlatchar(static_cast<uint8_t>(c)));
    dir += e + "\n";
  };
  for (const Item& it : items_) {
    switch (it.kind) {
      case Kind::kMember:
        where[it.name] = block(it.data);
        entry(where[it.name], it.name);
        ++entries;
        break;
      case Kind::kAlias:
        entry(where.at(it.data), it.name);
        ++entries;
        break;
      case Kind::kDeleted:
        block(it.data);
        entry(0, it.name);
        dirdead += static_cast<int32_t>(it.name.size()) + 5;
        datadead += static_cast<int32_t>(it.data.size());
        break;
      case Kind::kDeadBlock:
        block(it.data);
        datadead += static_cast<int32_t>(it.data.size());
        break;
    }
  }
  const int32_t h = short_ ? 14 : 22;
  std::string out(static_cast<size_t>(2 + h), '\0');
  put16(&out, 0, short_ ? 0 : 0x8000);
  put16(&out, 2, static_cast<uint16_t>(entries));
  int32_t dircap = static_cast<int32_t>(dir.size()) + slack_;
  put32(&out, 4, dircap);
  put32(&out, 8, static_cast<int32_t>(dir.size()));
  put32(&out, 12, dirdead);
  out += dir + std::string(static_cast<size_t>(slack_), '\0') + data;
  if (!short_) {
    put32(&out, 16, datadead);
    put32(&out, 20, static_cast<int32_t>(out.size()));
  }
  return out;
}

}  // namespace libtest
