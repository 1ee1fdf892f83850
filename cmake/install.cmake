# Installation: both programs (stripped by `cmake --install --strip` and by
# CPack), the systemd user unit and the D-Bus activation file naming the
# installed daemon, the shell completions, the man pages, the README with its
# status-bar examples and the package documentation; and a Debian package
# through CPack. PREFIX
# (CMAKE_INSTALL_PREFIX) decides every path; DESTDIR only stages.
include(GNUInstallDirs)

set(HUSHMERE_MAINTAINER "hushmere developers <dev@hushmere.example.org>"
    CACHE STRING "Maintainer of the Debian package, as: name <address>")
set(HUSHMERE_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
set(HUSHMERE_DEB_VERSION "${PROJECT_VERSION}-${HUSHMERE_DEB_RELEASE}")

install(TARGETS hushmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET hushmerectl)
  install(TARGETS hushmerectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(HUSHMERE_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(HUSHMERE_DIST_OUT ${PROJECT_BINARY_DIR}/dist)

# The daemon's path is substituted when installing, not when configuring, so
# that `cmake --install --prefix DIR` and CPack's own prefix are honoured too.
# Each destination gets its own generated copy: installs into different places
# may run at the same time. systemd looks for user units under
# <prefix>/lib/systemd/user for /usr and /usr/local alike; D-Bus and
# bash-completion search <datadir> of both.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(HUSHMERE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(HUSHMERE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  string(MD5 _hushmere_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(_hushmere_out \"${HUSHMERE_DIST_OUT}/\${_hushmere_key}\")
  configure_file(\"${HUSHMERE_DIST_DIR}/hushmere.service.in\" \"\${_hushmere_out}/hushmere.service\" @ONLY)
  configure_file(\"${HUSHMERE_DIST_DIR}/quorvel.Dozewick.service.in\"
                 \"\${_hushmere_out}/quorvel.Dozewick.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"\${_hushmere_out}/hushmere.service\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\" TYPE FILE
       FILES \"\${_hushmere_out}/quorvel.Dozewick.service\")
")

# Completions. bash-completion and fish search <datadir> under /usr and
# /usr/local alike; zsh searches vendor-completions for packages under /usr
# and site-functions elsewhere, decided when installing as above.
install(FILES ${HUSHMERE_DIST_DIR}/hushmerectl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME hushmerectl)
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(_hushmere_zsh vendor-completions)
  else()
    set(_hushmere_zsh site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${_hushmere_zsh}\" TYPE FILE
       FILES \"${HUSHMERE_DIST_DIR}/_hushmerectl\")
")
install(FILES ${HUSHMERE_DIST_DIR}/hushmerectl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# Compressed at build time, without name or time stamp (gzip -n) so that the
# package is reproducible: the man pages and the Debian changelog.
find_program(HUSHMERE_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${HUSHMERE_DIST_OUT})
configure_file(${HUSHMERE_DIST_DIR}/changelog.Debian.in ${HUSHMERE_DIST_OUT}/changelog.Debian.in @ONLY)
set(_hushmere_compressed)
foreach(source ${HUSHMERE_DIST_DIR}/hushmere.1 ${HUSHMERE_DIST_DIR}/hushmerectl.1 ${HUSHMERE_DIST_DIR}/hushmere.conf.5
               ${HUSHMERE_DIST_OUT}/changelog.Debian.in)
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(out ${HUSHMERE_DIST_OUT}/${name})
  add_custom_command(OUTPUT ${out}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${out}
                     COMMAND ${HUSHMERE_GZIP} -9nf ${out}
                     DEPENDS ${source}
                     VERBATIM)
  list(APPEND _hushmere_compressed ${out}.gz)
endforeach()
add_custom_target(hushmere_dist_files ALL DEPENDS ${_hushmere_compressed})
install(FILES ${HUSHMERE_DIST_OUT}/hushmere.1.gz ${HUSHMERE_DIST_OUT}/hushmerectl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HUSHMERE_DIST_OUT}/hushmere.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The copyright file in the machine-readable format, the licence text taken
# from LICENSE (continuation lines indented, blank lines as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _hushmere_license)
string(FIND "${_hushmere_license}" "Permission is hereby granted" _hushmere_at)
string(SUBSTRING "${_hushmere_license}" ${_hushmere_at} -1 _hushmere_license)
string(STRIP "${_hushmere_license}" _hushmere_license)
string(REPLACE "\n\n" "\n.\n" _hushmere_license "${_hushmere_license}")
string(REPLACE "\n" "\n " _hushmere_license "${_hushmere_license}")
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _hushmere_notice REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" _hushmere_notice "${_hushmere_notice}")
file(WRITE ${HUSHMERE_DIST_OUT}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: hushmere

Files: *
Copyright: ${_hushmere_notice}
License: Expat
 ${_hushmere_license}
")
install(FILES ${HUSHMERE_DIST_OUT}/copyright ${HUSHMERE_DIST_OUT}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The user documentation (what the status bars, the wind-down and the rest
# do), and its status-bar snippets as files to copy.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${HUSHMERE_DIST_DIR}/hushmere.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${HUSHMERE_DIST_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hushmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HUSHMERE_DEB_RELEASE})
set(CPACK_PACKAGE_CONTACT "${HUSHMERE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HUSHMERE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sleep timer that pauses the playing MPRIS media players")
# One paragraph, wrapped as the control file wants it.
set(CPACK_PACKAGE_DESCRIPTION
    "hushmere is a per-user daemon: a client arms one timer, and when it fires
every MPRIS media player on the session bus that is playing is paused,
optionally once the current track has ended. It is controlled over D-Bus
(quorvel.Dozewick) and over a Unix socket, and from the command line and
status bars with hushmerectl.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The Debian runtime libraries the programs link against (GLib/GIO, the C++
# runtime, the C library), with the versions dpkg-shlibdeps derives from the
# symbols used on Debian 12; a session bus comes with dbus-user-session.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libglib2.0-0 (>= 2.35.8), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session")
include(CPack)
