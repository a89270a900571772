# Unity builds of the libraries: under a sanitizer most of a source's compile is the headers it
# shares with its neighbours and the code generated for them (the standard library's templates
# above all), so a tree built for one run, such as the ThreadSanitizer one, compiles a layer's
# sources a batch at a time. 0 compiles every source alone (what a dev build does, so a missing
# include still shows).
#
# The sources of a batch share one translation unit. Many sources keep a file-local name by
# convention (the log target `kTarget`) or a small helper of the same name as a neighbour's;
# each such name is made unique per source while it is compiled in a batch, so sources are
# written as if compiled alone. A new clash shows as a redefinition in the batched build: add
# the name here if it is file-local in every source that has it (never a name a header uses).
set(YAVORN_UNITY_BATCH 0 CACHE STRING "Library sources compiled together in a unity build (0: off)")
set(YAVORN_UNITY_FILE_LOCAL_NAMES kTarget kOrganisation kProjects kInvalidRequest
  is_project_type ignored_last_name)
function(yavorn_unity target)
  if(NOT YAVORN_UNITY_BATCH GREATER 0)
    return()
  endif()
  string(CONCAT before "#ifndef YAVORN_UNITY_LOCAL_NAME\n#define YAVORN_UNITY_PASTE(a, b) a##_##b\n"
    "#define YAVORN_UNITY_LOCAL_NAME(a, b) YAVORN_UNITY_PASTE(a, b)\n#endif\n")
  set(after "")
  foreach(name IN LISTS YAVORN_UNITY_FILE_LOCAL_NAMES)
    string(APPEND before "#define ${name} YAVORN_UNITY_LOCAL_NAME(${name}, YAVORN_UNITY_ID)\n")
    string(APPEND after "#undef ${name}\n")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${YAVORN_UNITY_BATCH} UNITY_BUILD_UNIQUE_ID YAVORN_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}" UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
  # GCC takes a source included into a batch for a header, and a header's class with a member
  # of a file-local type is worth a warning; a source's own class is not.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Every layer is one static library made of the sources in its folder. Sources are
# globbed so that adding a unit is adding its two files; the layer's link list is
# what enforces the dependency direction.
function(yavorn_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    yavorn_precompile(${name} agent)
    yavorn_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()
