# Run first by the install. The folders it is about to make go into the
# manifest, marked by a trailing slash, so that the uninstall can take
# them away again once empty and leave the prefix as it found it. And an
# install by root from a folder that root does not own finds the manifest
# made already, the folder owner's: writing it keeps it theirs, so a later
# install by its owner can write it again.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(destination IN LISTS destinations)
  set(folder "${prefix}/${destination}")
  set(made "")
  while(NOT EXISTS "${folder}" AND NOT folder STREQUAL prefix)
    list(APPEND made "${folder}/")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${made})
endforeach()

set(manifest "${build_dir}/install_manifest.txt")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ls -ldn "${build_dir}" OUTPUT_VARIABLE listing)
string(REGEX MATCH "^[^ ]+ +[0-9]+ +([0-9]+) +([0-9]+)" owner "${listing}")
if(uid STREQUAL "0" AND owner AND NOT CMAKE_MATCH_1 STREQUAL "0" AND NOT EXISTS "${manifest}")
  file(TOUCH "${manifest}")
  execute_process(COMMAND chown "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}" "${manifest}")
endif()
