# Hardening and reproducibility of every Release build, whichever script or preset makes it:
# the README's plain build, scripts/dev.sh, the Debian package, the image and the Windows zip
# all get the same flags from here (scripts/check_package.sh checks the results).
#
# Linux (GCC or Clang): stack protector (strong), _FORTIFY_SOURCE=3 where the compiler can
# (2 otherwise), _GLIBCXX_ASSERTIONS, stack clash protection, control-flow protection (branch
# protection on arm64), PIE,
# full RELRO with immediate binding.
# Windows (mingw-w64): ASLR with high entropy, DEP, no timestamp in the PE header.
# Both: the source and build folders mapped to "." in everything the compiler writes, so
# two checkouts in different folders give the same bytes.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

set(vt_release "$<CONFIG:Release>")

# The build folder is often inside the source folder: GCC takes the last map that matches.
add_compile_options(
  "$<${vt_release}:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<${vt_release}:-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")

if(WIN32)
  if(MINGW)
    add_link_options("$<${vt_release}:LINKER:--dynamicbase,--high-entropy-va,--nxcompat>"
                     "$<${vt_release}:LINKER:--no-insert-timestamp>")
  endif()
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)

# Level 3 needs __builtin_dynamic_object_size (GCC 12, Clang 9); glibc quietly takes a higher
# level than it knows as 2, so the test is the compiler's.
check_cxx_source_compiles("
  #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
  #error no dynamic object size
  #endif
  int main() { return 0; }" VT_HAVE_FORTIFY_SOURCE_3)
if(VT_HAVE_FORTIFY_SOURCE_3)
  set(vt_fortify 3)
else()
  set(vt_fortify 2)
endif()

set(vt_hardening -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${vt_fortify}
    -D_GLIBCXX_ASSERTIONS)
# -fcf-protection on x86-64 (IBT, SHSTK), -mbranch-protection on arm64 (BTI, PAC): each
# compiler takes its own.
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "VT_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND vt_hardening ${flag})
  endif()
endforeach()

foreach(flag IN LISTS vt_hardening)
  add_compile_options("$<${vt_release}:${flag}>")
endforeach()
add_link_options("$<${vt_release}:LINKER:-z,relro,-z,now>")
