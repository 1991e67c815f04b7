# The Debian package, made by `cpack -G DEB` in a build directory
# (tools/build-package.sh builds it with the package preset and has lintian
# check it). It holds what `cmake --install` puts in place, and what Debian
# asks of a package besides: the copyright file, a changelog, the manual page
# compressed and the program stripped (cmake/debian-staging.cmake does that
# to the staged files, so that a plain install is left as it is).

set(VANTOR_PACKAGE_MAINTAINER "The Vantor BBS Project <maintainers@vantor-bbs.org>"
    CACHE STRING "The Maintainer field of the Debian package: a name and a mail address")

set(CPACK_PACKAGE_NAME vantor-upgrade)
set(CPACK_PACKAGE_VENDOR "The Vantor BBS Project")
set(CPACK_PACKAGE_CONTACT "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "upgrades the data files of a Vantor BBS from 1.10 A11 to 1.12 A39")
# Debian shows each line of the long description as it stands: none may be
# longer than 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "vantor-upgrade rewrites the fixed-size record files of a Vantor BBS
installation into the record layouts of data version 1.12 A39, climbing
from 1.10 A11 one version at a time. It can check a board without
changing it, and back up and restore the files an upgrade changes.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE: the lines after the copyright line, each indented by
# one space, a blank line written as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*Copyright \\(C\\)[^\n]*\n\n" "" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " VANTOR_LICENSE_PARAGRAPHS " ${license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${debian_dir}/copyright @ONLY)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${debian_dir}/changelog @ONLY)

# What cmake/debian-staging.cmake needs, passed on through CPack's
# configuration (only CPACK_ variables reach it).
set(CPACK_VANTOR_DEBIAN_DIR ${debian_dir})
set(CPACK_VANTOR_OVERRIDES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides)
set(CPACK_VANTOR_STRIP ${CMAKE_STRIP})
set(CPACK_VANTOR_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian-staging.cmake)
include(CPack)
