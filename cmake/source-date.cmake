# lcutil_source_date(OUT): the date that generated files carry, in seconds
# since the epoch, so that building the same sources again gives the same
# bytes: SOURCE_DATE_EPOCH when the environment sets it, else the time of
# the source tree's last commit, else (a tree without its history) a fixed
# date.
#
# Also a script, for a look from the shell:
#   cmake -DSOURCE_DIR=DIR -P cmake/source-date.cmake
set(LCUTIL_FIXED_SOURCE_DATE 1767225600)  # 2026-01-01 00:00 UTC

function(lcutil_source_date out source_dir)
  set(date "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT date MATCHES "^[0-9]+$" AND EXISTS "${source_dir}/.git")
    # The tree may belong to another user than the one who builds it.
    execute_process(COMMAND git -c "safe.directory=${source_dir}" -C "${source_dir}" log -1 --format=%ct
      OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(date "")
    endif()
  endif()
  if(NOT date MATCHES "^[0-9]+$")
    set(date ${LCUTIL_FIXED_SOURCE_DATE})
  endif()
  set(${out} ${date} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  lcutil_source_date(date "${SOURCE_DIR}")
  message("${date}")
endif()
