# tinyxml2 as tinyxml2::tinyxml2: through its own CMake package where it
# ships one (Debian 12 on), else by its header and library (Debian 11's 8.0
# ships neither a CMake package nor a usable target).
find_package(tinyxml2 CONFIG QUIET)
if(tinyxml2_FOUND)
  return()
endif()

find_path(TINYXML2_INCLUDE_DIR tinyxml2.h)
find_library(TINYXML2_LIBRARY tinyxml2)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(tinyxml2 REQUIRED_VARS TINYXML2_LIBRARY TINYXML2_INCLUDE_DIR)
if(tinyxml2_FOUND AND NOT TARGET tinyxml2::tinyxml2)
  add_library(tinyxml2::tinyxml2 UNKNOWN IMPORTED)
  set_target_properties(tinyxml2::tinyxml2 PROPERTIES IMPORTED_LOCATION "${TINYXML2_LIBRARY}"
                                                      INTERFACE_INCLUDE_DIRECTORIES "${TINYXML2_INCLUDE_DIR}")
endif()
