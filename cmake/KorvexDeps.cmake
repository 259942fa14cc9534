# Third-party dependencies. json-c and mbedtls always come from the system;
# libubox/libubus come from platform/ unless KORVEX_SYSTEM_LIBS is on.
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
add_library(Korvex::jsonc ALIAS PkgConfig::JSONC)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/rsa.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(Korvex::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(Korvex::mbedcrypto PROPERTIES
  IMPORTED_LOCATION "${MBEDCRYPTO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MBEDTLS_INCLUDE_DIR}")

find_package(Threads REQUIRED)

# Korvex::ubox, Korvex::blobmsg_json, Korvex::ubus: our stand-ins, or the
# installed libraries (a router SDK's staging dir, or our stand-ins installed
# into a prefix given by CMAKE_PREFIX_PATH).
function(korvex_resolve_bus_libs)
  # Korvex::bus_c: the include path of src/core/ubus_c.h, the one way C++
  # code here includes libubox and libubus (headers only, links nothing).
  add_library(korvex_bus_c INTERFACE)
  add_library(Korvex::bus_c ALIAS korvex_bus_c)
  target_include_directories(korvex_bus_c INTERFACE ${PROJECT_SOURCE_DIR}/src
    $<TARGET_PROPERTY:Korvex::ubus,INTERFACE_INCLUDE_DIRECTORIES>)
  if(NOT KORVEX_SYSTEM_LIBS)
    add_library(Korvex::ubox ALIAS ubox)
    add_library(Korvex::blobmsg_json ALIAS blobmsg_json)
    add_library(Korvex::ubus ALIAS ubus)
    return()
  endif()
  find_path(UBOX_INCLUDE_DIR libubox/uloop.h REQUIRED)
  find_path(UBUS_INCLUDE_DIR libubus.h REQUIRED)
  find_library(UBOX_LIBRARY ubox REQUIRED)
  find_library(BLOBMSG_JSON_LIBRARY blobmsg_json REQUIRED)
  find_library(UBUS_LIBRARY ubus REQUIRED)
  foreach(lib ubox blobmsg_json ubus)
    string(TOUPPER ${lib} LIB)
    add_library(Korvex::${lib} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Korvex::${lib} PROPERTIES
      IMPORTED_LOCATION "${${LIB}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${UBOX_INCLUDE_DIR};${UBUS_INCLUDE_DIR}")
  endforeach()
  set_property(TARGET Korvex::blobmsg_json APPEND PROPERTY INTERFACE_LINK_LIBRARIES Korvex::ubox Korvex::jsonc)
  set_property(TARGET Korvex::ubus APPEND PROPERTY INTERFACE_LINK_LIBRARIES Korvex::ubox)
endfunction()
