# Installs the build into a staging folder (DESTDIR) under the given prefix and
# checks that the installed program runs and reports this version.
# Arguments: -DBUILD_DIR=... -DSTAGE=... -DPREFIX=... -DVERSION=...
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
set(installed "${STAGE}${PREFIX}/bin/zelk")
if(NOT EXISTS "${installed}" OR IS_DIRECTORY "${installed}")
  message(FATAL_ERROR "not installed: ${installed}\n${out}")
endif()
execute_process(COMMAND "${installed}" --version
                RESULT_VARIABLE failed OUTPUT_VARIABLE version_text ERROR_VARIABLE err)
if(failed OR NOT version_text MATCHES "${VERSION}")
  message(FATAL_ERROR "${installed} --version gave ${failed}: ${version_text}${err}")
endif()
file(REMOVE_RECURSE "${STAGE}")
