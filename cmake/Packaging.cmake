# Installing the product like a desktop application, and the Debian package made from it.
#
# The shippable folder (the client, the web process extension and the page) goes whole into one program
# folder, since the client finds everything beside its own executable: VOSTREL_INSTALL_PROGRAM_DIR,
# /opt/pelicora/vostrel by default (the package's layout); a relative value puts it below the install
# prefix (e.g. lib/vostrel). Everything else follows the prefix (GNUInstallDirs): the launcher
# <prefix>/bin/vostrel (a relative link to the program), the menu entry, the icons in the hicolor theme,
# the AppStream metainfo, the manual page and the package's documents.
#   cmake --build build --target package                      -> build/vostrel_<version>_amd64.deb
#   DESTDIR=stage cmake --install build --prefix /usr         -> a tree whose launcher starts the client
# The installed copy carries a marker file beside the programs (tool/installation.h): whoever runs it,
# root included, it never writes into its folder and never updates itself; the package manager does.
# The updater is therefore left out of the installation.
# Dependencies come from the libraries the programs really link (dpkg-shlibdeps): among them the
# WebKitGTK runtime, libwebkit2gtk-4.1-0, which also holds the web process the window starts.
include(GNUInstallDirs)

set(VOSTREL_INSTALL_PROGRAM_DIR "/opt/pelicora/vostrel" CACHE STRING
    "Folder of the installed programs and page (absolute, or relative to the install prefix)")
set(program_dir "${VOSTREL_INSTALL_PROGRAM_DIR}")

if(TARGET vostrel)
  install(TARGETS vostrel RUNTIME DESTINATION "${program_dir}")
endif()
if(TARGET vostrel_webext)
  install(TARGETS vostrel_webext LIBRARY DESTINATION "${program_dir}")
endif()
install(DIRECTORY "${CMAKE_SOURCE_DIR}/source/" DESTINATION "${program_dir}/source")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/vostrel-128.png" DESTINATION "${program_dir}"
        RENAME "vostrel.png")

set(VOSTREL_PACKAGING_DIR "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${VOSTREL_PACKAGING_DIR}")
file(WRITE "${VOSTREL_PACKAGING_DIR}/package-managed"
     "This copy of vostrel is installed and updated by the package manager.\n")
install(FILES "${VOSTREL_PACKAGING_DIR}/package-managed" DESTINATION "${program_dir}")

