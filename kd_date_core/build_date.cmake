# Writes OUT with today's date (CMake's TIMESTAMP honours SOURCE_DATE_EPOCH).
string(TIMESTAMP year "%Y" UTC)
string(TIMESTAMP month "%m" UTC)
string(TIMESTAMP day "%d" UTC)
math(EXPR month "${month} + 0")
math(EXPR day "${day} + 0")
set(text "#pragma once
// Generated at build time.
namespace kd_date_core::generated {
inline constexpr int kBuildYear = ${year};
inline constexpr unsigned kBuildMonth = ${month};
inline constexpr unsigned kBuildDay = ${day};
}  // namespace kd_date_core::generated
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
