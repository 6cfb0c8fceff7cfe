#include "tests/support/fault/power_cut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace platform {

namespace {

std::string parent_of(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '\\';
}

MediumPath parts_of(const std::string& path) {
  MediumPath parts;
  for (size_t from = 0; !path.empty();) {
    const size_t cut = path.find('\\', from);
    parts.push_back(path.substr(from, cut - from));
    if (cut == std::string::npos) break;
    from = cut + 1;
  }
  return parts;
}

void walk(Medium& medium, const MediumPath& dir, const std::string& prefix, MediumTree* out) {
  std::vector<DirEntry> entries;
  if (medium.list(dir, &entries) < 0) return;
  for (const DirEntry& e : entries) {
    MediumPath path = dir;
    path.push_back(e.name);
    const std::string name = prefix + e.name;
    if (e.attr & kAttrDirectory) {
      out->dirs.insert(name);
      walk(medium, path, name + "\\", out);
      continue;
    }
    std::unique_ptr<MediumFile> f;
    if (medium.open(path, Access::kRead, &f) < 0) continue;
    std::string bytes;
    char buf[4096];
    int32_t n = 0;
    while ((n = f->read(buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    (void)f->close();  // read only
    out->files[name] = std::move(bytes);
  }
}

}  // namespace

size_t hash_of(const MediumTree& tree) {
  size_t h = 0;
  auto mix = [&](const std::string& s) { h = h * 1000003u ^ std::hash<std::string>{}(s); };
  for (const std::string& d : tree.dirs) mix(d);
  for (const auto& [path, bytes] : tree.files) {
    mix(path);
    mix(bytes);
  }
  return h;
}

MediumTree tree_of(Medium& medium) {
  MediumTree tree;
  walk(medium, {}, "", &tree);
  return tree;
}

bool put_tree(Medium& medium, const MediumTree& tree) {
  for (const std::string& dir : tree.dirs) {  // in order: a parent first
    if (medium.make_dir(parts_of(dir)) < 0) return false;
  }
  for (const auto& [path, bytes] : tree.files) {
    std::unique_ptr<MediumFile> f;
    if (medium.create(parts_of(path), &f) < 0) return false;
    const auto n = static_cast<uint32_t>(bytes.size());
    const bool ok = f->write(bytes.data(), n) == static_cast<int32_t>(n);
    if (f->close() < 0 || !ok) return false;
  }
  return true;
}

ChangeLog::ChangeLog(MediumTree start) {
  start_.dirs = std::move(start.dirs);
  for (auto& [path, bytes] : start.files) {
    start_.names[path] = next_file_;
    start_.bytes[next_file_++] = std::move(bytes);
  }
  now_ = start_;
}

void ChangeLog::add(std::vector<Piece> pieces) {
  Change c;
  c.first = pieces_.size();
  for (Piece& p : pieces) {
    (void)apply(now_, p);
    pieces_.push_back(std::move(p));
  }
  c.end = pieces_.size();
  changes_.push_back(c);
}

int64_t ChangeLog::created(const std::string& path) {
  const int64_t file = next_file_++;
  add({Piece{Kind::kCreate, path, "", file, 0, ""}});
  return file;
}

int64_t ChangeLog::file_at(const std::string& path) const {
  auto at = now_.names.find(path);
  return at == now_.names.end() ? -1 : at->second;
}

void ChangeLog::written(int64_t file, int64_t pos, const std::string& bytes) {
  std::vector<Piece> pieces;
  const auto end = pos + static_cast<int64_t>(bytes.size());
  for (int64_t at = pos; at < end;) {
    const int64_t to = std::min(end, (at / kSector + 1) * kSector);
    pieces.push_back(
        Piece{Kind::kWrite, "", "", file, at,
              bytes.substr(static_cast<size_t>(at - pos), static_cast<size_t>(to - at))});
    at = to;
  }
  if (!pieces.empty()) add(std::move(pieces));
}

void ChangeLog::resized(int64_t file, int64_t length) {
  add({Piece{Kind::kResize, "", "", file, length, ""}});
}

void ChangeLog::made_dir(const std::string& path) {
  add({Piece{Kind::kMakeDir, path, "", -1, 0, ""}});
}

void ChangeLog::removed(const std::string& path) {
  add({Piece{Kind::kRemove, path, "", file_at(path), 0, ""}});
}

void ChangeLog::renamed(const std::string& from, const std::string& to) {
  add({Piece{Kind::kRename, from, to, file_at(from), 0, ""}});
}

void ChangeLog::flushed() {
  add({Piece{}});
  durable_.emplace_back(changes_.size(), now_);
}

// A piece whose ground is not there in s (its name taken or missing, its
// directory not made) changes nothing: false.
bool ChangeLog::apply(State& s, const Piece& p) {
  auto free_in_dir = [&](const std::string& path) {
    const std::string dir = parent_of(path);
    return (dir.empty() || s.dirs.count(dir) != 0) && s.names.count(path) == 0 &&
           s.dirs.count(path) == 0;
  };
  switch (p.kind) {
    case Kind::kCreate:
      if (!free_in_dir(p.path)) return false;
      s.names[p.path] = p.file;
      (void)s.bytes[p.file];  // bytes that landed before the entry stay
      return true;
    case Kind::kWrite: {
      std::string& b = s.bytes[p.file];
      const auto end = static_cast<size_t>(p.pos) + p.bytes.size();
      if (b.size() < end) b.resize(end, '\0');
      b.replace(static_cast<size_t>(p.pos), p.bytes.size(), p.bytes);
      return true;
    }
    case Kind::kResize:
      s.bytes[p.file].resize(static_cast<size_t>(p.pos), '\0');
      return true;
    case Kind::kMakeDir:
      if (!free_in_dir(p.path)) return false;
      s.dirs.insert(p.path);
      return true;
    case Kind::kRemove: {
      auto at = s.names.find(p.path);
      if (at == s.names.end() || at->second != p.file) return false;
      s.names.erase(at);
      return true;
    }
    case Kind::kRename: {
      if (!free_in_dir(p.to)) return false;
      if (p.file >= 0) {
        auto at = s.names.find(p.path);
        if (at == s.names.end() || at->second != p.file) return false;
        s.names.erase(at);
        s.names[p.to] = p.file;
        return true;
      }
      if (s.dirs.count(p.path) == 0 || below(p.to, p.path)) return false;
      // A directory moves with everything below it.
      auto moved = [&](const std::string& path) { return p.to + path.substr(p.path.size()); };
      std::set<std::string> dirs;
      for (const std::string& d : s.dirs)
        dirs.insert(d == p.path || below(d, p.path) ? moved(d) : d);
      std::map<std::string, int64_t> names;
      for (const auto& [path, file] : s.names)
        names[below(path, p.path) ? moved(path) : path] = file;
      s.dirs = std::move(dirs);
      s.names = std::move(names);
      return true;
    }
    case Kind::kFlush:
      return true;
  }
  return false;
}

MediumTree ChangeLog::tree(const State& s) {
  MediumTree t;
  t.dirs = s.dirs;
  for (const auto& [path, file] : s.names) t.files[path] = s.bytes.at(file);
  return t;
}

size_t ChangeLog::last_flush(size_t point) const {
  size_t after = 0;
  for (const auto& d : durable_) {
    if (d.first <= point) after = d.first;
  }
  return after;
}

size_t ChangeLog::pending(size_t point) const {
  const size_t from = last_flush(point);
  if (point <= from) return 0;
  return changes_[point - 1].end - changes_[from].first;
}

MediumTree ChangeLog::after_cut(size_t point, const std::vector<size_t>& keep) const {
  const size_t from = last_flush(point);
  State s = start_;
  for (const auto& d : durable_) {
    if (d.first == from) s = d.second;
  }
  const size_t base = from < changes_.size() ? changes_[from].first : pieces_.size();
  for (size_t i : keep) (void)apply(s, pieces_[base + i]);
  return tree(s);
}

MediumTree ChangeLog::now() const {
  return tree(now_);
}

std::string ChangeLog::describe(size_t point, size_t i) const {
  const size_t from = last_flush(point);
  const Piece& p = pieces_[changes_[from].first + i];
  switch (p.kind) {
    case Kind::kCreate:
      return "create " + p.path;
    case Kind::kWrite:
      return "write file " + std::to_string(p.file) + " at " + std::to_string(p.pos) + " (" +
             std::to_string(p.bytes.size()) + " bytes)";
    case Kind::kResize:
      return "resize file " + std::to_string(p.file) + " to " + std::to_string(p.pos);
    case Kind::kMakeDir:
      return "make directory " + p.path;
    case Kind::kRemove:
      return "remove " + p.path;
    case Kind::kRename:
      return "rename " + p.path + " to " + p.to;
    case Kind::kFlush:
      return "flush";
  }
  return "";
}

namespace {

// Every subset in every order: sum over j of k!/(k-j)!, or limit + 1 when
// that is more than limit.
size_t ways(size_t k, size_t limit) {
  size_t total = 1, term = 1;
  for (size_t j = 0; j < k; ++j) {
    term *= k - j;
    total += term;
    if (total > limit) return limit + 1;
  }
  return total;
}

void every_way(size_t k, std::vector<size_t>* now, std::vector<bool>* used,
               std::vector<std::vector<size_t>>* out) {
  out->push_back(*now);
  for (size_t i = 0; i < k; ++i) {
    if ((*used)[i]) continue;
    (*used)[i] = true;
    now->push_back(i);
    every_way(k, now, used, out);
    now->pop_back();
    (*used)[i] = false;
  }
}

}  // namespace

std::vector<std::vector<size_t>> cut_choices(size_t pending, uint64_t seed, size_t limit) {
  std::vector<std::vector<size_t>> out;
  // A few pieces are always taken every way (up to four: 65 ways).
  const size_t all_ways = std::max<size_t>(limit, 65);
  if (ways(pending, all_ways) <= all_ways) {
    std::vector<size_t> now;
    std::vector<bool> used(pending, false);
    every_way(pending, &now, &used, &out);
    return out;
  }
  std::vector<size_t> all(pending);
  for (size_t i = 0; i < pending; ++i) all[i] = i;
  out.push_back({});
  out.push_back(all);
  // The engine's numbers are the same everywhere; the picks are made from
  // them here, not by the library's distributions, whose results are not.
  std::mt19937_64 rng(seed);
  for (size_t n = 2; n < limit; ++n) {
    // Most lost, half, most kept, in turn: the states near either end are
    // where a missing flush shows first.
    const uint64_t eighths = n % 3 == 0 ? 1 : n % 3 == 1 ? 4 : 7;
    std::vector<size_t> kept;
    for (size_t i = 0; i < pending; ++i) {
      if (rng() % 8 < eighths) kept.push_back(i);
    }
    if ((n / 3) % 2 == 1) {
      for (size_t i = kept.size(); i > 1; --i) std::swap(kept[i - 1], kept[rng() % i]);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::vector<size_t>> in_order_choices(size_t pending, size_t limit) {
  std::vector<std::vector<size_t>> out;
  const size_t ways = std::max<size_t>(1, std::min(pending + 1, limit));
  for (size_t n = 0; n < ways; ++n) {
    // From none to all, evenly spread.
    const size_t j = ways == 1 ? 0 : n * pending / (ways - 1);
    std::vector<size_t> kept(j);
    for (size_t i = 0; i < j; ++i) kept[i] = i;
    out.push_back(std::move(kept));
  }
  return out;
}

void for_each_cut(const ChangeLog& log, uint64_t seed, size_t limit,
                  const std::function<void(const MediumTree&, const std::string&)>& check,
                  CutOrder order) {
  std::set<size_t> seen;
  for (size_t point = 0; point <= log.points(); ++point) {
    const size_t pending = log.pending(point);
    const auto ways = order == CutOrder::kAny ? cut_choices(pending, seed + point, limit)
                                              : in_order_choices(pending, limit);
    for (const std::vector<size_t>& keep : ways) {
      MediumTree tree = log.after_cut(point, keep);
      if (!seen.insert(hash_of(tree)).second) continue;
      std::string what = "power cut after change " + std::to_string(point) + " of " +
                         std::to_string(log.points()) + ", keeping " + std::to_string(keep.size()) +
                         " of " + std::to_string(pending) + ":";
      for (size_t i = 0; i < keep.size() && i < 12; ++i)
        what += " [" + log.describe(point, keep[i]) + "]";
      if (keep.size() > 12) what += " ...";
      check(tree, what);
    }
  }
}

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

ImageFileRecorder::ImageFileRecorder(const std::string& path)
    : log_(MediumTree{{{kImage, file_bytes(path)}}, {}}),
      calls_({[this](int fd, const void* buf, size_t n, off_t offset) {
                const ssize_t got = ::pwrite(fd, buf, n, offset);
                if (got > 0 && is_image(fd)) {
                  log_.written(
                      file_, offset,
                      std::string(static_cast<const char*>(buf), static_cast<size_t>(got)));
                }
                return got;
              },
              nullptr,
              [this](int fd) {
                const int rc = ::fdatasync(fd);
                if (rc == 0 && is_image(fd)) log_.flushed();
                return rc;
              },
              [this](int fd, off_t length) {
                const int rc = ::ftruncate(fd, length);
                if (rc == 0 && is_image(fd)) log_.resized(file_, length);
                return rc;
              }}) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  file_ = log_.file_at(kImage);
}

bool ImageFileRecorder::is_image(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace platform
