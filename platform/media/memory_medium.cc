#include <algorithm>
#include <cstring>

#include "platform/dos/dos_name.h"
#include "platform/media/media.h"

namespace platform {

namespace {

constexpr uint16_t kStampDate = (0 << 9) | (1 << 5) | 1;  // 1 January 1980

struct Node {
  bool dir = false;
  uint8_t attr = 0;
  std::string bytes;
  uint64_t version = 0;  // moved by every change of the bytes (stamp)
  bool attached = true;  // still in the tree (an open file may outlive its entry)
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;  // creation order

  std::shared_ptr<Node> child(const std::string& name) const {
    for (const auto& c : children) {
      if (c.first == name) return c.second;
    }
    return nullptr;
  }
  void drop(const std::string& name) {
    children.erase(std::remove_if(children.begin(), children.end(),
                                  [&](const auto& c) { return c.first == name; }),
                   children.end());
  }
};

// Splits a test's "DIR\\NAME.EXT" into a canonical medium path.
bool parse_test_path(const std::string& text, MediumPath* path) {
  path->clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string name;
    if (!canonical_part(text.substr(start, end - start), &name)) return false;
    path->push_back(name);
    if (end == text.size()) break;
    start = end + 1;
  }
  return !path->empty();
}

}  // namespace

struct MemoryMedium::Impl {
  std::string label;
  int64_t capacity_bytes = -1;
  int64_t used_bytes = 0;
  std::shared_ptr<Node> root = std::make_shared<Node>();

  Impl() { root->dir = true; }

  // The directory holding path's last part; null with the error when a
  // directory on the way is missing.
  std::shared_ptr<Node> parent_of(const MediumPath& path, int32_t* error) const {
    std::shared_ptr<Node> node = root;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      node = node->child(path[i]);
      if (!node || !node->dir) {
        *error = -kErrPathNotFound;
        return nullptr;
      }
    }
    return node;
  }
  std::shared_ptr<Node> find(const MediumPath& path) const {
    if (path.empty()) return root;
    int32_t error = 0;
    std::shared_ptr<Node> parent = parent_of(path, &error);
    return parent ? parent->child(path.back()) : nullptr;
  }
  int64_t free_bytes() const {
    if (capacity_bytes < 0) return -1;
    return std::max<int64_t>(0, capacity_bytes - used_bytes);
  }
};

namespace {

class MemoryFile : public MediumFile {
 public:
  MemoryFile(std::shared_ptr<MemoryMedium::Impl> medium, std::shared_ptr<Node> node, Access access)
      : medium_(std::move(medium)), node_(std::move(node)), access_(access) {}

  int32_t read(void* buf, uint32_t n) override {
    if (closed_) return -kErrInvalidHandle;
    if (access_ == Access::kWrite) return -kErrAccessDenied;
    const std::string& bytes = node_->bytes;
    if (pos_ >= static_cast<int64_t>(bytes.size())) return 0;
    size_t count = std::min<size_t>(n, bytes.size() - static_cast<size_t>(pos_));
    std::memcpy(buf, bytes.data() + pos_, count);
    pos_ += static_cast<int64_t>(count);
    return static_cast<int32_t>(count);
  }

  int32_t write(const void* buf, uint32_t n) override {
    if (closed_) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    std::string& bytes = node_->bytes;
    int64_t size = static_cast<int64_t>(bytes.size());
    int64_t end = pos_ + n;
    int64_t free = node_->attached ? medium_->free_bytes() : -1;
    // Only growth takes room; overwriting what is there always fits.
    if (free >= 0 && end > size) end = std::max(std::min(end, size + free), std::min(pos_, size));
    if (end <= pos_) return 0;
    int64_t taken = end - pos_;
    if (end > size) {
      bytes.resize(static_cast<size_t>(end), '\0');
      if (node_->attached) medium_->used_bytes += end - size;
    }
    std::memcpy(bytes.data() + pos_, buf, static_cast<size_t>(taken));
    node_->attr |= kAttrArchive;
    ++node_->version;
    pos_ = end;
    return static_cast<int32_t>(taken);
  }

  int64_t seek(int64_t offset, int whence) override {
    if (closed_) return -kErrInvalidHandle;
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : static_cast<int64_t>(node_->bytes.size());
    if (whence < 0 || whence > 2) return -kErrInvalidFunction;
    if (base + offset < 0) return -kErrInvalidFunction;
    pos_ = base + offset;
    return pos_;
  }

