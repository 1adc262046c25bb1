# What `cmake --install` hands a user, in the GNUInstallDirs layout:
#   bin/tarvex                            the runner (Linux build)
#   lib/quel_trelk.so                     the module (Linux build)
#   bin/quel_trelk.dll                    the module (Windows build)
#   include/quel_trelk/                   the host interface the module is built
#                                         against and the exported platform layer
#   share/doc/quel_trelk/                 README, docs/, examples/
# Tests, benchmarks and tools stay out.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # The DLL alone, without an import library: a host loads it by name.
  install(FILES $<TARGET_FILE:quel_trelk> DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS quel_trelk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS tarvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/host/include/tarvex_api.h ${PROJECT_SOURCE_DIR}/host/include/vs_types.h
              ${PROJECT_SOURCE_DIR}/platform/vs_platform.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quel_trelk)
# The documents keep the clone's relative places, so their links hold.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/quickstart.md ${PROJECT_SOURCE_DIR}/docs/scripting.md
              ${PROJECT_SOURCE_DIR}/docs/reference.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.lua")
