# Run by the install: the man page with the documentation's installed
# place filled in, compressed, into the manual's first section.
file(READ "${build_dir}/osc-echo.1.template" page)
string(REPLACE "@OSC_ECHO_DOC_DIR@" "${CMAKE_INSTALL_PREFIX}/${doc_dir}" page "${page}")
file(MAKE_DIRECTORY "${build_dir}/installed")
file(WRITE "${build_dir}/installed/osc-echo.1" "${page}")
execute_process(COMMAND "${gzip}" -9nf "${build_dir}/installed/osc-echo.1" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${build_dir}/installed/osc-echo.1.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${man_dir}/man1")
