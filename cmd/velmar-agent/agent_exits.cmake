# The built executable's basic commands and their exit codes, run as a release is run: on the
# target (under its emulator in a cross build). cmake -DEXE=... [-DEMULATOR=...] -DDIR=...
# -DVERSION=... -DSTATIC=ON|OFF -P agent_exits.cmake
set(failures 0)
# check(<name> <want exit> <stdout regex> <stderr regex> <args>...)
function(check name want out_re err_re)
  execute_process(COMMAND ${EMULATOR} ${EXE} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc STREQUAL "${want}" OR NOT out MATCHES "${out_re}" OR NOT err MATCHES "${err_re}")
    message(SEND_ERROR "${name}: exit ${rc} (want ${want})\nstdout: ${out}\nstderr: ${err}")
  endif()
endfunction()

if(VERSION STREQUAL "")
  set(VERSION dev)
endif()
string(REPLACE "." "\\." version_re "${VERSION}")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/none ${DIR}/connected ${DIR}/waiting)
file(WRITE ${DIR}/connected/status.json
     [[{"version":"1.2.3","node_id":"n-1","platform":"linux","phase":"connected","connected":true}]])
file(WRITE ${DIR}/waiting/status.json
     [[{"platform":"linux","phase":"need_token","connected":false,"last_error":"no token"}]])

check(version 0 "^${version_re}\n$" "^$" version)
# The notices of everything linked in; a static executable carries the C library too.
set(notices "OpenSSL.*c-ares.*GCC runtime")
if(STATIC)
  set(notices "${notices}.*GNU C Library")
endif()
check(licenses 0 "${notices}" "^$" licenses)
check("status, connected" 0 "\"connected\": true" "^$" status --platform linux --run-dir
      ${DIR}/connected)
check("status, not connected" 3 "\"last_error\": \"no token\"" "^$" status --platform linux
      --run-dir ${DIR}/waiting)
check("status, no file" 4 "^$" "^no status \\(agent not running\\?\\): " status --platform linux
      --run-dir ${DIR}/none)
check("unknown command" 78 "^$" "." no-such-command)
file(REMOVE_RECURSE ${DIR})
