// The printer and document type catalogues. Both share one fill pointer into
// the name pool, so in the installer the document types take what the
// printers left.
#include "printers/catalogue.h"

#include "platform/dos/dos_name.h"

namespace printers {

namespace {

constexpr const char* kTooManyPrinters = "\aToo many printer description files\r\n";
constexpr const char* kNoPrinters = "\aNo printer description files present\r\n";
constexpr const char* kPrinterSearchError = "\aError encountered while finding printer files\r\n";
constexpr const char* kTooManyDocTypes = "\aToo many document types\r\n";
constexpr const char* kDocTypeSearchError = "\aError occurred while finding document types\r\n";

// Characters of a found name before its first '.'.
int stemlength(const char* name) {
  int k = 0;
  while (name[k] != '\0' && name[k] != '.') ++k;
  return k;
}

int length(const char* s) {
  int k = 0;
  while (s[k] != '\0') ++k;
  return k;
}

// A name of k characters fits when its NUL still lands on the pool's last
// byte at the latest.
bool fits(const char* pool, int pool_size, const char* fill, int k) {
  return (fill - pool) + k < pool_size;
}

}  // namespace

Catalogue::Catalogue(console::Dialogue& dialogue)
    : d_(dialogue),
      pool_size_(dialogue.form() == console::Form::kInstaller ? kInstallerPool : kUtilityPool),
      fill_(pool_) {}

int16_t Catalogue::scanprinters() {
  const bool installer = d_.form() == console::Form::kInstaller;
  if (installer && printer_count != 0) return printer_count;

  platform::Machine& m = d_.machine();
  if (m.findbegin("*.prt", 0) != 0) {
    if (installer) d_.fatalstop(kPrinterSearchError, nullptr);
    return -1;
  }

  platform::FoundEntry found;
  int status = 0;
  int16_t n = 0;
  while (n <= kMaxPrinters) {
    status = m.findnext(&found);
    if (status != 0) break;
    ++n;
    if (n == kMaxPrinters + 1) break;  // the 27th file is not stored
    const int k = stemlength(found.name);
    if (!fits(pool_, pool_size_, fill_, k)) {
      if (installer) d_.fatalstop(kTooManyPrinters, nullptr);
      d_.putmsg(kTooManyPrinters);
      d_.leave(1);
    }
    printers[n - 1] = fill_;
    for (int i = 0; i < k; ++i)
      *fill_++ = static_cast<char>(platform::dos_upper(static_cast<uint8_t>(found.name[i])));
    *fill_++ = '\0';
  }
  printers[n <= kMaxPrinters ? n : kMaxPrinters] = nullptr;
  m.findend();

  const char* failure = nullptr;
  if (status == 0) {
    failure = kTooManyPrinters;
  } else if (n == 0) {
    failure = kNoPrinters;
  } else if (status > 0) {
    failure = kPrinterSearchError;
  }
  if (failure != nullptr) {
    if (installer) d_.fatalstop(failure, nullptr);
    d_.putmsg(failure);
  }
  return status == -1 ? n : -1;
}

int16_t Catalogue::scandoctypes() {
  if (doctype_count != 0) return doctype_count;

  platform::Machine& m = d_.machine();
  if (m.findbegin("*.dtp", 0) != 0) d_.fatalstop(kDocTypeSearchError, nullptr);

  platform::FoundEntry found;
  int status = 0;
  int16_t n = 0;
  while (n <= kMaxDocTypes) {
    status = m.findnext(&found);
    if (status != 0) break;
    ++n;
    if (n == kMaxDocTypes + 1) break;  // the 21st file is not stored
    const int k = length(found.name);
    if (!fits(pool_, pool_size_, fill_, k)) d_.fatalstop(kTooManyDocTypes, nullptr);
    doctypes[n - 1] = fill_;
    for (int i = 0; i <= k; ++i) *fill_++ = found.name[i];
  }
  doctypes[n <= kMaxDocTypes ? n : kMaxDocTypes] = nullptr;
  m.findend();

  if (status == 0) d_.fatalstop(kTooManyDocTypes, nullptr);
  if (status > 0) d_.fatalstop(kDocTypeSearchError, nullptr);
  return status == -1 ? n : -1;
}

}  // namespace printers
