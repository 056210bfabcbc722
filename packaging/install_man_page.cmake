# Run by the install: the man page with the documentation's installed
# place filled in, compressed, into the manual's first section. It is made
# in a folder of its own that goes again at the end, so that an install
# run as root leaves nothing of root's in the build folder for a later
# build or package by its owner.
file(READ "${build_dir}/osc-echo.1.template" page)
string(REPLACE "@OSC_ECHO_DOC_DIR@" "${CMAKE_INSTALL_PREFIX}/${doc_dir}" page "${page}")
string(RANDOM LENGTH 12 unique)
set(staging "${build_dir}/man-page-${unique}")
file(MAKE_DIRECTORY "${staging}")
file(WRITE "${staging}/osc-echo.1" "${page}")
execute_process(COMMAND "${gzip}" -9nf "${staging}/osc-echo.1" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${staging}/osc-echo.1.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${man_dir}/man1")
file(REMOVE_RECURSE "${staging}")
