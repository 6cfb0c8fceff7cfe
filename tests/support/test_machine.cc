#include "tests/support/test_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

// ---- ScriptTerminal ----

ScriptTerminal::ScriptTerminal(std::string keys, bool terminal)
    : keys_(std::move(keys)), terminal_(terminal) {}

int ScriptTerminal::get_byte(int /*timeout_ms*/) {
  if (next_ >= keys_.size()) return -1;
  return static_cast<uint8_t>(keys_[next_++]);
}

// ---- VirtualScreen ----

namespace {
constexpr int kRows = 25;
constexpr int kCols = 80;
}  // namespace

VirtualScreen::VirtualScreen() : cells_(kRows, std::string(kCols, ' ')) {}

void VirtualScreen::scroll() {
  cells_.erase(cells_.begin());
  cells_.push_back(std::string(kCols, ' '));
  row_ = kRows - 1;
}

void VirtualScreen::feed(const std::string& bytes) {
  for (char ch : bytes) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (!pending_.empty()) {
      pending_ += ch;
      if (pending_.size() == 2 && ch != '[') {
        // ESC 7 / ESC 8 (save and restore the cursor) and other two-byte codes.
        if (ch == '7') saved_ = {row_, col_};
        if (ch == '8') {
          row_ = saved_.first;
          col_ = saved_.second;
        }
        pending_.clear();
      } else if (pending_.size() > 2 && c >= 0x40 && c <= 0x7E) {
        std::string params = pending_.substr(2, pending_.size() - 3);
        if (ch == 'J' && params == "2") {
          cells_.assign(kRows, std::string(kCols, ' '));
          ++clears_;
        } else if (ch == 'H') {
          int r = 1, col = 1;
          if (!params.empty()) std::sscanf(params.c_str(), "%d;%d", &r, &col);
          row_ = std::clamp(r - 1, 0, kRows - 1);
          col_ = std::clamp(col - 1, 0, kCols - 1);
        }
        pending_.clear();
      }
      continue;
    }
    switch (c) {
      case 0x1B:
        pending_.assign(1, '\x1b');
        break;
      case '\r':
        col_ = 0;
        break;
      case '\n':
        if (++row_ >= kRows) scroll();
        break;
      case 0x08:
        if (col_ > 0) --col_;
        break;
      case 0x07:
        ++bells_;
        break;
      default:
        if (col_ >= kCols) {
          col_ = 0;
          if (++row_ >= kRows) scroll();
        }
        cells_[row_][col_++] = ch;
        break;
    }
  }
}

std::string VirtualScreen::row(int r) const {
  if (r < 0 || r >= kRows) return "";
  std::string s = cells_[r];
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string VirtualScreen::text() const {
  std::vector<std::string> rows;
  for (int r = 0; r < kRows; ++r) rows.push_back(row(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += rows[i];
  }
  return out;
}

// ---- TestMachine ----

TestMachine::TestMachine(std::string keys) : terminal_(std::move(keys)), media_(26), staged_(26) {
  machine_ = std::make_unique<platform::Machine>(terminal_);
  machine_->set_exit_handler([](int code) { throw ProgramExit{code}; });
}

platform::MemoryMedium& TestMachine::add_medium(char drive, const std::string& label,
                                                int64_t capacity_bytes) {
  int d = (drive >= 'a' && drive <= 'z') ? drive - 'a' : drive - 'A';
  if (d < 0 || d >= 26) {
    ADD_FAILURE() << "no drive letter " << drive;
    d = 0;
  }
  if (mounted_) ADD_FAILURE() << "add_medium after the drives were mounted";
  auto m = std::make_unique<platform::MemoryMedium>(label, capacity_bytes);
  platform::MemoryMedium* raw = m.get();
  media_[d].push_back(raw);
  staged_[d].push_back(std::move(m));
  return *raw;
}

platform::MemoryMedium& TestMachine::medium(char drive, int index) {
  int d = (drive >= 'a' && drive <= 'z') ? drive - 'a' : drive - 'A';
  if (d < 0 || d >= 26 || index < 0 || index >= static_cast<int>(media_[d].size())) {
    ADD_FAILURE() << "no medium " << index << " in drive " << drive;
    static platform::MemoryMedium none;
    return none;
  }
  return *media_[d][index];
}

void TestMachine::mount_all() {
  if (mounted_) return;
  mounted_ = true;
  for (int d = 0; d < 26; ++d) {
    if (!staged_[d].empty()) machine_->mount(d, std::move(staged_[d]));
  }
}

platform::Machine& TestMachine::machine() {
  mount_all();
  return *machine_;
}

VirtualScreen TestMachine::screen() const {
  VirtualScreen s;
  s.feed(terminal_.output);
  return s;
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wl-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const {
  std::string p = path_ + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) ADD_FAILURE() << "cannot make " << p << ": " << ec.message();
  return p;
}

void TempDir::write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string TempDir::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_handle_at(platform::Machine& m, int32_t h, int32_t pos, uint16_t n) {
  if (m.seek(h, pos, 0) != pos) return "<seek failed>";
  std::string buf(n, '\0');
  int32_t got = m.read(h, buf.data(), n);
  if (got < 0) return "<error " + std::to_string(-got) + ">";
  buf.resize(static_cast<size_t>(got));
  return buf;
}

std::unique_ptr<platform::Medium> open_image(const std::string& path) {
  std::string error;
  std::unique_ptr<platform::Medium> m = platform::make_image_medium(path, &error);
  EXPECT_TRUE(m) << error;
  return m;
}

platform::Medium* mount_image(platform::Machine& machine, int drive, const std::string& path) {
  std::unique_ptr<platform::Medium> m = open_image(path);
  if (!m) return nullptr;
  platform::Medium* medium = m.get();
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(m));
  machine.mount(drive, std::move(media));
  return medium;
}

}  // namespace testsupport
