# SPDX-License-Identifier: MIT
# Run by cpack: the Python package's dependencies on the system's libraries,
# from dpkg-shlibdeps on its module. The project's own libraries have no
# package information yet (their package is being made beside this one):
# they are left to the explicit dependency on the runtime package.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_OSTD_PYTHON_MODULE)
  return()
endif()
set(_work "${CPACK_TOPLEVEL_DIRECTORY}/ostd_python_shlibdeps")
file(MAKE_DIRECTORY "${_work}/debian")
file(WRITE "${_work}/debian/control"
     "Source: ostd-progress\n\nPackage: ${CPACK_DEBIAN_PYTHON_PACKAGE_NAME}\nArchitecture: any\n")
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info "${CPACK_OSTD_PYTHON_MODULE}"
  WORKING_DIRECTORY "${_work}" OUTPUT_VARIABLE _found ERROR_VARIABLE _errors RESULT_VARIABLE _failed
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_failed OR NOT _found MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_OSTD_PYTHON_MODULE}: ${_found}${_errors}")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${CPACK_OSTD_PYTHON_DEPENDS}, ${CMAKE_MATCH_1}")
