# The Debian package of this build (cpack -G DEB): ioboard_<version>_armhf.deb from the board
# build, ioboard-sim_<version>_<host architecture>.deb from the host build.
if(IOBOARD_FUZZ)
    return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${IOBOARD_PACKAGE})
set(CPACK_PACKAGE_VERSION ${IOBOARD_VERSION})
set(CPACK_PACKAGE_CONTACT "${IOBOARD_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The serial lines are configured with stty at their first open.
set(package_depends "coreutils (>= 8.0)")

if(IOBOARD_PACKAGE STREQUAL "ioboard")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "I/O controller board program (Modbus slave)")
    set(CPACK_PACKAGE_DESCRIPTION
        "The resident application of the ioboard I/O controller: a Modbus slave on four
RS-485 ports, one RS-232 port and TCP port 502 with its register map in the
board's FRAM, started at boot by systemd (ioboard.service) or by
/etc/init.d/ioboard. It also includes the calibration client ioboard-cal and
the CAN monitor.
/usr/share/doc/ioboard/board.md lists what the board must provide; its register
map is in register-map.md, registers.csv and registers.json beside it.")
    # The maintainer scripts use the helpers of init-system-helpers, invoke-rc.d with
    # --skip-systemd-native among them.
    set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/ioboard/postinst
        ${PROJECT_SOURCE_DIR}/packaging/ioboard/prerm ${PROJECT_SOURCE_DIR}/packaging/ioboard/postrm
        ${PROJECT_SOURCE_DIR}/packaging/ioboard/conffiles)
else()
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulated ioboard I/O controller for a Linux host")
    set(CPACK_PACKAGE_DESCRIPTION
        "ioboard-sim runs the ioboard board program on a simulated board: device models,
serial lines on pseudo-terminals, a simulated CAN bus with three expansion
modules and an HTTP control interface. Point a Modbus master or SCADA at it.
The template unit ioboard-sim@.service runs one simulated board per instance,
so a rack of fifty is systemctl start ioboard-sim@{1..50}; members of the
group ioboard-sim reach each instance's terminals and CAN bus without root,
and ioboard-sim-instance N --endpoints prints where they are.
It also includes the calibration client ioboard-cal and the CAN monitor.
The register map is in /usr/share/doc/ioboard-sim: register-map.md,
registers.csv and registers.json.
The Python 3 module ioboard_sim starts the simulator from a test, sets its
plant and reads its registers over Modbus TCP; with pytest it gives the
fixture ioboard_sim.")
    # The instances run as the system user ioboard-sim, which the postinst makes with adduser.
    set(package_depends "${package_depends}, adduser")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/ioboard-sim/postinst)
    # The Python module is for those who test with it: python3 comes with it unless declined.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3 (>= 3.8)")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pytest")
endif()

if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps knows only the host's libraries; the dependencies of the cross-built programs
    # are worked out at packaging time from what they need (package_depends.cmake).
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    endif()
    set(IOBOARD_PACKAGE_DEPENDS "${package_depends}")
    set(IOBOARD_PACKAGE_OBJDUMP "${CMAKE_OBJDUMP}")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/binaries.txt
         CONTENT "$<TARGET_FILE:ioboard>\n$<TARGET_FILE:ioboard-cal>\n$<TARGET_FILE:can-monitor>\n")
    set(IOBOARD_PACKAGE_BINARIES ${PROJECT_BINARY_DIR}/packaging/binaries.txt)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake.in
                   ${PROJECT_BINARY_DIR}/packaging/package_depends.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/package_depends.cmake)
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${package_depends}")
endif()

include(CPack)
