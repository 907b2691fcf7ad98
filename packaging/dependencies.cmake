# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends, derived
# from the binaries it ships. dpkg-shlibdeps is asked where it is installed.
# Elsewhere the libraries the binaries name are mapped to their Debian
# packages, and libc6 gets the newest GLIBC_ symbol version they import,
# which is the oldest glibc that can run them; the others get no version
# rather than a guessed one.
#
# We do not let CPack run dpkg-shlibdeps itself: it then also writes
# postinst and postrm scripts that run ldconfig, which our library, in a
# private directory, has no use for.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

file(STRINGS "${CPACK_TULVE_BINARY_LIST}" tulve_binaries)
find_program(tulve_dpkg_shlibdeps dpkg-shlibdeps)
if(CPACK_TULVE_NO_DPKG_SHLIBDEPS)
  set(tulve_dpkg_shlibdeps tulve_dpkg_shlibdeps-NOTFOUND)
endif()

if(tulve_dpkg_shlibdeps)
  # dpkg-shlibdeps wants to run in a source tree with a debian/control. It
  # is made in the build tree: CPACK_TOPLEVEL_DIRECTORY is still unset when
  # this file is read, which would put it at /shlibdeps.
  get_filename_component(tulve_work "${CPACK_TULVE_BINARY_LIST}" DIRECTORY)
  set(tulve_source "${tulve_work}/shlibdeps")
  file(REMOVE_RECURSE "${tulve_source}")
  file(WRITE "${tulve_source}/debian/control" "Source: pthreads-tulve\n\nPackage: pthreads-tulve\nArchitecture: any\n")
  execute_process(COMMAND "${tulve_dpkg_shlibdeps}" -O ${tulve_binaries}
                  WORKING_DIRECTORY "${tulve_source}"
                  RESULT_VARIABLE tulve_status OUTPUT_VARIABLE tulve_output ERROR_VARIABLE tulve_errors)
  file(REMOVE_RECURSE "${tulve_source}")
  if(NOT tulve_status EQUAL 0 OR NOT tulve_output MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${tulve_errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  return()
endif()

find_program(tulve_readelf NAMES readelf)
if(NOT tulve_readelf)
  message(FATAL_ERROR "neither dpkg-shlibdeps nor readelf is installed: cannot tell what the package depends on")
endif()
set(tulve_packages "")
set(tulve_glibc "")
foreach(binary IN LISTS tulve_binaries)
  execute_process(COMMAND "${tulve_readelf}" --wide --dynamic --version-info "${binary}"
                  RESULT_VARIABLE tulve_status OUTPUT_VARIABLE tulve_output ERROR_VARIABLE tulve_errors)
  if(NOT tulve_status EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${binary}: ${tulve_errors}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" tulve_needed "${tulve_output}")
  foreach(entry IN LISTS tulve_needed)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" soname "${entry}")
    if(soname MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1|ld-linux-x86-64\\.so\\.2)$")
      list(APPEND tulve_packages libc6)
    elseif(soname STREQUAL "libstdc++.so.6")
      list(APPEND tulve_packages libstdc++6)
    elseif(soname STREQUAL "libgcc_s.so.1")
      list(APPEND tulve_packages libgcc-s1)
    else()
      message(FATAL_ERROR "${binary} needs ${soname}, whose Debian package is not known here; install dpkg-dev")
    endif()
  endforeach()
  # Version needs: "Name: GLIBC_2.34  Flags: ...".
  string(REGEX MATCHALL "Name: GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" tulve_versions "${tulve_output}")
  foreach(entry IN LISTS tulve_versions)
    string(REGEX REPLACE "Name: GLIBC_" "" version "${entry}")
    if(NOT tulve_glibc OR version VERSION_GREATER tulve_glibc)
      set(tulve_glibc "${version}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES tulve_packages)
set(tulve_depends "")
foreach(package IN LISTS tulve_packages)
  if(package STREQUAL "libc6" AND tulve_glibc)
    set(package "libc6 (>= ${tulve_glibc})")
  endif()
  list(APPEND tulve_depends "${package}")
endforeach()
list(JOIN tulve_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
