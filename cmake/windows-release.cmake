# The Windows program as users get it: its manifest, version resource and icon, and the release archive that
# `cmake --build --preset windows --target package` makes. Included once the program's target exists.
enable_language(RC)

find_program(RSVG_CONVERT rsvg-convert)
find_program(ICOTOOL icotool)
if(NOT RSVG_CONVERT OR NOT ICOTOOL)
  message(FATAL_ERROR "rsvg-convert and icotool make the program's icon: install librsvg2-bin and icoutils")
endif()

set(RESOURCE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resources/windows)
set(RESOURCE_BUILD ${CMAKE_CURRENT_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${RESOURCE_BUILD})

# The icon, drawn from the project's own SVG at each size Windows asks for: Explorer's lists and the console's
# title bar (16), the taskbar and desktop (32, 48), large views (256, kept as PNG as Windows expects it there).
set(ICON_SVG ${RESOURCE_SOURCES}/icon.svg)
set(ICON ${RESOURCE_BUILD}/analyse-sauvegarde.ico)
set(iconImages)
set(iconCommands)
foreach(size 16 32 48 256)
  set(png ${RESOURCE_BUILD}/icon-${size}.png)
  list(APPEND iconImages ${png})
  list(APPEND iconCommands COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${ICON_SVG})
endforeach()
list(POP_BACK iconImages largest)
add_custom_command(
  OUTPUT ${ICON}
  ${iconCommands}
  COMMAND ${ICOTOOL} --create --output=${ICON} ${iconImages} --raw=${largest}
  DEPENDS ${ICON_SVG}
  VERBATIM)

# The resource script takes the version and the generated files' places from here.
set(MANIFEST ${RESOURCE_BUILD}/analyse-sauvegarde.manifest)
configure_file(${RESOURCE_SOURCES}/analyse-sauvegarde.manifest ${MANIFEST} @ONLY)
set(RESOURCE_SCRIPT ${RESOURCE_BUILD}/analyse-sauvegarde.rc)
configure_file(${RESOURCE_SOURCES}/analyse-sauvegarde.rc.in ${RESOURCE_SCRIPT} @ONLY)
set_source_files_properties(${RESOURCE_SCRIPT} PROPERTIES OBJECT_DEPENDS "${ICON};${MANIFEST}")
target_sources(analyse-sauvegarde PRIVATE ${RESOURCE_SCRIPT})

# What the archive holds beside the program: the notice for users, with Windows line ends, and the checksums
# of both files.
set(RELEASE_FILES ${CMAKE_CURRENT_BINARY_DIR}/release)
add_custom_command(
  OUTPUT ${RELEASE_FILES}/LISEZMOI.txt ${RELEASE_FILES}/SHA256SUMS
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:analyse-sauvegarde> -DNOTICE=${RESOURCE_SOURCES}/LISEZMOI.txt
          -DVERSION=${PROJECT_VERSION} -DOUTPUT=${RELEASE_FILES} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/release-files.cmake
  DEPENDS analyse-sauvegarde ${RESOURCE_SOURCES}/LISEZMOI.txt ${CMAKE_CURRENT_SOURCE_DIR}/cmake/release-files.cmake
  VERBATIM)
add_custom_target(release-files ALL DEPENDS ${RELEASE_FILES}/LISEZMOI.txt ${RELEASE_FILES}/SHA256SUMS)

install(TARGETS analyse-sauvegarde RUNTIME DESTINATION . COMPONENT program)
install(FILES ${RELEASE_FILES}/LISEZMOI.txt ${RELEASE_FILES}/SHA256SUMS DESTINATION . COMPONENT program)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR SORBELUNE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x64)
# The three files at the top of the archive, and nothing of other components (the tests' libraries).
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};program;/")
include(CPack)
