# The ioboard_sim Python package in the ioboard-sim Debian package: the wheel that pip builds from
# python/pyproject.toml (as `pip install ./python` does), unpacked where Debian's python3 finds it.
# pyproject.toml is the package's one source of metadata; its version must be the project's.
set(IOBOARD_PACKAGE_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with pip and setuptools, for the ioboard_sim wheel")
file(STRINGS ${PROJECT_SOURCE_DIR}/python/pyproject.toml python_version_line REGEX "^version = ")
if(NOT python_version_line STREQUAL "version = \"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "python/pyproject.toml has '${python_version_line}'; the project is ${PROJECT_VERSION}")
endif()
set(IOBOARD_PYTHON_WHEEL_DIR ${PROJECT_BINARY_DIR}/packaging/python)
configure_file(${CMAKE_CURRENT_LIST_DIR}/python-package-install.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/python-package-install.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/packaging/python-package-install.cmake)