# The launcher: a link from the prefix's bin folder to the program, relative so that it holds in a
# DESTDIR tree as well as on the system. Made when installing, since --prefix may change the prefix then.
string(CONFIGURE [[
  set(program_dir "@VOSTREL_INSTALL_PROGRAM_DIR@")
  if(NOT IS_ABSOLUTE "${program_dir}")
    set(program_dir "${CMAKE_INSTALL_PREFIX}/${program_dir}")
  endif()
  set(bin_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  file(RELATIVE_PATH target "${bin_dir}" "${program_dir}/vostrel")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${bin_dir}")
  file(REMOVE "$ENV{DESTDIR}${bin_dir}/vostrel")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${bin_dir}/vostrel" SYMBOLIC)
  message(STATUS "Installing: $ENV{DESTDIR}${bin_dir}/vostrel -> ${target}")
]] launcher_code @ONLY)
install(CODE "${launcher_code}")

install(FILES "${CMAKE_SOURCE_DIR}/packaging/${VOSTREL_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")

# The release date of the metainfo is the date of this version's entry in packaging/changelog, so a
# rebuild gives the same file whatever the day.
file(READ "${CMAKE_SOURCE_DIR}/packaging/changelog" changelog)
string(REGEX MATCH "vostrel \\(${VOSTREL_CLIENT_VERSION}\\)[^\n]*\n([^\n]*\n)*[^\n]* -- [^\n]*  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])"
       version_entry "${changelog}")
if(version_entry)
  set(day "${CMAKE_MATCH_2}")
  set(month_name "${CMAKE_MATCH_3}")
  set(year "${CMAKE_MATCH_4}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months "${month_name}" month_index)
  math(EXPR month "${month_index} + 1" OUTPUT_FORMAT DECIMAL)
  if(month LESS 10)
    set(month "0${month}")
  endif()
  set(VOSTREL_RELEASE_DATE "${year}-${month}-${day}")
else()
  message(WARNING "packaging/changelog has no entry for version ${VOSTREL_CLIENT_VERSION}: the "
                  "metainfo's release date is the build date. Add the version's entry.")
  string(TIMESTAMP VOSTREL_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
configure_file("${CMAKE_SOURCE_DIR}/packaging/${VOSTREL_APP_ID}.metainfo.xml"
               "${VOSTREL_PACKAGING_DIR}/${VOSTREL_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${VOSTREL_PACKAGING_DIR}/${VOSTREL_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# Icons, drawn by scripts/make-icons.py.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/vostrel.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${VOSTREL_APP_ID}.svg")
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/icons/vostrel-${size}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME "${VOSTREL_APP_ID}.png")
endforeach()

# The manual page and the package's documents, compressed as Debian keeps them (gzip -n: no name or
# time inside, so the bytes do not depend on the day of the build).
configure_file("${CMAKE_SOURCE_DIR}/packaging/vostrel.1" "${VOSTREL_PACKAGING_DIR}/vostrel.1" @ONLY)
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(document vostrel.1 changelog)
  if(document STREQUAL "changelog")
    set(source "${CMAKE_SOURCE_DIR}/packaging/changelog")
  else()
    set(source "${VOSTREL_PACKAGING_DIR}/${document}")
  endif()
  add_custom_command(OUTPUT "${VOSTREL_PACKAGING_DIR}/${document}.gz"
                     COMMAND "${GZIP_PROGRAM}" -9 -n -c "${source}" > "${VOSTREL_PACKAGING_DIR}/${document}.gz"
                     DEPENDS "${source}" VERBATIM)
endforeach()
add_custom_target(packaging_documents ALL DEPENDS "${VOSTREL_PACKAGING_DIR}/vostrel.1.gz"
                                                  "${VOSTREL_PACKAGING_DIR}/changelog.gz")
install(FILES "${VOSTREL_PACKAGING_DIR}/vostrel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${VOSTREL_PACKAGING_DIR}/changelog.gz" "${CMAKE_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VERSION "${VOSTREL_CLIENT_VERSION}")
set(CPACK_PACKAGE_VENDOR "pelicora")
set(CPACK_PACKAGE_CONTACT "pelicora <support@pelicora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download tool for the pelicora cloud photo service")
set(CPACK_PACKAGE_DESCRIPTION
    "Log in by scanning a QR code with your phone, browse the folders stored for your account, preview
pictures and download folders and files to a folder of your choice.")
# The package installs below /usr with the program folder where VOSTREL_INSTALL_PROGRAM_DIR says; DESTDIR
# staging keeps an absolute program folder inside the package's tree.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pelicora.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's CA store verifies every HTTPS connection.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /opt is the system's but not every system has it: the package makes it before unpacking.
if(IS_ABSOLUTE "${program_dir}")
  configure_file("${CMAKE_SOURCE_DIR}/packaging/preinst.in" "${VOSTREL_PACKAGING_DIR}/preinst" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${VOSTREL_PACKAGING_DIR}/preinst")
endif()
# The folders /opt and /usr/bin are the system's: the package carries no entries for them, so dpkg
# never counts them as the package's own (and never tries to remove /opt). A package lists the
# folders it owns only.
configure_file("${CMAKE_SOURCE_DIR}/cmake/DebSystemFolders.cmake.in"
               "${VOSTREL_PACKAGING_DIR}/DebSystemFolders.cmake" @ONLY)
set(CPACK_POST_BUILD_SCRIPTS "${VOSTREL_PACKAGING_DIR}/DebSystemFolders.cmake")
# The package is the same bytes from build to build: unless the packager gives SOURCE_DATE_EPOCH, cpack
# takes the release date of the version's changelog entry (midnight UTC) for every time in the package.
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" release_date "${VOSTREL_RELEASE_DATE}")
set(y "${CMAKE_MATCH_1}")
math(EXPR m "${CMAKE_MATCH_2}")
math(EXPR d "${CMAKE_MATCH_3}")
# Days from 1970-01-01 to the date (the civil-calendar count, with March as the year's first month).
if(m LESS_EQUAL 2)
  math(EXPR y "${y} - 1")
endif()
math(EXPR era "${y} / 400")
math(EXPR yoe "${y} - ${era} * 400")
if(m GREATER 2)
  math(EXPR mp "${m} - 3")
else()
  math(EXPR mp "${m} + 9")
endif()
math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
math(EXPR VOSTREL_SOURCE_DATE_EPOCH "(${era} * 146097 + ${doe} - 719468) * 86400")
file(WRITE "${VOSTREL_PACKAGING_DIR}/CPackProjectConfig.cmake"
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} \"${VOSTREL_SOURCE_DATE_EPOCH}\")\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE "${VOSTREL_PACKAGING_DIR}/CPackProjectConfig.cmake")
include(CPack)
