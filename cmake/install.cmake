# What `cmake --install` puts under the prefix: the two shared objects (versioned, with their
# SONAMEs), the public header with its manual page, the command-line tools with theirs, a pkg-config
# file and a CMake package whose imported target is tarnmail::tarnmail.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNMAIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnmail)

foreach(lib tarnmail tarnplatform)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
set_target_properties(tarnplatform PROPERTIES EXPORT_NAME platform)
target_include_directories(tarnmail INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS tarnmail tarnplatform EXPORT tarnmailTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnmail.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/tarnmail.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

install(EXPORT tarnmailTargets NAMESPACE tarnmail:: DESTINATION ${TARNMAIL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarnmailConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tarnmailConfig.cmake
                              INSTALL_DESTINATION ${TARNMAIL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnmailConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarnmailConfig.cmake
              ${PROJECT_BINARY_DIR}/tarnmailConfigVersion.cmake
        DESTINATION ${TARNMAIL_CMAKE_DIR})

# The prefix is known only when the install runs (`cmake --install --prefix` may name another
# than the configured one), so tarnmail.pc is written then, with absolute paths.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(TARNMAIL_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(TARNMAIL_PC_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TARNMAIL_PC_OUT ${PROJECT_BINARY_DIR}/pkgconfig/tarnmail.pc)
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PC_LIBDIR \"${TARNMAIL_PC_LIBDIR}\")
  set(PC_INCLUDEDIR \"${TARNMAIL_PC_INCLUDEDIR}\")
  set(PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tarnmail.pc.in\" \"${TARNMAIL_PC_OUT}\" @ONLY)
")
install(FILES ${TARNMAIL_PC_OUT} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A command-line tool and its manual page (section 1). Installed tools find the libraries
# through a run path relative to themselves, so the prefix can be moved.
file(RELATIVE_PATH TARNMAIL_BIN_TO_LIB ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
function(tarnmail_install_tool target manual)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${TARNMAIL_BIN_TO_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
