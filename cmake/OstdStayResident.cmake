# SPDX-License-Identifier: MIT
# Keeps shared library `target` loaded once it is loaded: a thread's slot
# keeps destroy functions of the library and of the system layer until the
# thread ends, which may be after the host has unloaded them, and a reload
# must find the slot key already made rather than take another. Nothing is
# torn down at unload. Windows has no link-time equivalent; there the system
# layer pins the DLLs at run time.
function(ostd_stay_resident target)
  if(WIN32 OR APPLE)
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
endfunction()
