# Install rules. One build makes one package: the simulator with the tools on the host
# (IOBOARD_SIM on), the board program with the tools and its start-up files otherwise.
# The fuzz build has only its targets and makes no package.
if(IOBOARD_FUZZ)
    return()
endif()
# Installed like a Debian package unless told otherwise: /usr, and then /etc for the init script.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
if(IOBOARD_SIM)
    set(IOBOARD_PACKAGE ioboard-sim)
else()
    set(IOBOARD_PACKAGE ioboard)
endif()
set(IOBOARD_MAINTAINER "ioboard developers <ioboard@example.com>" CACHE STRING "Maintainer of the packages")
set(package_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${IOBOARD_PACKAGE})
set(systemd_unit_dir lib/systemd/system)
set(udev_rules_dir lib/udev/rules.d)
# What the board needs, and the register map as a master's engineer imports it (both packages).
set(package_docs docs/board.md docs/register-map.md docs/registers.csv docs/registers.json
                 docs/modbus-security.md)

install(TARGETS ioboard-cal can-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(IOBOARD_SIM)
    install(TARGETS ioboard-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES packaging/ioboard-sim/ioboard-sim@.service DESTINATION ${systemd_unit_dir})
    # The instance script, with the version its --version prints.
    set(IOBOARD_INSTANCE_SCRIPT ${PROJECT_BINARY_DIR}/packaging/ioboard-sim-instance)
    configure_file(packaging/ioboard-sim/instance ${IOBOARD_INSTANCE_SCRIPT} @ONLY)
    install(PROGRAMS ${IOBOARD_INSTANCE_SCRIPT} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES README.md ${package_docs} DESTINATION ${package_doc_dir})
    # The Wireshark profile and dissectors, and the command that puts them in place for a user.
    set(IOBOARD_WIRESHARK_DATA_DIR ${CMAKE_INSTALL_FULL_DATADIR}/ioboard-sim/wireshark)
    set(IOBOARD_WIRESHARK_SCRIPT ${PROJECT_BINARY_DIR}/packaging/ioboard-sim-wireshark-profile)
    configure_file(packaging/wireshark/ioboard-sim-wireshark-profile ${IOBOARD_WIRESHARK_SCRIPT} @ONLY)
    install(PROGRAMS ${IOBOARD_WIRESHARK_SCRIPT} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES packaging/wireshark/ioboard-sim.lua DESTINATION ${IOBOARD_WIRESHARK_DATA_DIR})
    install(FILES packaging/wireshark/profile/preferences packaging/wireshark/profile/colorfilters
                  packaging/wireshark/profile/dfilter_buttons DESTINATION ${IOBOARD_WIRESHARK_DATA_DIR}/profile)
    include(${CMAKE_CURRENT_LIST_DIR}/python-package.cmake)
    file(GLOB scenario_examples ${PROJECT_SOURCE_DIR}/examples/*.yaml)
    install(FILES ${scenario_examples} DESTINATION ${package_doc_dir}/examples)
else()
    install(TARGETS ioboard RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
    install(FILES packaging/ioboard/ioboard.service DESTINATION ${systemd_unit_dir})
    install(FILES packaging/ioboard/60-ioboard.rules DESTINATION ${udev_rules_dir})
    # /etc/init.d is outside the prefix: the staging root of the package, or DESTDIR, holds it.
    install(PROGRAMS packaging/ioboard/ioboard.init DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d RENAME ioboard)
    # The secure port's folder: the CA, the board's certificate and key go here, for root alone.
    install(DIRECTORY DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ioboard/tls
            DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    install(FILES packaging/ioboard/roles.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ioboard/tls
            PERMISSIONS OWNER_READ OWNER_WRITE)
    # Those modes are meant: lintian is told so.
    install(FILES packaging/ioboard/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ioboard)
    install(FILES ${package_docs} DESTINATION ${package_doc_dir})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/man-pages.cmake)

# Every Debian package carries its copyright and a changelog in its documentation folder.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip of the package changelog failed")
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz packaging/copyright DESTINATION ${package_doc_dir})
