# Boost and nlohmann/json for a cross build, from Debian's header packages (libboost-dev, nlohmann-json3-dev).
# The compiler gets a directory in the build tree that holds links to those two trees and nothing else:
# pointing it at /usr/include would put the build machine's C library headers before mingw-w64's own.
set(DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${DEBIAN_HEADERS})
foreach(tree boost nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: install libboost-dev and nlohmann-json3-dev")
  endif()
  if(NOT IS_SYMLINK ${DEBIAN_HEADERS}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${DEBIAN_HEADERS}/${tree} SYMBOLIC)
  endif()
endforeach()

file(STRINGS /usr/include/boost/version.hpp boostVersion REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX MATCH "[0-9]+$" boostVersion "${boostVersion}")
if(boostVersion LESS 107400)
  message(FATAL_ERROR "Boost 1.74 or later is needed, /usr/include/boost is ${boostVersion}")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${DEBIAN_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${DEBIAN_HEADERS})
