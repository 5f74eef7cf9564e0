# Installs the build into a temporary prefix, then builds the host program in host/ against it
# twice, through find_package(qvtel) and through pkg-config, and runs both builds. The host is
# built with this build's compiler and sanitizers: sanitized libraries need a sanitized program.
# Run with cmake -P; QV_BUILD_DIR, QV_HOST_DIR, QV_CXX, QV_CC, QV_SANITIZE, QV_FUZZ, QV_GENERATOR,
# QV_SOURCE_DIR and QV_HEADER_DIRS (the library folders whose headers are installed).
cmake_minimum_required(VERSION 3.20)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

string(RANDOM LENGTH 8 tag)
set(tmp /tmp)
if(DEFINED ENV{TMPDIR})
  set(tmp $ENV{TMPDIR})
endif()
set(work ${tmp}/qvtel-install-${tag})
set(prefix ${work}/prefix)
file(REMOVE_RECURSE ${work})

set(flags "")
if(QV_SANITIZE)
  string(APPEND flags " -fsanitize=address,undefined -fno-sanitize-recover=undefined")
endif()
if(QV_FUZZ)
  string(APPEND flags " -fsanitize=fuzzer-no-link")
endif()

run_step("cmake --install" ${CMAKE_COMMAND} --install ${QV_BUILD_DIR} --prefix ${prefix})
# Every header of the library folders, in the source layout, new folders and headers too.
foreach(dir ${QV_HEADER_DIRS})
  file(GLOB_RECURSE headers RELATIVE ${QV_SOURCE_DIR} ${QV_SOURCE_DIR}/${dir}/*.h)
  foreach(header ${headers})
    if(NOT EXISTS ${prefix}/include/qvtel/${header})
      message(FATAL_ERROR "not installed: include/qvtel/${header}")
    endif()
  endforeach()
endforeach()
file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib*)
list(GET libdirs 0 libdir)
foreach(lib qvtel qvplatform)
  if(NOT EXISTS ${libdir}/lib${lib}.so.1)
    message(FATAL_ERROR "no soname link lib${lib}.so.1 in ${libdir}")
  endif()
endforeach()
set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})

# Through find_package.
run_step("configuring the host with find_package"
         ${CMAKE_COMMAND} -S ${QV_HOST_DIR} -B ${work}/cmake-host -G ${QV_GENERATOR}
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${QV_CXX} -DCMAKE_C_COMPILER=${QV_CC}
         "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run_step("building the host with find_package" ${CMAKE_COMMAND} --build ${work}/cmake-host)
run_step("running the find_package host" ${run_env} ${work}/cmake-host/host)
message(STATUS "find_package host: ${step_output}")

# Through pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
run_step("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
         ${PKG_CONFIG} --cflags --libs qvtel)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san_flags UNIX_COMMAND "${flags}")
run_step("building the host with pkg-config"
         ${QV_CXX} -std=c++20 ${san_flags} ${QV_HOST_DIR}/Host.cpp -o ${work}/pc-host ${pc_flags})
run_step("running the pkg-config host" ${run_env} ${work}/pc-host)
message(STATUS "pkg-config host: ${step_output}")

file(REMOVE_RECURSE ${work})
