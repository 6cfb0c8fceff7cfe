// The version every program of the set reports with --version.
#pragma once

namespace platform {

inline constexpr const char kVersion[] = "1.0.0";

}  // namespace platform
