# SPDX-License-Identifier: MIT
# The Debian packages as a distribution gets them: a build of the library
# alone configured for /usr, packaged by cpack into OUT_DIR, then checked:
# the control fields (names, versions, the -dev package's dependency on its
# own runtime, the shlibs file), every file of each package, stripped
# libraries without rpath, pkg-config files with plain paths and the
# system layer private, the copyright file holding the licence, the
# changelog's version.
#   cmake -DSOURCE_DIR= -DOUT_DIR= -DCPACK= -DGENERATOR= -DMAKE_PROGRAM= -DCC= -DCXX= -DCONFIG=
#         -DDPKG_DEB= -DVERSION= -DMAJOR= -DMULTIARCH= -P deb_packages.cmake
file(REMOVE_RECURSE "${OUT_DIR}")
set(_build "${OUT_DIR}/build")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${_build}" -G "${GENERATOR}"
    "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_BUILD_TYPE=${CONFIG}" -DCMAKE_INSTALL_PREFIX=/usr -DOSTD_BUILD_TESTS=OFF -DOSTD_BUILD_EXAMPLES=OFF
    # The library alone needs none of what the tests and the demo need.
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
    # The library's two packages; the Python package is checked in tests/python.
    -DOSTD_BUILD_PYTHON=OFF
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build "${_build}" --parallel 4 OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK}" -G DEB --config "${_build}/CPackConfig.cmake" -B "${OUT_DIR}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(_runtime "libostd-progress${MAJOR}")
set(_dev "libostd-progress-dev")
function(deb_field var deb field)
  execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" ${field} OUTPUT_VARIABLE _value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${var} "${_value}" PARENT_SCOPE)
endfunction()
set(_problems "")
function(expect what actual expected)
  if(NOT actual STREQUAL expected)
    set(_problems "${_problems}\n  ${what}: '${actual}', expected '${expected}'" PARENT_SCOPE)
  endif()
endfunction()
function(expect_match what actual pattern)
  if(NOT actual MATCHES "${pattern}")
    set(_problems "${_problems}\n  ${what}: '${actual}', expected to match '${pattern}'" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB _debs RELATIVE "${OUT_DIR}" "${OUT_DIR}/*.deb")
list(SORT _debs)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE)
expect("packages" "${_debs}" "${_dev}_${VERSION}_${_arch}.deb;${_runtime}_${VERSION}_${_arch}.deb")
set(_runtime_deb "${OUT_DIR}/${_runtime}_${VERSION}_${_arch}.deb")
set(_dev_deb "${OUT_DIR}/${_dev}_${VERSION}_${_arch}.deb")
if(_problems)
  message(FATAL_ERROR "the packages:${_problems}")
endif()

# Control fields.
foreach(_check "${_runtime_deb}|Package|${_runtime}" "${_runtime_deb}|Section|libs"
               "${_dev_deb}|Package|${_dev}" "${_dev_deb}|Section|libdevel"
               "${_dev_deb}|Depends|${_runtime} (= ${VERSION})")
  string(REPLACE "|" ";" _check "${_check}")
  list(GET _check 0 _deb)
  list(GET _check 1 _field)
  list(GET _check 2 _expected)
  deb_field(_value "${_deb}" ${_field})
  get_filename_component(_name "${_deb}" NAME)
  expect("${_name} ${_field}" "${_value}" "${_expected}")
  deb_field(_value "${_deb}" Version)
  expect("${_name} Version" "${_value}" "${VERSION}")
endforeach()
deb_field(_depends "${_runtime_deb}" Depends)
expect_match("${_runtime} Depends (from dpkg-shlibdeps)" "${_depends}" "^libc6 \\(>= [0-9.]+\\)$")

# The shlibs file: programs built against either library depend on this
# version of the runtime package or a later one.
set(_control "${OUT_DIR}/control")
execute_process(COMMAND "${DPKG_DEB}" -e "${_runtime_deb}" "${_control}" COMMAND_ERROR_IS_FATAL ANY)
file(READ "${_control}/shlibs" _shlibs)
expect("shlibs" "${_shlibs}"
  "liborbsys ${MAJOR} ${_runtime} (>= ${VERSION})\nlibostd_progress ${MAJOR} ${_runtime} (>= ${VERSION})\n")
file(STRINGS "${_control}/triggers" _triggers REGEX "^[^#]")
expect("triggers" "${_triggers}" "activate-noawait ldconfig")

