# Writes version_stamp.h with the build settings: the release version, the source revision and
# the UTC build time. The file is rewritten only when the revision changes, so an ordinary
# rebuild does not relink everything. Outside a git checkout the revision is all zeros.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(old "")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" old REGEX "VELLOMIR_GIT_COMMIT ")
endif()
if(NOT old MATCHES "${commit}")
  string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(WRITE "${OUTPUT}" "// Generated at build time; do not edit.\n#pragma once\n"
       "#define VELLOMIR_DRIVER_VERSION \"${VERSION}\"\n"
       "#define VELLOMIR_GIT_COMMIT \"${commit}\"\n"
       "#define VELLOMIR_BUILD_DATE \"${build_date}\"\n")
endif()
