# SPDX-License-Identifier: MIT
# The Debian packages, split as Debian splits a library: the runtime package
# (the two shared libraries, stripped, in the multiarch folder) and the -dev
# package (headers, the .so links, the CMake package, the pkg-config files),
# which depends on the runtime package of its own version. The runtime
# package's shlibs file gives programs built against it a dependency on this
# version or later, within the same SONAME.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${OSTD_DEBIAN_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# Both packages share the project's summary line; the descriptions say
# which part each holds.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Per-thread progress tracking with nested scoped blocks, a two-pass estimate
and work scheme, rate-limited callbacks and cancellation, behind a flat C
interface.
.
This package holds the shared library and its system layer.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg runs ldconfig once after the packages of a run, on this trigger, as
# for any library package. Maintainer scripts of our own stand in for the
# ones CPack would write, which call ldconfig themselves. Control files take
# their names from the files.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "")
foreach(_control triggers postinst postrm)
  file(COPY "${CMAKE_CURRENT_LIST_DIR}/debian/runtime.${_control}" DESTINATION "${PROJECT_BINARY_DIR}/debian/runtime")
  file(RENAME "${PROJECT_BINARY_DIR}/debian/runtime/runtime.${_control}" "${PROJECT_BINARY_DIR}/debian/runtime/${_control}")
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/runtime/${_control}")
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${OSTD_DEBIAN_DEV_PACKAGE}")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Per-thread progress tracking with nested scoped blocks, a two-pass estimate
and work scheme, rate-limited callbacks and cancellation, behind a flat C
interface, with header-only C++17 layers: scopes, a terminal bar, labels,
a roll-up of work over threads, adapters for GDAL, libcurl and SQLite.
.
This package holds the headers, the CMake package and the pkg-config files.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${OSTD_DEBIAN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")

find_program(OSTD_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(OSTD_DPKG_SHLIBDEPS)
if(OSTD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
# The Python package, where its module is built and dpkg-shlibdeps is there
# to give its dependencies, in the distribution's layout.
if(OSTD_PYTHON_FOUND AND OSTD_DEBIAN_LAYOUT AND OSTD_DPKG_SHLIBDEPS)
  include(OstdDebianPython)
endif()
include(CPack)
