# SPDX-License-Identifier: MIT
# The Python package as Debian ships one: python3-ostd-progress, the package
# in /usr/lib/python3/dist-packages, its module built for the one CPython it
# was built with (its ABI tag says which), over the runtime package of its
# own version. Included by OstdDebianPackages before CPack.
set(OSTD_DEBIAN_PYTHON_PACKAGE "python3-ostd-progress")
set(_ostd_python_dest "lib/python3/dist-packages/ostd_progress")
install(TARGETS ostd_progress_native LIBRARY DESTINATION "${_ostd_python_dest}" COMPONENT python)
install(FILES "${PROJECT_SOURCE_DIR}/python/ostd_progress/__init__.py" DESTINATION "${_ostd_python_dest}"
        COMPONENT python)
install(FILES "${PROJECT_BINARY_DIR}/debian/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${OSTD_DEBIAN_PYTHON_PACKAGE}" COMPONENT python)

list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "${OSTD_DEBIAN_PYTHON_PACKAGE}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Per-thread progress tracking with nested scoped blocks, a two-pass estimate
and work scheme, rate-limited callbacks and cancellation, behind a flat C
interface.
.
This package holds the Python package ostd_progress: a tqdm bar or any
callable over C++ work called from Python, and Ctrl-C that stops it.")
# The libraries the module links, but its own, as dpkg-shlibdeps finds them
# when cpack runs (OstdDebianPythonDepends.cmake); then the runtime package
# and the one Python the module was built for.
set(CPACK_OSTD_PYTHON_MODULE "${OSTD_PYTHON_DIR}/ostd_progress/_native.${Python_SOABI}${CMAKE_SHARED_MODULE_SUFFIX}")
math(EXPR _ostd_python_next "${Python_VERSION_MINOR} + 1")
set(CPACK_OSTD_PYTHON_DEPENDS "${OSTD_DEBIAN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${_ostd_python_next})")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/OstdDebianPythonDepends.cmake")
