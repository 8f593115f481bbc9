# Installation layout and the Debian package (CPack, `./dev package`).
#
#   /usr/lib/corvida/Corvida        the desktop program
#   /usr/lib/corvida/hosts          the native-messaging host (finds Corvida beside it)
#   /usr/lib/corvida/cli/corvida    the command-line client (starts ../Corvida)
#   /usr/bin/Corvida, /usr/bin/corvida   links to the two above
# plus the desktop entry (also the corvida:// handler), the hicolor icons,
# the AppStream metadata and the Debian copyright and changelog.

set(_pkg ${CMAKE_BINARY_DIR}/package-files)
set(_res ${PROJECT_SOURCE_DIR}/resources/linux)
set(_app_id app.corvida.Corvida)

install(TARGETS Corvida hosts RUNTIME DESTINATION lib/corvida)
install(TARGETS corvida_cli RUNTIME DESTINATION lib/corvida/cli)
file(MAKE_DIRECTORY ${_pkg})
file(CREATE_LINK ../lib/corvida/Corvida ${_pkg}/Corvida SYMBOLIC)
file(CREATE_LINK ../lib/corvida/cli/corvida ${_pkg}/corvida SYMBOLIC)
install(FILES ${_pkg}/Corvida ${_pkg}/corvida DESTINATION bin)

install(FILES ${_res}/${_app_id}.desktop DESTINATION share/applications)
configure_file(${_res}/${_app_id}.metainfo.xml ${_pkg}/${_app_id}.metainfo.xml @ONLY)
install(FILES ${_pkg}/${_app_id}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_res}/icons/corvida.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${_res}/icons/corvida-256.png DESTINATION share/icons/hicolor/256x256/apps RENAME corvida.png)
install(FILES ${_res}/icons/corvida-48.png DESTINATION share/icons/hicolor/48x48/apps RENAME corvida.png)

# Debian wants the changelog compressed with a fixed time stamp.
configure_file(${_res}/changelog.in ${_pkg}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${_pkg}/changelog)
install(FILES ${_res}/copyright ${_pkg}/changelog.gz DESTINATION share/doc/corvida)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvida)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Corvida)
set(CPACK_PACKAGE_CONTACT "Corvida <support@corvida.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop video downloader")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvida downloads videos, audio and live streams from web pages,\nconverts and merges media with FFmpeg, and takes links from its\nbrowser extension and its command-line client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://corvida.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, yt-dlp")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
