# The public header states the library's version in macros of its own, so that
# it reads the same in the source tree and when installed. Configuring fails
# when they disagree with the project's version, so the two cannot drift.
file(STRINGS ${PROJECT_SOURCE_DIR}/libvesk/libvesk.h vesk_version_lines
  REGEX "^#define LIBVESK_VERSION_(MAJOR|MINOR|STRING) ")
set(vesk_header_major "")
set(vesk_header_minor "")
set(vesk_header_string "")
foreach(line IN LISTS vesk_version_lines)
  if(line MATCHES "^#define LIBVESK_VERSION_MAJOR ([0-9]+)$")
    set(vesk_header_major ${CMAKE_MATCH_1})
  elseif(line MATCHES "^#define LIBVESK_VERSION_MINOR ([0-9]+)$")
    set(vesk_header_minor ${CMAKE_MATCH_1})
  elseif(line MATCHES "^#define LIBVESK_VERSION_STRING \"([^\"]*)\"$")
    set(vesk_header_string ${CMAKE_MATCH_1})
  endif()
endforeach()
if(vesk_header_major STREQUAL "" OR vesk_header_minor STREQUAL "" OR vesk_header_string STREQUAL "")
  message(FATAL_ERROR "libvesk/libvesk.h must define LIBVESK_VERSION_MAJOR, _MINOR and _STRING")
endif()
math(EXPR vesk_project_minor "${PROJECT_VERSION_MINOR}")  # "05" is minor version 5
if(NOT vesk_header_major EQUAL PROJECT_VERSION_MAJOR
   OR NOT vesk_header_minor EQUAL vesk_project_minor
   OR NOT vesk_header_string STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "libvesk/libvesk.h says version ${vesk_header_string} "
    "(${vesk_header_major}.${vesk_header_minor}), the project is ${PROJECT_VERSION}: "
    "change both together")
endif()
