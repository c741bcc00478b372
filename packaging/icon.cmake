# The program's own icon, drawn when building from velarix-connector.svg (the one the Debian
# menu entry shows): embedded in the Qt window on Linux; on Windows an .ico with the sizes
# Explorer, the taskbar and the title bar ask for, in both executables' resources (the installer
# and its shortcuts take it from there and from packaging/windows/installer.nsi).
find_program(VELARIX_RSVG_CONVERT rsvg-convert REQUIRED)
set(VELARIX_ICON_SVG ${CMAKE_CURRENT_LIST_DIR}/velarix-connector.svg)
set(VELARIX_ICON_DIR ${CMAKE_BINARY_DIR}/packaging/icon)

if(WIN32)
  find_program(VELARIX_CONVERT convert REQUIRED)  # ImageMagick, to pack the sizes into one file
  set(VELARIX_ICON_ICO ${VELARIX_ICON_DIR}/velarix-connector.ico)
  set(commands "")
  set(pngs "")
  foreach(size 16 20 24 32 40 48 64 256)
    list(APPEND commands COMMAND ${VELARIX_RSVG_CONVERT} -w ${size} -h ${size} -o ${VELARIX_ICON_DIR}/${size}.png ${VELARIX_ICON_SVG})
    list(APPEND pngs ${VELARIX_ICON_DIR}/${size}.png)
  endforeach()
  add_custom_command(OUTPUT ${VELARIX_ICON_ICO}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELARIX_ICON_DIR}
    ${commands}
    COMMAND ${VELARIX_CONVERT} ${pngs} ${VELARIX_ICON_ICO}
    DEPENDS ${VELARIX_ICON_SVG} VERBATIM)
  add_custom_target(velarix_icon DEPENDS ${VELARIX_ICON_ICO})
  set_source_files_properties(packaging/windows/velarix-connector.rc PROPERTIES
    INCLUDE_DIRECTORIES ${VELARIX_ICON_DIR} OBJECT_DEPENDS ${VELARIX_ICON_ICO})
  add_dependencies(velarix-connector velarix_icon)
  add_dependencies(velarix-connector-console velarix_icon)
else()
  set(VELARIX_ICON_PNG ${VELARIX_ICON_DIR}/velarix-connector.png)
  add_custom_command(OUTPUT ${VELARIX_ICON_PNG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELARIX_ICON_DIR}
    COMMAND ${VELARIX_RSVG_CONVERT} -w 256 -h 256 -o ${VELARIX_ICON_PNG} ${VELARIX_ICON_SVG}
    DEPENDS ${VELARIX_ICON_SVG} VERBATIM)
  # :/velarix-connector.png in the window's library, whatever icon theme the desktop has.
  qt_add_resources(velarix_ui_qt velarix_icon PREFIX / BASE ${VELARIX_ICON_DIR} FILES ${VELARIX_ICON_PNG})
endif()
