# SPDX-License-Identifier: MIT
# Read by cpack for each generator of a build not configured for /usr: the
# Debian packages need the multiarch library folder and plain paths, which
# only such a build has.
if(CPACK_GENERATOR STREQUAL "DEB")
  message(FATAL_ERROR "the Debian packages come from a build configured for /usr: "
                      "cmake --workflow --preset deb (see the README's installing section)")
endif()
