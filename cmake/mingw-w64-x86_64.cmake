# Cross build for Windows on x86-64 with Debian's mingw-w64 compiler (posix threads model).
#
#   cmake --preset windows    (CMakePresets.json; build/windows)
#
# The result is a static console program (no DLLs beyond Windows' own). Programs and tests
# built this way run on Linux through Wine, which CTest uses as the emulator.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VT_MINGW_TRIPLET}-windres)

# Look for headers, libraries and packages in the cross environment only, never in Linux's.
set(CMAKE_FIND_ROOT_PATH /usr/${VT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level: Asio needs it for its socket calls. Everything links statically so the
# .exe carries libstdc++, libgcc and winpthreads with it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs what we build: CTest, GoogleTest's test discovery and the end-to-end tests
# (VT_LAUNCHER) go through it, all in one prefix inside the build folder, so running the tests
# never creates or changes a prefix in the home folder. scripts/windows.sh starts a server on
# this prefix first; without one each run is slower but works the same.
get_property(vt_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
find_program(VT_WINE wine)
if(VT_WINE AND NOT vt_in_try_compile)
  set(VT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix for the tests")
  set(vt_wine_run /usr/bin/env WINEPREFIX=${VT_WINE_PREFIX} WINEDEBUG=-all ${VT_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${vt_wine_run})
  # The same as one string that tests/e2e/harness.py splits as a shell would: the paths quoted,
  # as the build folder's may have spaces in it.
  set(VT_LAUNCHER "/usr/bin/env 'WINEPREFIX=${VT_WINE_PREFIX}' WINEDEBUG=-all '${VT_WINE}'"
      CACHE STRING "Command prefix that runs the service binary")
endif()

# Boost.Asio and Beast are header-only and the same on every target, so Debian's Linux headers
# serve. The cross compiler sees them through a folder that holds nothing but a `boost` link:
# putting /usr/include itself on its path would mix Linux's C library headers into the build.
if(NOT vt_in_try_compile)
  set(VT_CROSS_BOOST_ROOT ${CMAKE_BINARY_DIR}/cross-boost)
  if(NOT EXISTS ${VT_CROSS_BOOST_ROOT}/boost/version.hpp)
    file(MAKE_DIRECTORY ${VT_CROSS_BOOST_ROOT})
    file(CREATE_LINK /usr/include/boost ${VT_CROSS_BOOST_ROOT}/boost SYMBOLIC)
  endif()
  # FindBoost takes the headers from here and makes Boost::headers point at this folder only.
  set(Boost_INCLUDE_DIR ${VT_CROSS_BOOST_ROOT} CACHE PATH "Boost headers for the cross build")
  set(Boost_NO_BOOST_CMAKE ON)
  set(Boost_NO_SYSTEM_PATHS ON)
endif()
