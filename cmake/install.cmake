# What `cmake --install` puts where: the programs that were built, the
# documents with the example systemd unit, and the example configuration
# where sorvend looks for it by default.
include(GNUInstallDirs)

if(TARGET sorvend)
  install(TARGETS sorvend RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
if(TARGET tsindexer)
  install(TARGETS tsindexer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/conf/sorvend.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Empty: /etc/halvern for the prefixes /usr and /usr/local, whose sorvend
# reads /etc/halvern/sorvend.cfg.xml by default, else <prefix>/etc/halvern.
set(SORVEND_CONFIG_DIR "" CACHE PATH "Where cmake --install puts sorvend.cfg.xml")
file(GLOB SORVEND_EXAMPLE_CONFIG CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/conf/sorvend.cfg.xml)
if(SORVEND_EXAMPLE_CONFIG)
  install(FILES ${SORVEND_EXAMPLE_CONFIG} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # Decided at install time, when the prefix is known; an operator's edited
  # configuration is never overwritten.
  install(CODE "
    set(dir \"${SORVEND_CONFIG_DIR}\")
    if(NOT dir)
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
        set(dir /etc/halvern)
      else()
        set(dir \"\${CMAKE_INSTALL_PREFIX}/etc/halvern\")
      endif()
    endif()
    if(EXISTS \"\$ENV{DESTDIR}\${dir}/sorvend.cfg.xml\")
      message(STATUS \"Keeping: \$ENV{DESTDIR}\${dir}/sorvend.cfg.xml\")
    else()
      file(INSTALL \"${SORVEND_EXAMPLE_CONFIG}\" DESTINATION \"\${dir}\")
    endif()
  ")
endif()
