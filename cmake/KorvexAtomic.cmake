# Korvex::atomic: what a 64-bit std::atomic needs to link. Nothing on most
# targets; libatomic where the compiler calls out for it (GCC on 32-bit MIPS
# and ARM, for instance). Found by trying, not by a list of targets.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
set(KORVEX_ATOMIC_PROBE [=[
#include <atomic>
#include <cstdint>
std::atomic<int64_t> value{0};
int main() { value.fetch_add(3); int64_t e = 3; return value.compare_exchange_strong(e, 1) ? 0 : 1; }
]=])
check_cxx_source_compiles("${KORVEX_ATOMIC_PROBE}" KORVEX_ATOMIC64_BUILTIN)
add_library(korvex_atomic INTERFACE)
add_library(Korvex::atomic ALIAS korvex_atomic)
if(NOT KORVEX_ATOMIC64_BUILTIN)
  cmake_push_check_state()
  list(APPEND CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${KORVEX_ATOMIC_PROBE}" KORVEX_ATOMIC64_LIBATOMIC)
  cmake_pop_check_state()
  if(NOT KORVEX_ATOMIC64_LIBATOMIC)
    message(FATAL_ERROR "std::atomic<int64_t> links neither alone nor with -latomic")
  endif()
  target_link_libraries(korvex_atomic INTERFACE atomic)
endif()
