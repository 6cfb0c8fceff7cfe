// The printer and document type catalogues: names of the *.PRT and *.DTP
// files of the current directory in a fixed name pool, in directory order.
#pragma once

#include <cstdint>

#include "console/dialogue.h"
#include "platform/machine.h"

namespace printers {

constexpr int kMaxPrinters = 26;
constexpr int kMaxDocTypes = 20;
constexpr int kInstallerPool = 428;  // printer and document type names
constexpr int kUtilityPool = 208;    // printer names only

class Catalogue {
 public:
  // The pool size and the failure reports follow the dialogue's form.
  explicit Catalogue(console::Dialogue& dialogue);

  // installer: 1 to 26 (every failure is a fatal stop); utility: 1 to 26,
  // 0 when none were found, -1 on any other failure.
  int16_t scanprinters();
  // 0 to 20 (every failure is a fatal stop). Installer only.
  int16_t scandoctypes();

  const char* printers[kMaxPrinters + 1] = {};  // the printer name table
  int16_t printer_count = 0;                    // stored by the caller of scanprinters
  const char* doctypes[kMaxDocTypes + 1] = {};  // the document type table
  int16_t doctype_count = 0;                    // stored by the caller of scandoctypes

 private:
  console::Dialogue& d_;
  char pool_[kInstallerPool] = {};
  int pool_size_;
  char* fill_;
};

}  // namespace printers
