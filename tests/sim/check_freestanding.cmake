# Builds a file of the client model as a kernel module would take it (freestanding C11, no C
# library) and fails when its object needs anything but memchr, memcpy, memset and the model's own
# cm_* calls. 32-bit ARM compilers call their own division helpers (__aeabi_*); the kernel
# build divides with div_u64_rem instead.
#   cmake -DCC=... -DNM=... -DSOURCE=client_model.c -DOBJECT=out.o -P check_freestanding.cmake
execute_process(
  COMMAND ${CC} -std=c11 -ffreestanding -nostdlib -O2 -Wall -Wextra -Wpedantic -Werror -c ${SOURCE} -o ${OBJECT}
  RESULT_VARIABLE built ERROR_VARIABLE messages)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the client model does not build freestanding:\n${messages}")
endif()
execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE undefined RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${NM} could not list ${OBJECT}")
endif()
string(REGEX MATCHALL "[^ \t\n]+\n" symbols "${undefined}")
set(others "")
foreach(line IN LISTS symbols)
  string(STRIP "${line}" symbol)
  if(NOT symbol MATCHES "^(U|memchr|memcpy|memset|cm_[a-z_]+|__aeabi_u?i?l?divmod)$")
    list(APPEND others ${symbol})
  endif()
endforeach()
if(others)
  message(FATAL_ERROR "the client model needs more than memchr, memcpy and memset: ${others}")
endif()
message(STATUS "undefined in the client model: ${undefined}")
