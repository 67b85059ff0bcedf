# What the packages hold and how CPack makes them: a Debian package of the
# tool and its manual page for Linux (cpack -G DEB), and a zip of
# Tamlix.exe, the guides, the licence and two batch files to drop files on
# (Tamlix-extract.bat and Tamlix-pack.bat) for Windows (cpack -G ZIP).  The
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
  # Windows users open text files in Notepad: the users' guides
  # (packaging/guide.md, guide.zh-CN.md) go as plain text, made from the
  # Markdown at build time by pandoc (packaging/plain.lua) and made ready
  # for Notepad (packaging/plain_text.py): prose within 78 columns, code
  # whole, CR LF, and a byte-order mark, so that they read as UTF-8
  # whatever the ANSI code page.  Their names are ASCII: the zip stores a
  # name in the encoding of the build's locale, which a bare machine
  # leaves C.  Without pandoc the zip holds no guides.
  find_program(PANDOC pandoc)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(PANDOC)
    set(guides "")
    foreach(language "" .zh-CN)
      set(guide ${CMAKE_BINARY_DIR}/README${language})
      set(source ${CMAKE_SOURCE_DIR}/packaging/guide${language}.md)
      add_custom_command(OUTPUT ${guide}.txt
        COMMAND ${PANDOC} --from=gfm --to=plain --wrap=none
          --lua-filter=${CMAKE_SOURCE_DIR}/packaging/plain.lua
          --output=${guide}.plain ${source}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/plain_text.py
          ${guide}.plain ${guide}.txt
        DEPENDS ${source} ${CMAKE_SOURCE_DIR}/packaging/plain.lua
          ${CMAKE_SOURCE_DIR}/packaging/plain_text.py
        VERBATIM)
      list(APPEND guides ${guide}.txt)
    endforeach()
    add_custom_target(guides ALL DEPENDS ${guides})
    install(FILES ${guides} DESTINATION .)
  else()
    message(STATUS "pandoc missing: the Windows zip gets no guides")
  endif()
  # The batch files: one source with the job set in each, written in the
  # code page that cmd reads them in (packaging/batch_file.py).
  set(batch_files "")
  foreach(job extract pack)
    set(batch_file ${CMAKE_BINARY_DIR}/Tamlix-${job}.bat)
    add_custom_command(OUTPUT ${batch_file}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/batch_file.py
        ${CMAKE_SOURCE_DIR}/packaging/drop.bat ${job} ${batch_file}
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/drop.bat ${CMAKE_SOURCE_DIR}/packaging/batch_file.py
      VERBATIM)
    list(APPEND batch_files ${batch_file})
  endforeach()
  add_custom_target(batch_files ALL DEPENDS ${batch_files})
  install(FILES ${batch_files} DESTINATION .)
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
  string(REPLACE "\n" "\r\n" licence "${licence}")
  file(WRITE ${CMAKE_BINARY_DIR}/LICENSE.txt "${licence}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)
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
  write_debian_changelog(${doc}/changelog tamlix "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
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
  parse_date("${TAMLIX_RELEASE_DATE}")
  math(EXPR source_date "${days} * 86400")
endif()
set(CPACK_TAMLIX_SOURCE_DATE_EPOCH ${source_date})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_time.cmake)

include(CPack)
