# CHANGELOG.md is the one record of the releases: the newest entry of the
# form "## 1.1.0 (2026-12-25)" gives the project's version and date, and
# every entry becomes an entry of the Debian changelog.  Included before
# project(), so that the version reaches it.

# The releases, newest first, as "VERSION;YYYY-MM-DD" pairs in OUT.
function(tamlix_releases out)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../CHANGELOG.md headings
    REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9]+-[0-9]+-[0-9]+\\)$")
  set(releases "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^## ([0-9.]+) \\(([0-9-]+)\\)$" "\\1;\\2" release "${heading}")
    list(APPEND releases "${release}")
  endforeach()
  if(NOT releases)
    message(FATAL_ERROR "CHANGELOG.md lists no release as \"## 1.2.3 (YYYY-MM-DD)\"")
  endif()
  set(${out} "${releases}" PARENT_SCOPE)
endfunction()

tamlix_releases(releases)
list(GET releases 0 TAMLIX_VERSION)
list(GET releases 1 TAMLIX_RELEASE_DATE)

# The days from 1970-01-01 to YEAR-MONTH-DAY, in OUT.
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

# DATE (YYYY-MM-DD) as its YEAR, MONTH and DAY, and as the DAYS from
# 1970-01-01, set in the caller's scope.
macro(parse_date date)
  string(REGEX REPLACE "^0*([0-9]+)-0*([0-9]+)-0*([0-9]+)$" "\\1;\\2;\\3" parts "${date}")
  list(GET parts 0 year)
  list(GET parts 1 month)
  list(GET parts 2 day)
  days_from_civil(${year} ${month} ${day} days)
endmacro()

# DATE (YYYY-MM-DD) as a Debian changelog writes it, MINUTES past
# midnight UTC, in OUT.
function(debian_date date minutes out)
  parse_date("${date}")
  math(EXPR weekday "(${days} + 4) % 7") # 1970-01-01 was a Thursday
  set(weekdays "Sun;Mon;Tue;Wed;Thu;Fri;Sat")
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month_index "${month} - 1")
  set(months "Jan;Feb;Mar;Apr;May;Jun;Jul;Aug;Sep;Oct;Nov;Dec")
  list(GET months ${month_index} month_name)
  string(LENGTH "${day}" digits)
  if(digits EQUAL 1)
    set(day "0${day}")
  endif()
  if(minutes LESS 10)
    set(minutes "0${minutes}")
  endif()
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:${minutes}:00 +0000" PARENT_SCOPE)
endfunction()

# TEXT as the lines of a Debian changelog item: "  * " then the words,
# wrapped within 78 columns, each further line indented by four.
function(debian_item text out)
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(lines "")
  set(line "  *")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 78 AND NOT line STREQUAL "  *")
      string(APPEND lines "${line}\n")
      set(line "    ${word}")
    else()
      set(line "${line} ${word}")
    endif()
  endforeach()
  set(${out} "${lines}${line}\n" PARENT_SCOPE)
endfunction()

# Adds the bullet gathered in ITEM, if any, to BODY as a Debian item; a
# macro, so that it works on the caller's ITEM and BODY.
macro(end_item)
  if(NOT item STREQUAL "")
    debian_item("${item}" text)
    string(APPEND body "${text}")
    set(item "")
  endif()
endmacro()

# Writes the Debian changelog of every release in CHANGELOG.md to PATH:
# each bullet an item, with its Markdown code marks taken off, signed by
# MAINTAINER on the release's date: at midnight, or where older releases
# came out on that same day, a minute past for each of them, as Debian
# wants each entry signed later than the one before.
function(write_debian_changelog path package maintainer)
  tamlix_releases(releases)
  # One list element a line: the marks that CMake lists take for their own
  # are held apart until the text is written.
  file(READ ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../CHANGELOG.md content)
  string(REPLACE ";" "@semicolon@" content "${content}")
  string(REPLACE "[" "@open@" content "${content}")
  string(REPLACE "]" "@close@" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(entries "")
  set(current "")
  set(item "")
  set(body "")
  foreach(line IN LISTS lines ITEMS "## end")
    if(line MATCHES "^## ")
      end_item()
      if(NOT current STREQUAL "")
        list(FIND releases "${current}" at)
        math(EXPR at "${at} + 1")
        list(GET releases ${at} date)
        list(LENGTH releases length)
        set(same_day 0)
        foreach(older RANGE ${at} ${length} 2)
          if(older LESS length AND NOT older EQUAL at)
            list(GET releases ${older} older_date)
            if(older_date STREQUAL date)
              math(EXPR same_day "${same_day} + 1")
            endif()
          endif()
        endforeach()
        debian_date("${date}" ${same_day} signed)
        string(APPEND entries "${package} (${current}) unstable; urgency=medium\n\n${body}\n"
          " -- ${maintainer}  ${signed}\n\n")
      endif()
      set(current "")
      set(body "")
      if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(")
        set(current "${CMAKE_MATCH_1}")
      endif()
    elseif(NOT current STREQUAL "" AND line MATCHES "^- (.*)")
      end_item()
      string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
    elseif(NOT current STREQUAL "" AND NOT item STREQUAL "" AND line MATCHES "^  +(.*)")
      string(REPLACE "`" "" more "${CMAKE_MATCH_1}")
      string(APPEND item " ${more}")
    elseif(NOT current STREQUAL "" AND line STREQUAL "")
      end_item()
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" entries "${entries}")
  string(REPLACE "@semicolon@" ";" entries "${entries}")
  string(REPLACE "@open@" "[" entries "${entries}")
  string(REPLACE "@close@" "]" entries "${entries}")
  file(WRITE ${path} "${entries}")
endfunction()
