# What the packages hold and how CPack makes them: a Debian package of the
# tool and its manual page for Linux (cpack -G DEB), and a zip of
# Tamlix.exe, the README and the licence for Windows (cpack -G ZIP).  The
# workflow presets "package" and "package-windows" run the whole of it.
set(CPACK_PACKAGE_NAME tamlix)
set(CPACK_PACKAGE_VENDOR "The Tamlix developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "take apart and rebuild game containers")
set(CPACK_PACKAGE_DESCRIPTION
  "Tamlix copies the game program that a container file carries as one
text-framed part into a file of its own, and writes a new container from an
existing one and a new program.  It prints its messages in Simplified
Chinese.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Windows users open text files in Notepad: CR LF line ends, .txt names,
  # and a byte-order mark on the Chinese guide, so that it reads as UTF-8
  # whatever the ANSI code page.  Its name is ASCII: the zip stores a name
  # in the encoding of the build's locale, which a bare machine leaves C.
  string(ASCII 239 187 191 utf8_bom)
  foreach(pair README.md:README.txt README.zh-CN.md:README.zh-CN.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 source)
    list(GET pair 1 target)
    file(READ ${CMAKE_SOURCE_DIR}/${source} text)
    string(REPLACE "\n" "\r\n" text "${text}")
    if(target STREQUAL "README.zh-CN.txt")
      string(PREPEND text "${utf8_bom}")
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/${target} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${source})
    install(FILES ${CMAKE_BINARY_DIR}/${target} DESTINATION .)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tamlix-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tamlix developers <tamlix@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # Debian's documentation for the package: its copyright and changelog,
  # compressed as Debian keeps them, with no time stamp.
  set(doc ${CMAKE_BINARY_DIR}/doc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND ${GZIP} -9nkf ${doc}/changelog
    DEPENDS ${doc}/changelog)
  add_custom_target(package_documents ALL DEPENDS ${doc}/changelog.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# Archives stamp every file with a time, and two builds of one commit must
# give the same bytes: the time is SOURCE_DATE_EPOCH where the caller sets
# it, else the last commit's, else, where there is no git, the date of the
# latest release in CHANGELOG.md.  CPack reads it from the environment when
# it writes the archives (packaging/cpack_time.cmake).
function(days_from_civil year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR yoe "${year} - ${era} * 400")
  math(EXPR doy "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

set(source_date "$ENV{SOURCE_DATE_EPOCH}")
if(NOT source_date MATCHES "^[0-9]+$")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE source_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT source_date MATCHES "^[0-9]+$")
  file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md released
    REGEX "^## [0-9.]+ \\([0-9]+-[0-9]+-[0-9]+\\)$" LIMIT_COUNT 1)
  string(REGEX REPLACE ".*\\(0*([0-9]+)-0*([0-9]+)-0*([0-9]+)\\)$" "\\1;\\2;\\3" date "${released}")
  list(GET date 0 year)
  list(GET date 1 month)
  list(GET date 2 day)
  days_from_civil(${year} ${month} ${day} days)
  math(EXPR source_date "${days} * 86400")
endif()
set(CPACK_TAMLIX_SOURCE_DATE_EPOCH ${source_date})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_time.cmake)

include(CPack)
