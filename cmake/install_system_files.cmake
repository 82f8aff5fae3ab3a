# Runs at install time (see packaging.cmake), when CMAKE_INSTALL_PREFIX is the prefix being
# installed to: the one of the configure step, `cmake --install --prefix`, or /usr when CPack
# makes the Debian package. Writes the systemd unit for that prefix and the compressed manual
# page.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)  # where Debian 12's own packages put their units
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

# deploy/validate_token.service names the Debian package's paths; rewrite them for this prefix.
file(READ "${vt_source_dir}/deploy/validate_token.service" unit)
foreach(pair "ExecStart=/usr/bin/|ExecStart=${CMAKE_INSTALL_PREFIX}/${vt_bindir}/"
             "file:///usr/share/doc/validate-token/|file://${CMAKE_INSTALL_PREFIX}/${vt_docdir}/")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${unit}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "deploy/validate_token.service no longer holds '${from}'")
  endif()
  string(REPLACE "${from}" "${to}" unit "${unit}")
endforeach()

file(MAKE_DIRECTORY "${vt_stage_dir}")
file(WRITE "${vt_stage_dir}/validate_token.service" "${unit}")
execute_process(COMMAND gzip -9n -c
                INPUT_FILE "${vt_source_dir}/deploy/validate_token.8"
                OUTPUT_FILE "${vt_stage_dir}/validate_token.8.gz"
                COMMAND_ERROR_IS_FATAL ANY)

file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     FILES "${vt_stage_dir}/validate_token.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${vt_mandir}/man8" TYPE FILE
     FILES "${vt_stage_dir}/validate_token.8.gz")
