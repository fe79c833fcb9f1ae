# Installing the product like a desktop application, and the Debian package made from it.
#
# The shippable folder (the programs, the web process extension and the page) goes whole into
# /opt/pelicora/vostrel/, since the client finds everything beside its own executable. Around it: the
# launcher /usr/bin/vostrel (a link to the program), the menu entry, the icons in the hicolor theme and
# the AppStream metainfo.
#   cmake --build build --target package      -> build/vostrel_<version>_amd64.deb
# Dependencies come from the libraries the programs really link (dpkg-shlibdeps): among them the
# WebKitGTK runtime, libwebkit2gtk-4.1-0, which also holds the web process the window starts.

set(VOSTREL_APP_ID "example.pelicora.vostrel")
set(VOSTREL_INSTALL_DIR "/opt/pelicora/vostrel")
# The package holds absolute paths, so that the launcher link and the menu entry agree with it.
set(VOSTREL_INSTALL_DEST "opt/pelicora/vostrel")

foreach(program vostrel update)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${VOSTREL_INSTALL_DEST}")
  endif()
endforeach()
if(TARGET vostrel_webext)
  install(TARGETS vostrel_webext LIBRARY DESTINATION "${VOSTREL_INSTALL_DEST}")
endif()
install(DIRECTORY "${CMAKE_SOURCE_DIR}/source/" DESTINATION "${VOSTREL_INSTALL_DEST}/source")

set(VOSTREL_PACKAGING_DIR "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${VOSTREL_PACKAGING_DIR}")
file(CREATE_LINK "${VOSTREL_INSTALL_DIR}/vostrel" "${VOSTREL_PACKAGING_DIR}/vostrel" SYMBOLIC)
install(FILES "${VOSTREL_PACKAGING_DIR}/vostrel" DESTINATION "usr/bin")

install(FILES "${CMAKE_SOURCE_DIR}/packaging/${VOSTREL_APP_ID}.desktop" DESTINATION "usr/share/applications")
# The release date follows SOURCE_DATE_EPOCH when it is set, so that a rebuild gives the same file.
string(TIMESTAMP VOSTREL_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file("${CMAKE_SOURCE_DIR}/packaging/${VOSTREL_APP_ID}.metainfo.xml"
               "${VOSTREL_PACKAGING_DIR}/${VOSTREL_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${VOSTREL_PACKAGING_DIR}/${VOSTREL_APP_ID}.metainfo.xml" DESTINATION "usr/share/metainfo")

# Icons, drawn by scripts/make-icons.py.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/vostrel.svg" DESTINATION "usr/share/icons/hicolor/scalable/apps"
        RENAME "${VOSTREL_APP_ID}.svg")
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/vostrel-${size}.png"
          DESTINATION "usr/share/icons/hicolor/${size}x${size}/apps" RENAME "${VOSTREL_APP_ID}.png")
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VERSION "${VOSTREL_CLIENT_VERSION}")
set(CPACK_PACKAGE_VENDOR "pelicora")
set(CPACK_PACKAGE_CONTACT "pelicora <support@pelicora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download tool for the pelicora cloud photo service")
set(CPACK_PACKAGE_DESCRIPTION
    "Log in by scanning a QR code with your phone, browse the folders stored for your account, preview
pictures and download folders and files to a folder of your choice.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pelicora.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's CA store verifies every HTTPS connection.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
# Only files in the package; the folders /opt, /usr/bin and the like are left to the system.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
