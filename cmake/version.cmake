# The project version for the tools and the packages: project(VERSION), and from a git checkout
# also its description, so that two builds of different commits never share a version.
# IOBOARD_VERSION must sort as a Debian version: 0.9.0 from a tarball, 0.9.0+git.<describe> from git.
set(IOBOARD_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_description OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(git_result EQUAL 0 AND NOT git_description STREQUAL "v${PROJECT_VERSION}")
        # A hyphen would start a Debian revision, and a leading v is no digit.
        string(REGEX REPLACE "^v" "" git_description "${git_description}")
        string(REPLACE "-" "." git_description "${git_description}")
        set(IOBOARD_VERSION "${PROJECT_VERSION}+git.${git_description}")
    endif()
endif()
message(STATUS "ioboard version ${IOBOARD_VERSION}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/generated/version.h @ONLY)
add_library(ioboard_version INTERFACE)
target_include_directories(ioboard_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
