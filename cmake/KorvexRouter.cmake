# What a simulated router runs, in one list. The target korvex-router builds
# all of it (scripts/demo.sh builds only that target), and the build tree's
# korvex-router.list names each program's built file and its path inside the
# router, which sim/routersim checks (up, start, wifi, check) and mounts. A
# program routers need is added here and nowhere else.
#   KEY|TARGET|PATH IN THE ROUTER|WHAT IT IS
set(KORVEX_ROUTER_PROGRAMS
  "daemon|korvex-discovery|/usr/sbin/korvex-discovery|the daemon"
  "ubusd|ubusd|/usr/sbin/ubusd|the bus broker"
  "ubus|ubus_cli|/usr/bin/ubus|the ubus tool"
  "inject|korvex-wifi-inject|/usr/bin/korvex-wifi-inject|the Wi-Fi event injector"
  "cloudsync|korvex_cloudsync_sim|/usr/sbin/korvex-cloudsync-sim|the cloud-sync stand-in"
  "procd|korvex_procd_sim|/usr/sbin/korvex-procd-sim|the procd stand-in")

# The list's lines: KEY, built file, router path, what it is, tab-separated;
# a tree that builds no router has the one line "none<TAB>REASON" instead.
set(_list "# What a simulated router runs (cmake/KorvexRouter.cmake): key, built file, path in the router, what it is.\n")
if(KORVEX_NO_ROUTERS_REASON)
  string(APPEND _list "none\t${KORVEX_NO_ROUTERS_REASON}\n")
else()
  add_custom_target(korvex-router)
  foreach(entry ${KORVEX_ROUTER_PROGRAMS})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 key)
    list(GET fields 1 target)
    list(GET fields 2 dst)
    list(GET fields 3 what)
    add_dependencies(korvex-router ${target})
    string(APPEND _list "${key}\t$<TARGET_FILE:${target}>\t${dst}\t${what}\n")
  endforeach()
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/korvex-router.list CONTENT "${_list}")
unset(_list)
