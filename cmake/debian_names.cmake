# Run by cpack on the staged files before it makes the packages: in the Debian
# packages only, the two programs are ixotcp-client and ixotcp-server, as
# Debian's policy asks of names that say what they are, with their pages under
# those names (man/debian-names.sed). The build tree and cmake --install keep
# client and server.
set(root ${CPACK_TEMPORARY_DIRECTORY}/ixotcp${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT EXISTS ${root}/bin/client)
  message(FATAL_ERROR "debian_names.cmake: no ${root}/bin/client to rename")
endif()
foreach(program client server)
  file(RENAME ${root}/bin/${program} ${root}/bin/ixotcp-${program})
  set(page ${root}/share/man/man1/${program}.1.gz)
  if(EXISTS ${page})
    file(REMOVE ${page})
    file(COPY_FILE ${CPACK_IXOTCP_DEBIAN_MAN_DIR}/ixotcp-${program}.1.gz
         ${root}/share/man/man1/ixotcp-${program}.1.gz ONLY_IF_DIFFERENT)
  endif()
endforeach()
