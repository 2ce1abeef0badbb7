# How the driver links the C++ libraries it is built on.
#
# The node plugin runs on every node of a cluster, so its resident memory is paid once per node.
# Loaded as Debian's shared libraries, gRPC, protobuf and abseil (about forty files) cost more
# resident memory in relocations, symbol tables and the code pages around every touched function
# than the code that runs. Linked from Debian's static archives into the executable, only the
# members the driver uses come along, and the executable loads little besides the C library and
# OpenSSL. VELLOMIR_STATIC_DEPS=OFF links the shared libraries instead (quicker links while
# developing); sanitizer and fuzzing builds always do, since their runtimes expect it.
#
# Every target uses these interface targets instead of the packages' own, so one executable
# never holds both a static and a shared copy of a library:
#   vellomir_grpc      gRPC (without its TLS credentials: the driver serves on a Unix socket or
#                      plain TCP) and protobuf
#   vellomir_fmt       fmt (its code compiled here when static: Debian ships no static archive
#                      of it)
#   vellomir_yaml_cpp  yaml-cpp
#   vellomir_pugixml   pugixml
option(VELLOMIR_STATIC_DEPS "Link gRPC, protobuf, abseil, yaml-cpp and pugixml statically" ON)
if(VELLOMIR_SANITIZE OR VELLOMIR_FUZZ)
  set(VELLOMIR_STATIC_DEPS OFF)
endif()

# vellomir_shipped_executable(target): the link of an executable that is shipped. libstdc++ is
# linked in as well (nothing it loads is C++ any more); the linker drops unreferenced sections,
# keeps the archives' symbols out of the dynamic symbol table and packs relative relocations
# (glibc 2.36), which shrinks what the loader touches at start-up.
function(vellomir_shipped_executable target)
  if(NOT VELLOMIR_STATIC_DEPS)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections
                      -Wl,--exclude-libs,ALL -Wl,-z,pack-relative-relocs -Wl,-O1 -Wl,--as-needed)
endfunction()

find_package(yaml-cpp REQUIRED)
add_library(vellomir_grpc INTERFACE)
add_library(vellomir_fmt INTERFACE)
add_library(vellomir_yaml_cpp INTERFACE)
add_library(vellomir_pugixml INTERFACE)

if(NOT VELLOMIR_STATIC_DEPS)
  target_link_libraries(vellomir_grpc INTERFACE gRPC::grpc++_unsecure protobuf::libprotobuf)
  target_link_libraries(vellomir_fmt INTERFACE fmt::fmt)
  target_link_libraries(vellomir_yaml_cpp INTERFACE yaml-cpp)
  target_link_libraries(vellomir_pugixml INTERFACE pugixml)
  return()
endif()

# An imported target for each static archive, found where the packages installed them.
function(vellomir_static_archive out name)
  find_library(VELLOMIR_ARCHIVE_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
  add_library(vellomir::static_${name} STATIC IMPORTED)
  set_target_properties(vellomir::static_${name} PROPERTIES
    IMPORTED_LOCATION ${VELLOMIR_ARCHIVE_${name}})
  set(${out} ${${out}} vellomir::static_${name} PARENT_SCOPE)
endfunction()

set(_grpc_archives)
foreach(name grpc++_unsecure grpc_unsecure gpr upb re2 cares address_sorting protobuf z)
  vellomir_static_archive(_grpc_archives ${name})
endforeach()
# gRPC's and protobuf's abseil parts: the linker takes only the members they reference.
get_target_property(_grpc_archive vellomir::static_grpc_unsecure IMPORTED_LOCATION)
get_filename_component(_archive_dir ${_grpc_archive} DIRECTORY)
file(GLOB _absl_archives RELATIVE ${_archive_dir} ${_archive_dir}/libabsl_*.a)
foreach(archive ${_absl_archives})
  string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" name ${archive})
  vellomir_static_archive(_grpc_archives ${name})
endforeach()
# The archives refer to each other in cycles; the group is searched until nothing is missing.
string(JOIN "," _grpc_group ${_grpc_archives})
target_link_libraries(vellomir_grpc INTERFACE "$<LINK_GROUP:RESCAN,${_grpc_group}>"
                      Threads::Threads ${CMAKE_DL_LIBS} rt m)

# fmt's code compiled once (cmake/fmt_compiled.cc) rather than in every file that formats.
add_library(vellomir_fmt_compiled STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_compiled.cc)
target_include_directories(vellomir_fmt_compiled SYSTEM PUBLIC
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(vellomir_fmt INTERFACE vellomir_fmt_compiled)
set(_yaml)
vellomir_static_archive(_yaml yaml-cpp)
target_link_libraries(vellomir_yaml_cpp INTERFACE ${_yaml})
target_include_directories(vellomir_yaml_cpp INTERFACE
  $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
set(_pugixml)
vellomir_static_archive(_pugixml pugixml)
target_link_libraries(vellomir_pugixml INTERFACE ${_pugixml})