  int64_t resize(int64_t length) override {
    if (closed_) return -kErrInvalidHandle;
    if (access_ == Access::kRead) return -kErrAccessDenied;
    std::string& bytes = node_->bytes;
    const int64_t size = static_cast<int64_t>(bytes.size());
    const int64_t free = node_->attached ? medium_->free_bytes() : -1;
    if (free >= 0 && length - size > free) return size;
    bytes.resize(static_cast<size_t>(length), '\0');
    if (node_->attached) medium_->used_bytes += length - size;
    node_->attr |= kAttrArchive;
    ++node_->version;
    return length;
  }

  int32_t close() override {
    if (closed_) return -kErrInvalidHandle;
    closed_ = true;
    return 0;
  }

 private:
  std::shared_ptr<MemoryMedium::Impl> medium_;
  std::shared_ptr<Node> node_;
  Access access_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

MemoryMedium::MemoryMedium(std::string label, int64_t capacity_bytes)
    : impl_(std::make_shared<Impl>()) {
  impl_->label = std::move(label);
  impl_->capacity_bytes = capacity_bytes;
}

MemoryMedium::~MemoryMedium() = default;

bool MemoryMedium::put_file(const std::string& path, const std::string& bytes) {
  MediumPath p;
  if (!parse_test_path(path, &p)) return false;
  std::shared_ptr<Node> dir = impl_->root;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    std::shared_ptr<Node> next = dir->child(p[i]);
    if (!next) {
      next = std::make_shared<Node>();
      next->dir = true;
      dir->children.emplace_back(p[i], next);
    }
    if (!next->dir) return false;
    dir = next;
  }
  std::shared_ptr<Node> file = dir->child(p.back());
  if (file && file->dir) return false;
  if (!file) {
    file = std::make_shared<Node>();
    file->attr = kAttrArchive;
    dir->children.emplace_back(p.back(), file);
  }
  impl_->used_bytes +=
      static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(file->bytes.size());
  file->bytes = bytes;
  ++file->version;
  return true;
}

bool MemoryMedium::get_file(const std::string& path, std::string* bytes) const {
  MediumPath p;
  if (!parse_test_path(path, &p)) return false;
  std::shared_ptr<Node> node = impl_->find(p);
  if (!node || node->dir) return false;
  *bytes = node->bytes;
  return true;
}

bool MemoryMedium::exists(const std::string& path) const {
  MediumPath p;
  if (!parse_test_path(path, &p)) return false;
  return impl_->find(p) != nullptr;
}

bool MemoryMedium::set_attr(const std::string& path, uint8_t attr) {
  MediumPath p;
  if (!parse_test_path(path, &p)) return false;
  std::shared_ptr<Node> node = impl_->find(p);
  if (!node) return false;
  node->attr = static_cast<uint8_t>(attr & ~kAttrDirectory);
  return true;
}

void MemoryMedium::set_label(std::string label) {
  impl_->label = std::move(label);
}

int32_t MemoryMedium::open(const MediumPath& path, Access access,
                           std::unique_ptr<MediumFile>* file) {
  int32_t error = 0;
  std::shared_ptr<Node> parent = impl_->parent_of(path, &error);
  if (!parent) return error;
  if (path.empty()) return -kErrAccessDenied;
  std::shared_ptr<Node> node = parent->child(path.back());
  if (!node) return -kErrFileNotFound;
  if (node->dir) return -kErrAccessDenied;
  if (access != Access::kRead && (node->attr & kAttrReadOnly)) return -kErrAccessDenied;
  *file = std::make_unique<MemoryFile>(impl_, node, access);
  return 0;
}

int32_t MemoryMedium::create(const MediumPath& path, std::unique_ptr<MediumFile>* file) {
  int32_t error = 0;
  std::shared_ptr<Node> parent = impl_->parent_of(path, &error);
  if (!parent) return error;
  if (path.empty()) return -kErrAccessDenied;
  std::shared_ptr<Node> node = parent->child(path.back());
  if (node && (node->dir || (node->attr & kAttrReadOnly))) return -kErrAccessDenied;
  if (node) {
    impl_->used_bytes -= static_cast<int64_t>(node->bytes.size());
    node->bytes.clear();
    ++node->version;
    node->attr = static_cast<uint8_t>(kAttrArchive | (node->attr & (kAttrHidden | kAttrSystem)));
  } else {
    node = std::make_shared<Node>();
    node->attr = kAttrArchive;
    parent->children.emplace_back(path.back(), node);
  }
  *file = std::make_unique<MemoryFile>(impl_, node, Access::kReadWrite);
  return 0;
}

int32_t MemoryMedium::attributes(const MediumPath& path, uint8_t* attr) {
  int32_t error = 0;
  if (path.empty()) {
    *attr = kAttrDirectory;
    return 0;
  }
  std::shared_ptr<Node> parent = impl_->parent_of(path, &error);
  if (!parent) return error;
  std::shared_ptr<Node> node = parent->child(path.back());
  if (!node) return -kErrFileNotFound;
  *attr = node->dir ? static_cast<uint8_t>(kAttrDirectory | node->attr) : node->attr;
  return 0;
}

int32_t MemoryMedium::make_dir(const MediumPath& path) {
  int32_t error = 0;
  if (path.empty()) return -kErrAccessDenied;
  std::shared_ptr<Node> parent = impl_->parent_of(path, &error);
  if (!parent) return error;
  if (parent->child(path.back())) return -kErrAccessDenied;
  auto node = std::make_shared<Node>();
  node->dir = true;
  parent->children.emplace_back(path.back(), node);
  return 0;
}

int32_t MemoryMedium::remove(const MediumPath& path) {
  int32_t error = 0;
  if (path.empty()) return -kErrAccessDenied;
  std::shared_ptr<Node> parent = impl_->parent_of(path, &error);
  if (!parent) return error;
  std::shared_ptr<Node> node = parent->child(path.back());
  if (!node) return -kErrFileNotFound;
  if (node->dir || (node->attr & kAttrReadOnly)) return -kErrAccessDenied;
  impl_->used_bytes -= static_cast<int64_t>(node->bytes.size());
  node->attached = false;
  parent->drop(path.back());
  return 0;
}

int32_t MemoryMedium::rename(const MediumPath& from, const MediumPath& to) {
  int32_t error = 0;
  if (from.empty() || to.empty()) return -kErrAccessDenied;
  std::shared_ptr<Node> from_parent = impl_->parent_of(from, &error);
  if (!from_parent) return error;
  std::shared_ptr<Node> node = from_parent->child(from.back());
  if (!node) return -kErrFileNotFound;
  std::shared_ptr<Node> to_parent = impl_->parent_of(to, &error);
  if (!to_parent) return error;
  if (to_parent->child(to.back())) return -kErrAccessDenied;
  // A directory cannot move into itself.
  if (node->dir && to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin()))
    return -kErrAccessDenied;
  from_parent->drop(from.back());
  to_parent->children.emplace_back(to.back(), node);
  return 0;
}

