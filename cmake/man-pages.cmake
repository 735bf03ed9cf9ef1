# Manual pages, all made one way: help2man on each program's --help and --version, run where the
# program runs (under the emulator in a cross build). The board program takes no options: its page
# comes from packaging/ioboard/ioboard.help through a script that answers as the program would.
# Without help2man no page is made (a package then lacks them, which its check reports).
find_program(IOBOARD_HELP2MAN help2man)
if(NOT IOBOARD_HELP2MAN)
    message(STATUS "help2man not found: no manual pages")
    return()
endif()
set(man_build_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages "")

# ioboard_man_page(NAME SECTION "WHAT IT IS" RUNNER [DEPENDS...]): NAME.SECTION.gz from RUNNER.
function(ioboard_man_page name section what runner)
    set(page ${man_build_dir}/${name}.${section})
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${IOBOARD_MAN_DATE}
                               ${IOBOARD_HELP2MAN} --no-info --section=${section} --name=${what}
                               --output=${page} ${runner}
                       COMMAND gzip -9nf ${page}
                       DEPENDS ${ARGN} ${runner} VERBATIM
                       COMMENT "Manual page ${name}(${section})")
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    set(man_pages ${man_pages} ${page}.gz PARENT_SCOPE)
endfunction()

# A script named after the target that runs it: help2man takes the page's name from it.
function(ioboard_man_runner target out)
    set(runner ${man_build_dir}/run/${target})
    string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    file(GENERATE OUTPUT ${runner}
         CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                          WORLD_EXECUTE)
    set(${out} ${runner} PARENT_SCOPE)
endfunction()

# The date on the pages: the commit's, so that a rebuild of one version makes the same pages.
execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE IOBOARD_MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT IOBOARD_MAN_DATE)
    string(TIMESTAMP IOBOARD_MAN_DATE "%s" UTC)
endif()

ioboard_man_runner(ioboard-cal cal_runner)
ioboard_man_page(ioboard-cal 1 "calibrates an ioboard's analog inputs and metering over a serial line"
                 ${cal_runner} ioboard-cal)
ioboard_man_runner(can-monitor monitor_runner)
ioboard_man_page(can-monitor 1 "watches and sends frames on the simulated ioboard CAN bus" ${monitor_runner}
                 can-monitor)
if(IOBOARD_SIM)
    ioboard_man_runner(ioboard-sim sim_runner)
    ioboard_man_page(ioboard-sim 1 "runs the ioboard board program on a simulated board" ${sim_runner}
                     ioboard-sim)
    ioboard_man_page(ioboard-sim-instance 1 "runs one simulated ioboard of a rack, or prints its endpoints"
                     ${IOBOARD_INSTANCE_SCRIPT})
    ioboard_man_page(ioboard-sim-wireshark-profile 1
                     "puts the Wireshark profile and dissectors for ioboard-sim captures in place"
                     ${IOBOARD_WIRESHARK_SCRIPT})
else()
    set(board_runner ${man_build_dir}/run/ioboard)
    file(WRITE ${board_runner}.in
         "#!/bin/sh\n"
         "case \"$1\" in\n"
         "--version) echo \"ioboard @IOBOARD_VERSION@\" ;;\n"
         "*) cat '${PROJECT_SOURCE_DIR}/packaging/ioboard/ioboard.help' ;;\n"
         "esac\n")
    configure_file(${board_runner}.in ${board_runner} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
    ioboard_man_page(ioboard 8 "the resident application of the ioboard I/O controller" ${board_runner}
                     ${PROJECT_SOURCE_DIR}/packaging/ioboard/ioboard.help)
endif()
add_custom_target(man-pages ALL DEPENDS ${man_pages})
