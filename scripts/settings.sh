# Sourced by the project's scripts: the build settings they share, each spelled here once.
#
# boost_package: the Debian package of the Boost headers the build compiles in.
boost_package=libboost1.81-dev
# build_packages: what a native build of the service needs: the compiler, CMake and Ninja,
# the Boost headers and OpenSSL's development files.
build_packages=(build-essential cmake ninja-build "$boost_package" libssl-dev)
# jobs: how many compilations (and tests, and clang-tidy runs) run at once: one per core, or
# VT_JOBS.
jobs=${VT_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || {
  echo "VT_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
}
