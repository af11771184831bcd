# Builds the nginx module in a copy of the nginx-dev tree: configure (again only when the
# module's description or its libraries change), then nginx's make for the modules alone.
# Arguments: SOURCE (the nginx-dev tree), TREE (the copy), MODULE_DIR, INCS (the bridge's
# folder), HOST_INCS (the host library's C headers and the generated version, "|"-separated),
# LIBS ("|"-separated), OUTPUT (where the .so goes).
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS ${TREE}/configure)
  file(COPY ${SOURCE}/ DESTINATION ${TREE})
endif()

string(REPLACE "|" " " libs "${LIBS}")
string(REPLACE "|" " " host_incs "${HOST_INCS}")

# Configured as Debian builds its own modules: with the nginx-dev tree's conf_flags (the
# options of Debian's nginx, which make the module's signature, NGX_DEBUG and the modules'
# fields match the binary) and dpkg-buildflags' compiler and linker flags, as Debian's nginx
# adds them (CFLAGS and CPPFLAGS with -fPIC, LDFLAGS with -fPIC, all hardening on). Another
# tree without conf_flags gets the options that match any binary built --with-compat.
set(options --with-compat --with-threads)
if(EXISTS ${SOURCE}/conf_flags)
  execute_process(
    COMMAND bash -c ". '${SOURCE}/conf_flags' && printf '%s\\n' \"\${NGX_CONF_FLAGS[@]}\""
    OUTPUT_VARIABLE conf_flags
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SOURCE}/conf_flags could not be read")
  endif()
  string(STRIP "${conf_flags}" conf_flags)
  string(REPLACE "\n" ";" options "${conf_flags}")
endif()
find_program(dpkg_buildflags dpkg-buildflags)
if(dpkg_buildflags)
  if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
  endif()
  foreach(kind CFLAGS CPPFLAGS LDFLAGS)
    execute_process(COMMAND ${dpkg_buildflags} --get ${kind}
      OUTPUT_VARIABLE ${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  list(APPEND options "--with-cc-opt=${CFLAGS} -fPIC ${CPPFLAGS}" "--with-ld-opt=${LDFLAGS} -fPIC")
endif()

file(READ ${MODULE_DIR}/config module_config)
string(SHA1 configured "${libs}|${INCS}|${host_incs}|${MODULE_DIR}|${module_config}|${options}")
set(stamp ${TREE}/corvane-configured)
set(previous "")
if(EXISTS ${stamp})
  file(READ ${stamp} previous)
endif()

if(NOT EXISTS ${TREE}/objs/Makefile OR NOT previous STREQUAL configured)
  set(ENV{CORVANE_NGX_LIBS} "${libs}")
  set(ENV{CORVANE_NGX_INCS} "${INCS}")
  set(ENV{CORVANE_NGX_HOST_INCS} "${host_incs}")
  execute_process(
    COMMAND ./configure ${options} --add-dynamic-module=${MODULE_DIR}
    WORKING_DIRECTORY ${TREE}
    OUTPUT_FILE ${TREE}/corvane-configure.log
    ERROR_FILE ${TREE}/corvane-configure.log
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(READ ${TREE}/corvane-configure.log log)
    message(FATAL_ERROR "nginx's configure failed (needs nginx-dev's dependencies, such as "
                        "libpcre2-dev, libssl-dev and zlib1g-dev):\n${log}")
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
