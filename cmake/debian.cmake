# The Debian packages: ixotcp and libixotcp-dev, one per install component, each
# with the machine-readable copyright file and the changelog Debian asks of every
# package, and the tags lintian is told to pass over, each with its reason
# (packaging/debian/).
set(ixotcp_maintainer "IXO-TCP developers <maintainers@ixotcp.org>")
set(ixotcp_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(ixotcp_packages ixotcp libixotcp-dev)

# The changelog's newest entry names the package's version: the project's
# version, then the Debian revision. A new version needs its entry first.
file(STRINGS ${ixotcp_debian}/changelog ixotcp_changelog_top LIMIT_COUNT 1)
if(NOT ixotcp_changelog_top MATCHES "^ixotcp \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not 'ixotcp (VERSION-REVISION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog names version ${CMAKE_MATCH_1}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
set(ixotcp_debian_revision ${CMAKE_MATCH_2})

# The copyright file holds LICENSE's text, indented as the format wants.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ixotcp_license)
if(NOT ixotcp_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line followed by the licence's text")
endif()
set(IXOTCP_COPYRIGHT ${CMAKE_MATCH_1})
string(REPLACE "\n\n" "\n.\n" IXOTCP_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " IXOTCP_LICENSE_TEXT " ${IXOTCP_LICENSE_TEXT}")
set(IXOTCP_MAINTAINER ${ixotcp_maintainer})
configure_file(${ixotcp_debian}/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

# Compressed as Debian does it: best compression, no name or time stamp inside.
find_program(IXOTCP_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${ixotcp_debian}/changelog changelog.Debian
                   COMMAND ${IXOTCP_GZIP} -9nf changelog.Debian
                   DEPENDS ${ixotcp_debian}/changelog WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian VERBATIM)
add_custom_target(ixotcp_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

foreach(pkg IN LISTS ixotcp_packages)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
  install(FILES ${ixotcp_debian}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${pkg} COMPONENT ${pkg})
endforeach()

set(CPACK_GENERATOR DEB)
# client and server become ixotcp-client and ixotcp-server in the packages.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_names.cmake)
set(CPACK_IXOTCP_DEBIAN_MAN_DIR ${PROJECT_BINARY_DIR}/man/debian)
set(CPACK_PACKAGE_NAME ixotcp)
set(CPACK_PACKAGE_VENDOR "IXO-TCP developers")
set(CPACK_PACKAGE_CONTACT "${ixotcp_maintainer}")
# Empty, so that each package's description below starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ixotcp_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ixotcp_debian_revision})
set(CPACK_DEBIAN_PACKAGE_SOURCE ixotcp)

set(ixotcp_about "IXO-TCP is a small connection-oriented transport protocol over a simulated
network layer that carries each PDU as one UDP datagram between two processes
on one machine, and may drop datagrams at random: a three-way handshake,
stop-and-wait with one-bit sequence numbers, re-sends on a fixed timeout and
partial reliability.
")

set(CPACK_DEBIAN_IXOTCP_PACKAGE_NAME ixotcp)
set(CPACK_DEBIAN_IXOTCP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_IXOTCP_DESCRIPTION "connection-oriented transport over simulated UDP - programs and lab
${ixotcp_about}
This package holds the programs ixotcp-client and ixotcp-server, the loss
lab ixolab (exchanges measured beside an exact model of the rules, sweeps,
ladder diagrams) with its helper programs, the Wireshark dissector and the
documentation.")
# The programs link the C and C++ runtimes; dpkg-shlibdeps names their packages.
set(CPACK_DEBIAN_IXOTCP_PACKAGE_SHLIBDEPS ON)
# ixolab draws its figures with gnuplot and reads captures with tshark.
set(CPACK_DEBIAN_IXOTCP_PACKAGE_SUGGESTS "gnuplot-nox, tshark")

set(CPACK_DEBIAN_LIBIXOTCP-DEV_PACKAGE_NAME libixotcp-dev)
set(CPACK_DEBIAN_LIBIXOTCP-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBIXOTCP-DEV_DESCRIPTION "connection-oriented transport over simulated UDP - development files
${ixotcp_about}
This package holds the static library libixotcp.a, its headers, its CMake
package configuration (find_package(ixotcp)) and its pkg-config file.")
set(CPACK_DEBIAN_LIBIXOTCP-DEV_PACKAGE_SUGGESTS "g++, cmake, pkg-config")
include(CPack)
