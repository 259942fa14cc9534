#include "mesh/mesh_state.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/log.h"
#include "core/timebase.h"

namespace
{
bool mesh_active;
}

bool korvex_mesh_active()
{
    return mesh_active;
}

void korvex_mesh_set_active(bool active)
{
    mesh_active = active;
}

int korvex_check_interface_ifup(const char *ifname)
{
    korvex::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    // Either flag counts: some drivers report RUNNING before UP settles.
    return (ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) ? 1 : 0;
}

int korvex_wait_interface_ifup(const char *ifname)
{
    for (int check = 1;; check++) {
        if (korvex_check_interface_ifup(ifname) == 1)
            return 0;
        if (check >= KORVEX_IFUP_CHECKS)
            break;
        korvex_sleep_ms(KORVEX_IFUP_PAUSE_MS);
    }
    korvex_log(LOG_ERR, "get interface status error<%s>, korvex_mesh init failed!",
               korvex_strerror(errno).c_str());
    return -1;
}
