# Layers see only the folders they may include. Includes name their folder ("core/regmap.h"), so a
# layer's include directory is a folder in the build tree holding links to its own source folders
# alone; a target reaches another layer's headers only by linking that layer's target.
#
#   ioboard_layer_folders(TARGET FOLDER...)   e.g. ioboard_layer_folders(ioboard_core core)
#                                                   ioboard_layer_folders(sim_chips sim/chips)
function(ioboard_layer_folders target)
    get_target_property(type ${target} TYPE)
    set(scope PUBLIC)
    if(type STREQUAL "INTERFACE_LIBRARY")
        set(scope INTERFACE)
    elseif(type STREQUAL "EXECUTABLE")
        set(scope PRIVATE)
    endif()
    set(root ${CMAKE_BINARY_DIR}/layers/${target})
    foreach(folder IN LISTS ARGN)
        get_filename_component(parent ${root}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        if(NOT EXISTS ${root}/${folder})
            file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(${target} ${scope} ${root})
endfunction()
