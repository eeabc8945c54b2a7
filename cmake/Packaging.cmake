# What ships and how it is packed (`cpack -G DEB`, `cpack -G TGZ` in a build folder).
#
# Layout under the prefix (/usr for the .deb, the archive's own folder for the .tar.gz):
#   lib/calvora/          the install folder: both programs, phone/, the assistant library,
#                         app_icon.ico, plugins/, the stand-in backend and the simulator
#   bin/                  relative links to the programs (the programs resolve their own folder
#                         through /proc/self/exe, so a link still finds everything beside them)
#   share/applications/   desktop entries;  share/icons/hicolor/<n>x<n>/apps/calvora.png
# A .deb install folder is not writable by the driver, so the programs keep their files in
# ~/.local/share/calvora; an unpacked .tar.gz owned by the driver is a portable install.
include_guard(GLOBAL)
if(CALVORA_LOGIC_ONLY OR CALVORA_FUZZ)
  return()  # sanitizer and fuzz builds ship nothing
endif()

set(CALVORA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CALVORA_INSTALL_DIR lib/calvora)

# The build folder's bin/ is an install folder too (the demo and the tests copy it): give it
# the icon the tracker shows in its title bar.
add_custom_command(OUTPUT ${CALVORA_OUTPUT_DIR}/app_icon.ico
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CALVORA_PACKAGING_DIR}/icons/app_icon.ico
          ${CALVORA_OUTPUT_DIR}/app_icon.ico
  DEPENDS ${CALVORA_PACKAGING_DIR}/icons/app_icon.ico)
add_custom_target(calvora_app_icon ALL DEPENDS ${CALVORA_OUTPUT_DIR}/app_icon.ico)

foreach(program calvora_tracker cabphone calvora-backend-standin calvora-telemetry-sim)
  install(TARGETS ${program} RUNTIME DESTINATION ${CALVORA_INSTALL_DIR})
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${CALVORA_INSTALL_DIR}/${program}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
endforeach()
# Loaded by file name from the install folder: no soname links, no development files.
install(TARGETS calvora_assistant LIBRARY DESTINATION ${CALVORA_INSTALL_DIR} NAMELINK_SKIP)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/phone/ DESTINATION ${CALVORA_INSTALL_DIR}/phone
        FILES_MATCHING PATTERN "*.html" PATTERN "*.css" PATTERN "*.js" PATTERN "*.svg" PATTERN "*.png")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/telemetry-sim/scenarios/
        DESTINATION ${CALVORA_INSTALL_DIR}/telemetry-scenarios FILES_MATCHING PATTERN "*.json")
# The telemetry plugin is a third-party file the driver puts here (see the README).
install(DIRECTORY DESTINATION ${CALVORA_INSTALL_DIR}/plugins)
# Our mirror plugin for games under Proton ships there; the telemetry plugin is the driver's to add.
install(FILES ${CALVORA_MIRROR_DLL} DESTINATION ${CALVORA_INSTALL_DIR}/plugins)
install(FILES ${CALVORA_PACKAGING_DIR}/icons/app_icon.ico DESTINATION ${CALVORA_INSTALL_DIR})

install(FILES ${CALVORA_PACKAGING_DIR}/calvora-tracker.desktop ${CALVORA_PACKAGING_DIR}/calvora-cabphone.desktop
        DESTINATION share/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CALVORA_PACKAGING_DIR}/icons/calvora-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME calvora.png)
endforeach()

set(CPACK_PACKAGE_NAME calvora)
set(CPACK_PACKAGE_VENDOR "Calvora VTC")
set(CPACK_PACKAGE_CONTACT "Calvora VTC <contact@calvora.ro>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Calvora VTC tracker and phone companion for ETS2/ATS")
set(CPACK_PACKAGE_DESCRIPTION
    "The Calvora virtual trucking company's desktop software: calvora_tracker follows the driver's jobs through the game's telemetry plugin and reports them to the company backend; cabphone is the phone companion window. Also ships a local stand-in of the backend and a telemetry simulator.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "calvora-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The .deb installs under /usr; the archive keeps the layout under its own top folder.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CalvoraCPackOptions.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
]=])
# Libraries (and the web engine's helper process) from dpkg-shlibdeps; plus what the programs
# load at run time and no link shows:
#  - the X11 platform plugin;
#  - the emoji font (Depends): some controls are an emoji alone (the phone's microphone button,
#    its home-screen tiles, the badge above the sign-in form), without it empty boxes;
#  - the style's faces (Recommends): text in Noto Sans, figures in DejaVu Sans Mono; without them
#    fontconfig picks another face, which reads but looks unlike the product.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-dejavu-core, pulseaudio | pipewire-pulse, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CALVORA_PORTAL_URL}")

# The archive unpacks into a folder of its own, runnable where it lands.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
