# Included by the build-time generators: writes `text` to `path` only when it differs from what
# is there, so an unchanged output keeps its time stamp and nothing after it rebuilds.
function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
