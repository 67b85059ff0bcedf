# The project's version is the newest release in CHANGELOG.md: the first
# entry there must be the release of VERSION, with a date, so that nothing
# is listed above the version the artifacts are named for; and the built
# manual pages and Debian changelog name that version.
file(STRINGS ${CHANGELOG} headings REGEX "^## ")
list(GET headings 0 newest)
if(NOT newest MATCHES "^## ${VERSION} \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)$")
  message(FATAL_ERROR "the newest entry of CHANGELOG.md is \"${newest}\", not the release of "
    "the project's version ${VERSION}")
endif()
foreach(page ${PAGE} ${CHINESE_PAGE})
  file(STRINGS ${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"Tamlix ${VERSION}\"")
    message(FATAL_ERROR "${page} names another version: ${title}")
  endif()
endforeach()
if(DEBIAN_CHANGELOG AND EXISTS ${DEBIAN_CHANGELOG})
  file(STRINGS ${DEBIAN_CHANGELOG} first LIMIT_COUNT 1)
  if(NOT first MATCHES "^tamlix \\(${VERSION}\\) unstable")
    message(FATAL_ERROR "the Debian changelog begins \"${first}\"")
  endif()
endif()
