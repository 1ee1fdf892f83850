# Installation: both programs, the systemd user unit and the D-Bus activation
# file naming the installed daemon, the bash completion and the man pages; and
# a Debian package through CPack. PREFIX (CMAKE_INSTALL_PREFIX) decides every
# path; DESTDIR only stages.
include(GNUInstallDirs)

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
install(FILES ${HUSHMERE_DIST_DIR}/hushmerectl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME hushmerectl)
install(FILES ${HUSHMERE_DIST_DIR}/hushmere.1 ${HUSHMERE_DIST_DIR}/hushmerectl.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hushmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "hushmere maintainers <hushmere@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sleep timer that pauses the playing MPRIS media players")
set(CPACK_PACKAGE_DESCRIPTION
    "hushmere is a per-user daemon: a client arms one timer, and when it fires every MPRIS media player on the \
session bus that is playing is paused, optionally once the current track has ended. It is controlled over D-Bus \
(quorvel.Dozewick) and over a Unix socket, and from the command line with hushmerectl.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Debian runtime libraries the programs link against (GLib/GIO, the C++
# runtime, the C library), with the versions dpkg-shlibdeps derives from the
# symbols used on Debian 12; a session bus comes with dbus-user-session.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libglib2.0-0 (>= 2.35.8), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session")
include(CPack)
