# Installs the build in BUILD into a fresh PREFIX, checks what landed
# there, and runs the installed tool once: extracting SAMPLE must give
# EXPECTED byte for byte.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed bin/Tamlix share/man/man1/Tamlix.1.gz share/man/zh_CN/man1/Tamlix.1.gz
                  share/doc/tamlix/copyright
                  share/doc/tamlix/changelog.gz)
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

execute_process(COMMAND "${PREFIX}/bin/Tamlix" "${SAMPLE}" "${PREFIX}/sample.bas"
                RESULT_VARIABLE status OUTPUT_VARIABLE printed)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed tool failed (${status}): ${printed}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/sample.bas" "${EXPECTED}"
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the installed tool extracted other bytes than ${EXPECTED}")
endif()