# Every file and link of each package.
function(deb_files var deb)
  execute_process(COMMAND "${DPKG_DEB}" -c "${deb}" OUTPUT_VARIABLE _listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_found "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[-l][^ ]+ +[^ ]+ +[0-9]+ [^ ]+ [^ ]+ \\./(.*)$")
      list(APPEND _found "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(SORT _found)
  set(${var} "${_found}" PARENT_SCOPE)
endfunction()
set(_lib "usr/lib/${MULTIARCH}")
set(_expected_runtime
  "${_lib}/liborbsys.so.${MAJOR} -> liborbsys.so.${VERSION}" "${_lib}/liborbsys.so.${VERSION}"
  "${_lib}/libostd_progress.so.${MAJOR} -> libostd_progress.so.${VERSION}" "${_lib}/libostd_progress.so.${VERSION}"
  "usr/share/doc/${_runtime}/changelog.gz" "usr/share/doc/${_runtime}/copyright"
  "usr/share/lintian/overrides/${_runtime}")
file(GLOB_RECURSE _headers RELATIVE "${SOURCE_DIR}/include" "${SOURCE_DIR}/include/*.h*")
set(_expected_dev "")
foreach(_header IN LISTS _headers)
  list(APPEND _expected_dev "usr/include/${_header}")
endforeach()
string(TOLOWER "${CONFIG}" _config)
foreach(_file ostd_progressConfig ostd_progressConfigVersion ostd_progressTargets ostd_progressTargets-${_config})
  list(APPEND _expected_dev "${_lib}/cmake/ostd_progress/${_file}.cmake")
endforeach()
list(APPEND _expected_dev
  "${_lib}/liborbsys.so -> liborbsys.so.${MAJOR}" "${_lib}/libostd_progress.so -> libostd_progress.so.${MAJOR}"
  "${_lib}/pkgconfig/orbsys.pc" "${_lib}/pkgconfig/ostd_progress.pc"
  "usr/share/doc/${_dev}/changelog.gz" "usr/share/doc/${_dev}/copyright")
foreach(_which runtime dev)
  list(SORT _expected_${_which})
  deb_files(_found "${_${_which}_deb}")
  if(NOT _found STREQUAL _expected_${_which})
    string(REPLACE ";" "\n    " _f "${_found}")
    string(REPLACE ";" "\n    " _e "${_expected_${_which}}")
    string(APPEND _problems "\n  ${_which} package files:\n    ${_f}\n  expected:\n    ${_e}")
  endif()
endforeach()

# The contents, unpacked.
set(_root "${OUT_DIR}/root")
foreach(_deb "${_runtime_deb}" "${_dev_deb}")
  execute_process(COMMAND "${DPKG_DEB}" -x "${_deb}" "${_root}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
find_program(READELF NAMES readelf REQUIRED)
foreach(_library orbsys ostd_progress)
  set(_file "${_root}/${_lib}/lib${_library}.so.${VERSION}")
  execute_process(COMMAND "${READELF}" -S -d "${_file}" OUTPUT_VARIABLE _elf COMMAND_ERROR_IS_FATAL ANY)
  if(_elf MATCHES "\\.symtab|\\.debug_info")
    string(APPEND _problems "\n  lib${_library}: not stripped")
  endif()
  if(_elf MATCHES "\\((RPATH|RUNPATH)\\)")
    string(APPEND _problems "\n  lib${_library}: has an rpath")
  endif()
  expect_match("lib${_library} SONAME" "${_elf}" "Library soname: \\[lib${_library}\\.so\\.${MAJOR}\\]")
endforeach()
foreach(_pc ostd_progress orbsys)
  file(STRINGS "${_root}/${_lib}/pkgconfig/${_pc}.pc" _lines REGEX "^(prefix|libdir|includedir|Libs|Libs\\.private)[=:]")
  list(JOIN _lines "|" _lines)
  if(_pc STREQUAL "ostd_progress")
    set(_wanted "prefix=/usr|libdir=\${prefix}/lib/${MULTIARCH}|includedir=\${prefix}/include|Libs: -L\${libdir} -lostd_progress|Libs.private: -lorbsys")
  else()
    set(_wanted "prefix=/usr|libdir=\${prefix}/lib/${MULTIARCH}|includedir=\${prefix}/include|Libs: -L\${libdir} -lorbsys")
  endif()
  expect("${_pc}.pc" "${_lines}" "${_wanted}")
endforeach()

# The copyright file holds the licence's text, paragraph for paragraph.
file(READ "${SOURCE_DIR}/LICENSE" _license)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" _license "${_license}")
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n$" "" _license "${_license}")
string(REGEX REPLACE "\n" "\n " _license " ${_license}")
foreach(_package ${_runtime} ${_dev})
  file(READ "${_root}/usr/share/doc/${_package}/copyright" _copyright)
  string(FIND "${_copyright}" "License: Expat\n${_license}" _at)
  if(_at LESS 0 OR NOT _copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    string(APPEND _problems "\n  ${_package}: the copyright file lacks the licence:\n${_copyright}")
  endif()
  # The changelog's latest entry is this version's.
  find_program(GZIP gzip REQUIRED)
  execute_process(COMMAND "${GZIP}" -dc "${_root}/usr/share/doc/${_package}/changelog.gz" OUTPUT_VARIABLE _changelog
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^[^\n]*" _first "${_changelog}")
  expect_match("${_package} changelog" "${_first}" "^libostd-progress \\(${VERSION}\\) ")
endforeach()

if(_problems)
  message(FATAL_ERROR "the Debian packages:${_problems}")
endif()
message(STATUS "${_runtime_deb} and ${_dev_deb}: as expected")
