# Cross build for Linux on arm64 (aarch64) with Debian's cross compiler.
#
#   cmake --preset arm64           (CMakePresets.json; build/arm64, with the tests)
#   cmake --preset package-arm64   (build/package-arm64, the arm64 .deb and image)
#
# The arm64 OpenSSL comes through multiarch (libssl-dev:arm64, in /usr/lib/aarch64-linux-gnu
# and /usr/include/aarch64-linux-gnu); scripts/arm64_toolchain.sh installs it. Programs and
# tests built this way run on x86-64 under qemu-user-static, which CTest uses as the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VT_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VT_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VT_CROSS_TRIPLET})

# pkg-config and find_library look at the arm64 libraries only: the amd64 libcrypto.so would
# otherwise be found first, and the link would fail or, worse, take the wrong headers' library.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(OPENSSL_ROOT_DIR /usr)
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/${VT_CROSS_TRIPLET}/libcrypto.so CACHE FILEPATH
    "The arm64 libcrypto")
# The arm64 configuration header is in /usr/include/aarch64-linux-gnu, which the cross
# compiler searches before /usr/include.
set(OPENSSL_INCLUDE_DIR /usr/include CACHE PATH "OpenSSL's headers")

# qemu-user-static runs what we build: CTest, GoogleTest's test discovery and the end-to-end
# tests (VT_LAUNCHER). The arm64 C library is installed through multiarch where qemu looks.
get_property(vt_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
find_program(VT_QEMU qemu-aarch64-static)
if(VT_QEMU AND NOT vt_in_try_compile)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VT_QEMU})
  set(VT_LAUNCHER "'${VT_QEMU}'" CACHE STRING "Command prefix that runs the service binary")
endif()
