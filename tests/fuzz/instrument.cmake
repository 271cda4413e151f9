# A fuzzing build: every target is instrumented for libFuzzer's coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer, any report ending the run; the fuzz targets alone link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BUILD_FUZZERS needs clang, which brings libFuzzer")
endif()
add_compile_options(-O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)

# Clang 14 emits, for the split parts of a coroutine, a function-type check it then cannot assemble ("cannot
# represent a difference across sections"); that one check is left out.
add_compile_options(-fno-sanitize=function)

# Asio 1.74 offers co_await under clang only with libc++'s <experimental/coroutine>; clang 14 handles the
# standard <coroutine> of libstdc++ as well, so Asio is told to use it.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <utility>
#include <boost/asio/awaitable.hpp>
#ifndef BOOST_ASIO_HAS_CO_AWAIT
#error no co_await in Asio
#endif
int main() {}" ASIO_OFFERS_CO_AWAIT)
if(NOT ASIO_OFFERS_CO_AWAIT)
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
