# Run at every build (cmake -P): writes OUTPUT, a header defining
# ZELT_GIT_DESCRIPTION as `git describe --always --dirty` of SOURCE_DIR, or
# as "" where there is no git or no checkout (a tarball, a copy without
# .git, a checkout owned by another user that git refuses to read). The file
# is rewritten only when the text changes, so a build of the same commit
# compiles nothing again.
set(description "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    set(description "${output}")
  endif()
endif()
set(text "#pragma once\n// Generated at build time by cmake/git_description.cmake.\n#define ZELT_GIT_DESCRIPTION \"${description}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
