# Read by cpack before it writes an archive: every time it stamps is the
# one package.cmake chose, unless the caller set SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TAMLIX_SOURCE_DATE_EPOCH}")
endif()
