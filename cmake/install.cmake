# Install rules: the library, its headers, pkg-config and CMake package files,
# the tools and the man pages, all laid out by GNUInstallDirs.
include(CMakePackageConfigHelpers)

option(REVOZAVOZ_INSTALL "Add the install rules" ${PROJECT_IS_TOP_LEVEL})

include(${CMAKE_CURRENT_LIST_DIR}/man_pages.cmake)

if(NOT REVOZAVOZ_INSTALL)
  return()
endif()

set(revozavoz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/revozavoz)

# The file is its own SONAME, so there is no namelink to install.
if(REVOZAVOZ_BUILD_SHARED)
  install(TARGETS revozavoz EXPORT revozavozTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  )
endif()
# The archive sits next to the shared library with a namelink, so that
# -lrevozavoz (the .pc file's then) picks the one the link asks for: the
# shared library normally, the archive with -static.
if(REVOZAVOZ_BUILD_STATIC)
  install(TARGETS revozavoz_static EXPORT revozavozTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  )
  if(REVOZAVOZ_BUILD_SHARED)
    file(CREATE_LINK revozavoz.so.1 ${PROJECT_BINARY_DIR}/librevozavoz.so SYMBOLIC)
    install(FILES ${PROJECT_BINARY_DIR}/librevozavoz.so
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    )
  endif()
  set(REVOZAVOZ_PC_LIBS "-lrevozavoz")
else()
  set(REVOZAVOZ_PC_LIBS "-l:revozavoz.so.1")
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/include/revozavoz.h
  ${PROJECT_SOURCE_DIR}/include/revozavoz.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
)

install(EXPORT revozavozTargets
  NAMESPACE revozavoz::
  DESTINATION ${revozavoz_cmake_dir}
  COMPONENT development
)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/revozavozConfig.cmake.in
  ${PROJECT_BINARY_DIR}/revozavozConfig.cmake
  INSTALL_DESTINATION ${revozavoz_cmake_dir}
)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/revozavozConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/revozavozConfig.cmake
  ${PROJECT_BINARY_DIR}/revozavozConfigVersion.cmake
  DESTINATION ${revozavoz_cmake_dir}
  COMPONENT development
)

# The prefix is known only at install time (cmake --install --prefix), so the
# .pc file is written then, from the prefix actually used.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(revozavoz_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(revozavoz_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(REVOZAVOZ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(REVOZAVOZ_PC_LIBDIR [[${revozavoz_pc_LIBDIR}]])
  set(REVOZAVOZ_PC_INCLUDEDIR [[${revozavoz_pc_INCLUDEDIR}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(REVOZAVOZ_PC_LIBS [[${REVOZAVOZ_PC_LIBS}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/revozavoz.pc.in]] [[${PROJECT_BINARY_DIR}/revozavoz.pc]] @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/revozavoz.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development
)

# revozavoz-sim brings its own install rule (tools/sim).
# The library is found next to an installed program wherever the tree is
# installed or moved; under /usr, or in a folder the toolchain links from by
# default, the loader finds it anyway, and a distribution's package must carry
# no search path of its own.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" revozavoz_system_libdir)
foreach(program IN ITEMS revozavoz-cli revozavoz-example-daemon)
  if(NOT TARGET ${program})
    continue()
  endif()
  if(revozavoz_system_libdir EQUAL -1 AND NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set_property(TARGET ${program} PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endforeach()

# The tools' pages go with the tools, the library's with its headers.
if(REVOZAVOZ_BUILD_TOOLS)
  install(DIRECTORY ${REVOZAVOZ_MAN_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT tools)
endif()
install(DIRECTORY ${REVOZAVOZ_MAN_DIR}/man3 DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
