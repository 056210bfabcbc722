# Run by cpack while it stages the Debian package. Without dpkg-shlibdeps
# (and the file command it runs it through) cpack would build a package
# that names no dependencies and reports success; without Python the
# changelog cannot be recast. Each stops the package here instead.
foreach(tool dpkg-shlibdeps file python3)
  find_program(path_of_${tool} ${tool})
  if(NOT path_of_${tool})
    message(FATAL_ERROR "the Debian package needs ${tool}: install Debian's dpkg-dev, file and python3")
  endif()
endforeach()

# A Debian package's changelog is read as a Debian changelog, compressed.
execute_process(
  COMMAND "${path_of_python3}" "${source_dir}/packaging/debian_changelog.py"
          "${source_dir}/CHANGELOG.md" osc-echo "${maintainer}"
  OUTPUT_FILE "${build_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${gzip}" -9nf "${build_dir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${build_dir}/changelog.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${doc_dir}")

# The overrides answer only the placeholder maintainer's address.
if(maintainer MATCHES "@localhost>$")
  file(INSTALL "${source_dir}/packaging/lintian-overrides"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides"
       RENAME osc-echo)
endif()
