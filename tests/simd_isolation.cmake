# Fails when an object of a kernel source above the x86-64 baseline (common/simd/*_sse3.cpp,
# *_ssse3.cpp, *_sse4.cpp) defines code the linker may merge with another object's copy (a weak
# or indirect function: an inline function or template with external linkage). Such a copy, built
# with the higher level's instructions, could be the one portable code ends up calling. Weak data
# (such as the exception-handling personality reference) is the same in every object.
#   cmake -DNM=nm -DLIBRARY=libvesk.a -P simd_isolation.cmake
execute_process(COMMAND ${NM} -A --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found 0)
set(merged "")
foreach(line ${lines})
  if(line MATCHES "_(sse3|ssse3|sse4)\\.cpp\\.o:")
    math(EXPR found "${found} + 1")
    if(line MATCHES " [Wi] ")
      string(APPEND merged "\n  ${line}")
    endif()
  endif()
endforeach()
if(found EQUAL 0)
  message(FATAL_ERROR "no kernel object above the baseline in ${LIBRARY}")
endif()
if(merged)
  message(FATAL_ERROR "kernel objects above the baseline define mergeable code:${merged}")
endif()
message(STATUS "${found} symbols of kernel objects above the baseline, none mergeable")
