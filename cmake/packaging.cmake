# Install rules and the Debian package.
#
# `cmake --install <build>` installs under CMAKE_INSTALL_PREFIX (/usr/local unless the
# configure step or --prefix says otherwise):
#   bin/validate_token
#   lib/systemd/system/validate_token.service   not enabled (/lib/systemd/system when the
#                                               prefix is /usr, as Debian 12 packages do)
#   share/man/man8/validate_token.8.gz
#   share/doc/validate-token/README.md, LICENSE
#   share/validate-token/tools/                 key_service.py, mint_token.py (development)
#
# `cpack` in the build folder makes validate-token_<version>_<arch>.deb with the prefix /usr;
# it carries the licence as Debian does, in /usr/share/doc/validate-token/copyright (which
# names /usr/share/common-licenses/Apache-2.0), with the changelog and maintainer scripts
# from cmake/debian/ and the bill of materials (validate-token.cdx.json). scripts/package.sh
# builds it (hardened and reproducible: cmake/hardening.cmake) and checks it.

include(GNUInstallDirs)

set(vt_package_name validate-token)
set(vt_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${vt_package_name}")

# Component "service" is everything the Debian package holds besides its own files;
# "license" is the LICENSE file, which the package replaces by its copyright file.
install(TARGETS validate_token RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT service)
install(FILES README.md DESTINATION "${vt_docdir}" COMPONENT service)
install(PROGRAMS tools/key_service.py tools/mint_token.py
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/${vt_package_name}/tools" COMPONENT service)
install(FILES LICENSE DESTINATION "${vt_docdir}" COMPONENT license)

# The linker's map says which archives and objects went into the program: scripts/sbom.py
# names their packages in the bill of materials.
target_link_options(validate_token PRIVATE "LINKER:-Map=$<TARGET_FILE:validate_token>.map")

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The unit and the manual page are written at install time, for the prefix being installed to.
install(CODE "
  set(vt_source_dir [[${PROJECT_SOURCE_DIR}]])
  set(vt_stage_dir [[${PROJECT_BINARY_DIR}/install-stage]])
  set(vt_bindir [[${CMAKE_INSTALL_BINDIR}]])
  set(vt_mandir [[${CMAKE_INSTALL_MANDIR}]])
  set(vt_docdir [[${vt_docdir}]])"
  COMPONENT service)
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_system_files.cmake" COMPONENT service)

# The Debian package's own files.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/debian/changelog" vt_changelog_head LIMIT_COUNT 1)
if(NOT vt_changelog_head MATCHES "^${vt_package_name} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog does not start with version ${PROJECT_VERSION}: "
                      "add an entry for it")
endif()
# The bill of materials is written by scripts/package.sh before it runs cpack.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright"
              "${PROJECT_BINARY_DIR}/${vt_package_name}.cdx.json"
        DESTINATION "${vt_docdir}" COMPONENT debian EXCLUDE_FROM_ALL)
install(CODE "
  file(MAKE_DIRECTORY [[${PROJECT_BINARY_DIR}/install-stage]])
  execute_process(COMMAND gzip -9n -c
                  INPUT_FILE [[${CMAKE_CURRENT_LIST_DIR}/debian/changelog]]
                  OUTPUT_FILE [[${PROJECT_BINARY_DIR}/install-stage/changelog.gz]]
                  COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${vt_docdir}\" TYPE FILE
       FILES [[${PROJECT_BINARY_DIR}/install-stage/changelog.gz]])"
  COMPONENT debian EXCLUDE_FROM_ALL)

set(VT_DEBIAN_MAINTAINER "validate_token maintainers <maintainers@users.noreply.c-seed-6b29927f.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${vt_package_name}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "validate_token maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that checks HMAC-signed JSON Web Tokens")
set(CPACK_PACKAGE_DESCRIPTION
    "validate_token checks JSON Web Tokens for the other services of a back
end: a caller posts a token and gets the user name from it, or a status
code and a short text that says why the token was refused. Tokens are
signed with HMAC (HS256, HS384 or HS512) with a key that the service
fetches once at start from a key service on the same machine.

The systemd unit validate_token.service is installed but not enabled:
enable it once the key service answers on localhost:5167.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VT_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's package is of the target's architecture, not of the machine that built it
# (cmake/aarch64-linux-gnu.cmake).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# Only the development tools in /usr/share/validate-token/tools need it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Install into a staging root with the real prefix, so the install script sees /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};service;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
include(CPack)
