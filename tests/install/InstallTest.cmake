# Installs the build into a temporary prefix and checks what a host meets there: every header,
# the libraries with their soname links, no spandsp among the production libraries' NEEDED
# entries, the qvzm tool. Then builds the examples (examples/) through find_package(qvtel), one
# of them also through pkg-config, and a host's test through find_package(qvtel COMPONENTS sim),
# none of them setting the C++ level, and runs them all (RunExamples.sh).
# The hosts are built with this build's compiler and sanitizers: sanitized libraries need a
# sanitized program. Run with cmake -P; QV_BUILD_DIR, QV_HOST_DIR, QV_EXAMPLES_DIR, QV_CXX,
# QV_CC, QV_SANITIZE, QV_FUZZ, QV_GENERATOR, QV_SOURCE_DIR, QV_OBJDUMP, QV_FAXMODEMD and
# QV_HEADER_DIRS (the library folders whose headers are installed).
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
foreach(lib qvtel qvplatform qvsim)
  if(NOT EXISTS ${libdir}/lib${lib}.so.1)
    message(FATAL_ERROR "no soname link lib${lib}.so.1 in ${libdir}")
  endif()
endforeach()
# The production libraries carry no simulator: spandsp is the simulator's alone.
foreach(lib qvtel qvplatform)
  run_step("objdump -p lib${lib}.so" ${QV_OBJDUMP} -p ${libdir}/lib${lib}.so.1)
  string(REGEX MATCHALL "NEEDED[ \t]+[^\n]+" needed "${step_output}")
  if(NOT needed)
    message(FATAL_ERROR "objdump -p lib${lib}.so.1 shows no NEEDED entries")
  endif()
  if(needed MATCHES "spandsp")
    message(FATAL_ERROR "lib${lib}.so.1 links the simulator's spandsp: ${needed}")
  endif()
  message(STATUS "lib${lib}.so.1: ${needed}")
endforeach()
if(NOT EXISTS ${prefix}/bin/qvzm)
  message(FATAL_ERROR "qvzm is not installed in bin/")
endif()
run_step("the installed qvzm" ${prefix}/bin/qvzm --help)
set(run_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})

# The examples and the host's test, through find_package.
foreach(project examples host)
  if(project STREQUAL examples)
    set(src ${QV_EXAMPLES_DIR})
  else()
    set(src ${QV_HOST_DIR})
  endif()
  run_step("configuring the ${project} with find_package"
           ${CMAKE_COMMAND} -S ${src} -B ${work}/${project} -G ${QV_GENERATOR}
           -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${QV_CXX} -DCMAKE_C_COMPILER=${QV_CC}
           "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
  run_step("building the ${project} with find_package" ${CMAKE_COMMAND} --build ${work}/${project})
endforeach()
run_step("running the host's test on qvtel::sim" ${run_env} ${work}/host/host)
message(STATUS "host on qvtel::sim: ${step_output}")

# One example through pkg-config, with nothing but what pkg-config gives.
find_program(PKG_CONFIG pkg-config REQUIRED)
run_step("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
         ${PKG_CONFIG} --cflags --libs qvtel)
string(STRIP "${step_output}" pc_flags)
if(NOT pc_flags MATCHES "-std=c\\+\\+20")
  message(FATAL_ERROR "pkg-config qvtel gives no C++ level: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san_flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${work}/pkg-config)
run_step("building tiff_bmp with pkg-config"
         ${QV_CXX} ${san_flags} ${QV_EXAMPLES_DIR}/tiff_bmp.cpp -o ${work}/pkg-config/tiff_bmp ${pc_flags})

run_step("running the examples" ${run_env} bash ${QV_SOURCE_DIR}/tests/install/RunExamples.sh
         ${work}/examples ${work}/pkg-config ${QV_FAXMODEMD} ${work}/run)
message(STATUS "examples:\n${step_output}")

file(REMOVE_RECURSE ${work})
