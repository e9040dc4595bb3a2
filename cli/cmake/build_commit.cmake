# Writes OUTPUT, a header defining the short commit id of the sources in SOURCE_DIR: the first
# eight hexadecimal digits of HEAD, or "unknown" outside a git checkout. Run at every build so
# the version text follows new commits; the file is only rewritten when the id changed, so
# nothing recompiles otherwise.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 8 commit)
else()
  set(commit "unknown")
endif()
set(text "// Generated at build time: the short commit id of the build.\n#pragma once\n#define HALCYX_BUILD_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
