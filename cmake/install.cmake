# Install rules: the program, its manual page, the library with its one public
# header, a CMake package (find_package(libvesk) -> libvesk::libvesk) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(VESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libvesk)

install(TARGETS mvesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BUILD_SHARED_LIBS AND NOT VESK_SYSTEM_LIBDIR)
  # The installed program finds the library beside it wherever the prefix is.
  file(RELATIVE_PATH vesk_bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(mvesk PROPERTIES INSTALL_RPATH "$ORIGIN/${vesk_bin_to_lib}")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/doc/mvesk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS libvesk EXPORT libveskTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libvesk)
install(EXPORT libveskTargets NAMESPACE libvesk:: DESTINATION ${VESK_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libveskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libveskConfig.cmake INSTALL_DESTINATION ${VESK_CMAKE_DIR})
# Before 1.0 a minor version may break the interface: 0.05 accepts 0.05.x only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libveskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libveskConfig.cmake
              ${PROJECT_BINARY_DIR}/libveskConfigVersion.cmake
        DESTINATION ${VESK_CMAKE_DIR})

# pkg-config: the directories are given relative to the installed .pc file
# (${pcfiledir}), so that a prefix chosen at install time (cmake --install
# --prefix) holds; absolute install directories are written as they are.
set(VESK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH vesk_pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" vesk_pc_up "${vesk_pc_up}")
  set(VESK_PC_PREFIX "\${pcfiledir}/${vesk_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VESK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VESK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# A static library brings the C++ runtime that it needs along only when it is
# named, so that a C program links with the plain --libs too.
set(VESK_PC_LIBS_EXTRA "")
if(NOT BUILD_SHARED_LIBS)
  set(VESK_PC_LIBS_EXTRA " -lstdc++ -lm")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/libvesk.pc.in ${PROJECT_BINARY_DIR}/libvesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libvesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
