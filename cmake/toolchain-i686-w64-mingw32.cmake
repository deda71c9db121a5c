# Cross build for 32-bit Windows with Debian's MinGW-w64 compiler
# (g++-mingw-w64-i686), in its posix thread model so that the tests' standard
# threads build; the runtime libraries are linked statically (below), so
# ircam.dll imports only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(IRCAM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${IRCAM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IRCAM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${IRCAM_MINGW_PREFIX}-windres)
set(CMAKE_AR ${IRCAM_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${IRCAM_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${IRCAM_MINGW_PREFIX}-objdump CACHE FILEPATH "")

# The ABI of everything built with this file (the library, its tests and the
# GoogleTest they link alike). SSE2 is the baseline, also for double, so
# results match the 64-bit build bit for bit; 32-bit Windows aligns the
# stack to 4 bytes only, so every function that spills a vector realigns its
# frame. The compiler's runtime libraries are linked in, so the DLL and the
# test programs need no MinGW DLL beside them. These seed the cache of a new
# build tree; CMakeLists.txt puts them back into one that lacks them.
set(IRCAM_MINGW_COMPILE_FLAGS "-msse2 -mfpmath=sse -mstackrealign")
set(IRCAM_MINGW_LINK_FLAGS "-static -static-libgcc -static-libstdc++")
set(CMAKE_C_FLAGS_INIT "${IRCAM_MINGW_COMPILE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${IRCAM_MINGW_COMPILE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${IRCAM_MINGW_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${IRCAM_MINGW_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${IRCAM_MINGW_LINK_FLAGS}")

# Libraries and packages (GoogleTest built with this toolchain) come from the
# cross root and the prefixes given on the command line, never from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${IRCAM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
