# `cmake --install BUILD [--prefix DIR]`: the agent, the reads service and the service's
# systemd units. The agent is a child process of the desktop app, and when it runs as root and
# finds no reads service it starts the one beside its own program: both go to libexec, side by
# side. The units go where systemd looks for a local administrator's units
# (/usr/local/lib/systemd/system under the default prefix); a relative YAVORN_SYSTEMD_UNIT_DIR
# is taken below the prefix.
include(GNUInstallDirs)
set(YAVORN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
  "Where the reads service's systemd units are installed (relative: below the prefix)")

install(TARGETS yavorn-sync yavorn-reads RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})

# The service unit names the program where this install puts it. The prefix is the one given
# to `cmake --install`, so the unit is written then, not when the tree is configured.
set(unit_source "${PROJECT_SOURCE_DIR}/reads/systemd/yavorn-reads.service")
set(unit_made "${PROJECT_BINARY_DIR}/reads/systemd/yavorn-reads.service")
install(CODE "
  set(libexec \"${CMAKE_INSTALL_LIBEXECDIR}\")
  if(NOT IS_ABSOLUTE \"\${libexec}\")
    set(libexec \"\${CMAKE_INSTALL_PREFIX}/\${libexec}\")
  endif()
  set(YAVORN_READS_PROGRAM \"\${libexec}/yavorn-reads\")
  configure_file(\"${unit_source}\" \"${unit_made}\" @ONLY)
")
install(FILES "${unit_made}" "${PROJECT_SOURCE_DIR}/reads/systemd/yavorn-reads.socket"
  DESTINATION "${YAVORN_SYSTEMD_UNIT_DIR}")
