# Builds the nginx module in a copy of the nginx-dev tree: configure (again only when the
# module's description or its libraries change), then nginx's make for the modules alone.
# Arguments: SOURCE (the nginx-dev tree), TREE (the copy), MODULE_DIR, INCS, LIBS ("|"-separated),
# OUTPUT (where the .so goes).
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS ${TREE}/configure)
  file(COPY ${SOURCE}/ DESTINATION ${TREE})
endif()

string(REPLACE "|" " " libs "${LIBS}")
file(READ ${MODULE_DIR}/config module_config)
string(SHA1 configured "${libs}|${INCS}|${MODULE_DIR}|${module_config}")
set(stamp ${TREE}/corvane-configured)
set(previous "")
if(EXISTS ${stamp})
  file(READ ${stamp} previous)
endif()

if(NOT EXISTS ${TREE}/objs/Makefile OR NOT previous STREQUAL configured)
  # --with-compat gives the signature that Debian's binary accepts; leaving modules out would
  # change it, so nothing else is asked for. Threads are for the conversions of large answers.
  set(ENV{CORVANE_NGX_LIBS} "${libs}")
  set(ENV{CORVANE_NGX_INCS} "${INCS}")
  execute_process(
    COMMAND ./configure --with-compat --with-threads --add-dynamic-module=${MODULE_DIR}
    WORKING_DIRECTORY ${TREE}
    OUTPUT_FILE ${TREE}/corvane-configure.log
    ERROR_FILE ${TREE}/corvane-configure.log
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(READ ${TREE}/corvane-configure.log log)
    message(FATAL_ERROR "nginx's configure failed (needs libpcre2-dev and zlib1g-dev):\n${log}")
  endif()
  file(WRITE ${stamp} "${configured}")
endif()

# nginx's rule does not see the archives change, so the module is always linked anew.
file(REMOVE ${TREE}/objs/ngx_http_corvane_module.so)
execute_process(COMMAND make -f objs/Makefile modules
  WORKING_DIRECTORY ${TREE}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nginx's make failed for ngx_http_corvane_module")
endif()
file(COPY_FILE ${TREE}/objs/ngx_http_corvane_module.so ${OUTPUT})
