# tavimo_interface_headers(<target> <header>...): what links <target> sees
# the headers named here (paths from the folder, included by their names
# alone) and no other header of its folder, which stays the target's own
# (PRIVATE). The named headers are linked into a directory of the build tree
# made for this target alone, so an edit to one shows at once.
function(tavimo_interface_headers target)
  set(interface ${CMAKE_CURRENT_BINARY_DIR}/interface/${target})
  file(REMOVE_RECURSE ${interface})
  file(MAKE_DIRECTORY ${interface})
  foreach(header IN LISTS ARGN)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${interface}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${interface} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
