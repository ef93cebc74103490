# cmake -DOUT=... -DTEMPLATE=... -DVERSION=... -DBUILD_TIME=... -DKEY_FILE=... -DNEXT_KEY_FILE=...
#       -P build_texts.cmake
# The build texts of an agent whose release keys were made during the build: the key texts are
# read from the files then, written as velmar_agent_executable writes its own.
foreach(v OUT TEMPLATE VERSION BUILD_TIME KEY_FILE NEXT_KEY_FILE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build_texts.cmake: ${v} not set")
  endif()
endforeach()

function(_literal out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

file(READ "${KEY_FILE}" key)
file(READ "${NEXT_KEY_FILE}" next_key)
string(STRIP "${key}" key)
string(STRIP "${next_key}" next_key)
_literal(BT_VERSION "${VERSION}")
_literal(BT_BUILD_TIME "${BUILD_TIME}")
_literal(BT_RELEASE_KEY "${key}\n")
_literal(BT_NEXT_RELEASE_KEY "${next_key}\n")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
