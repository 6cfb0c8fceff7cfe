// Library files for the printer-add tests, made and read byte by byte
// without the library layer (see tests/support/libfile.h).
#pragma once

#include "tests/support/libfile.h"

namespace newjettest {

using testsupport::Library;
using testsupport::makelib;
using testsupport::Members;
using testsupport::readlib;

}  // namespace newjettest
