# The package as a library for other programs. The headers keep the source layout under
# include/qvtel/, and both include roots of the build are kept: include/qvtel for
# "imaging/UnitQvBmp.h" and include/qvtel/platform for "vcl/Classes.h" and "win/Tapi.h".
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qvtel)
set(QV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvtel)

foreach(lib qvplatform qvtel qvsim)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
target_include_directories(qvplatform INTERFACE $<INSTALL_INTERFACE:${QV_INSTALL_INCLUDEDIR}>
                                                $<INSTALL_INTERFACE:${QV_INSTALL_INCLUDEDIR}/platform>)
# libqvtel and libqvsim find libqvplatform beside them wherever the prefix is.
set_target_properties(qvtel qvsim PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS qvplatform qvtel EXPORT qvtelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The simulator, for a host's own tests: the optional component qvtel::sim, in a target file
# of its own so that a host that does not ask for it never meets it.
set_target_properties(qvsim PROPERTIES EXPORT_NAME sim)
install(TARGETS qvsim EXPORT qvtelSimTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Every header of the library folders, found when installing, so folders and headers added
# later are installed without a change here. Test peers (tools/) are not part of the library.
foreach(dir platform ${QV_COMPONENT_DIRS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir})
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${QV_INSTALL_INCLUDEDIR}/${dir}
            FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

# The CMake package: find_package(qvtel) gives qvtel::qvtel (and qvtel::qvplatform);
# find_package(qvtel COMPONENTS sim) adds qvtel::sim.
if(ALSA_FOUND)
  set(QV_WITH_ALSA ON)
else()
  set(QV_WITH_ALSA OFF)
endif()
install(EXPORT qvtelTargets NAMESPACE qvtel:: DESTINATION ${QV_INSTALL_CMAKEDIR})
install(EXPORT qvtelSimTargets NAMESPACE qvtel:: DESTINATION ${QV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qvtelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/cmake/qvtelConfig.cmake
                              INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/qvtelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/qvtelConfig.cmake ${CMAKE_BINARY_DIR}/cmake/qvtelConfigVersion.cmake
        DESTINATION ${QV_INSTALL_CMAKEDIR})

# The pkg-config file: its prefix is found from where it lies, so an install with --prefix works.
set(QV_PC_REQUIRES_PRIVATE "freetype2 fontconfig")
if(QV_WITH_ALSA)
  string(APPEND QV_PC_REQUIRES_PRIVATE " alsa")
endif()
file(RELATIVE_PATH QV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
foreach(pc qvtel qvtel-sim)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/cmake/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Installs into a temporary prefix, checks it, and builds and runs the examples against it
# (through find_package and pkg-config) with the compiler and sanitizers of this build.
if(QV_TESTS)
  add_test(NAME install_host_program
           COMMAND ${CMAKE_COMMAND} -DQV_BUILD_DIR=${CMAKE_BINARY_DIR}
                   -DQV_HOST_DIR=${CMAKE_SOURCE_DIR}/tests/install/host
                   -DQV_EXAMPLES_DIR=${CMAKE_SOURCE_DIR}/examples
                   -DQV_CXX=${CMAKE_CXX_COMPILER} -DQV_CC=${CMAKE_C_COMPILER}
                   -DQV_SANITIZE=${QV_SANITIZE} -DQV_FUZZ=${QV_FUZZ}
                   -DQV_GENERATOR=${CMAKE_GENERATOR} -DQV_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DQV_OBJDUMP=${CMAKE_OBJDUMP} -DQV_FAXMODEMD=$<TARGET_FILE:faxmodemd>
                   "-DQV_HEADER_DIRS=platform;${QV_COMPONENT_DIRS}"
                   -P ${CMAKE_SOURCE_DIR}/tests/install/InstallTest.cmake)
endif()