int32_t MemoryMedium::list(const MediumPath& dir, std::vector<DirEntry>* entries) {
  std::shared_ptr<Node> node = impl_->find(dir);
  if (!node || !node->dir) return -kErrPathNotFound;
  entries->clear();
  for (const auto& [name, child] : node->children) {
    DirEntry e;
    e.name = name;
    e.attr = child->dir ? static_cast<uint8_t>(kAttrDirectory | child->attr) : child->attr;
    e.size_bytes = child->dir ? 0 : static_cast<uint32_t>(child->bytes.size());
    e.date = kStampDate;
    entries->push_back(e);
  }
  return 0;
}

// Which node, and how many changes it has seen: a test's change between two
// stamps shows even where the size stays.
int32_t MemoryMedium::stamp(const MediumPath& path, std::string* out) {
  std::shared_ptr<Node> node = path.empty() ? nullptr : impl_->find(path);
  if (!node) {
    int32_t error = -kErrFileNotFound;
    (void)impl_->parent_of(path, &error);
    return error;
  }
  *out = std::to_string(reinterpret_cast<uintptr_t>(node.get())) + ":" +
         std::to_string(node->bytes.size()) + ":" + std::to_string(node->version);
  return 0;
}

std::string MemoryMedium::label() const {
  return impl_->label;
}

int64_t MemoryMedium::free_bytes() const {
  return impl_->free_bytes();
}

std::string MemoryMedium::describe() const {
  return impl_->label.empty() ? "memory medium" : "memory medium " + impl_->label;
}

}  // namespace platform
