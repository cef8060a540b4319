# Include roots that follow the libraries' links. Each library of src/ exposes only its own folder,
# as build/include/<folder>/<folder> (a link to src/<folder>), so "cards/ElecReader.h" is found by
# cards and by what links cards, and by nothing else: a header of a library a target does not
# link fails to compile.
#   varnelle_include_root(target PUBLIC|PRIVATE|INTERFACE)
function(varnelle_include_root target scope)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(REMOVE ${root}/${folder})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()
