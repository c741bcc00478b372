# The connector installed as a desktop application (the two programs, a menu entry with its
# icon, a user service, the documentation) and the Debian package made of it by CPack:
#   bash scripts/package.sh   ->   build/velarix-connector_<version>_amd64.deb
include(GNUInstallDirs)

# Installing (and so packaging) takes what is built; it does not build the tests and the
# benchmarks first. scripts/package.sh builds the two programs, then packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VELARIX_PACKAGE velarix-connector)
set(VELARIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VELARIX_PACKAGE})

install(TARGETS velarix-connector velarix-effects RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The menu entry and the user service name the program by its installed path, which is known only when installing: cpack installs under /usr whatever prefix this
# tree was configured with. They are written then, into the build tree, and installed from there.
set(VELARIX_STAGED ${CMAKE_BINARY_DIR}/packaging)
install(CODE "
  set(VELARIX_PACKAGING \"${CMAKE_CURRENT_LIST_DIR}\")
  set(VELARIX_STAGED \"${VELARIX_STAGED}\")
  set(VELARIX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VELARIX_DOC_DIR \"${VELARIX_DOC_DIR}\")
")
install(CODE [[
  cmake_path(ABSOLUTE_PATH VELARIX_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE bindir)
  cmake_path(ABSOLUTE_PATH VELARIX_DOC_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE docdir)
  foreach(name velarix-connector.desktop velarix-connector.service)
    configure_file("${VELARIX_PACKAGING}/${name}.in" "${VELARIX_STAGED}/${name}" @ONLY)
  endforeach()
]])
install(FILES ${VELARIX_STAGED}/velarix-connector.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velarix-connector.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# systemd looks for user units in <prefix>/lib/systemd/user, for /usr and /usr/local alike.
install(FILES ${VELARIX_STAGED}/velarix-connector.service DESTINATION lib/systemd/user)

# The documents as HTML pages (scripts/render-docs.sh: the README at the top, docs/ below it),
# with the pictures they show, the effect gallery (a PNG and a GIF per effect, about 5 MB:
# effects.md shows each effect by its pictures, and pictures fetched from elsewhere would need
# a network and could show another version's effects) and the sample server. They are rendered
# when installing, from the sources as they are then, like the menu entry above.
install(CODE "set(VELARIX_SOURCE \"${CMAKE_SOURCE_DIR}\")")
install(CODE [[
  execute_process(COMMAND bash "${VELARIX_SOURCE}/scripts/render-docs.sh" "${VELARIX_STAGED}/doc"
                  RESULT_VARIABLE render_status)
  if(NOT render_status EQUAL 0)
    message(FATAL_ERROR "scripts/render-docs.sh failed: ${render_status}")
  endif()
]])
install(DIRECTORY ${VELARIX_STAGED}/doc/ DESTINATION ${VELARIX_DOC_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/settings.example.json DESTINATION ${VELARIX_DOC_DIR}/examples
        RENAME settings.json)
# What Debian expects of every package's documentation folder: the copyright file as it is,
# the changelog compressed with gzip -9n (no name, no time stamp, so the same every build).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${VELARIX_DOC_DIR})
install(CODE "set(VELARIX_CHANGELOG \"${CMAKE_CURRENT_LIST_DIR}/changelog\")")
install(CODE [[
  execute_process(COMMAND gzip -9n -c "${VELARIX_CHANGELOG}" OUTPUT_FILE "${VELARIX_STAGED}/changelog.gz"
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${VELARIX_CHANGELOG} failed: ${gzip_status}")
  endif()
]])
install(FILES ${VELARIX_STAGED}/changelog.gz DESTINATION ${VELARIX_DOC_DIR})

# ---- the Debian package
set(VELARIX_PACKAGE_MAINTAINER "Velarix connector team <connector@velarix.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELARIX_PACKAGE})
set(CPACK_PACKAGE_VENDOR Velarix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "links a venue's LED controllers to the Velarix server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "The Velarix connector keeps a Socket.IO link with the coordinating server, registers this\n"
    "venue's devices and carries out the server's commands on WLED and Tasmota controllers (JSON\n"
    "API, console commands, plain HTTP, DDP pixel frames). It shows a small status window, or runs\n"
    "headless as a user service. Also ships velarix-effects, which draws the connector's effects\n"
    "and game bar without a server.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELARIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # velarix-connector_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The libraries the programs load, found by dpkg-shlibdeps in the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
