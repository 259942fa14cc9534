// The mesh lock file as other pairing processes leave it: any content (up
// to and beyond the 32 bytes read) against a clock that moves. The status
// is 0 or a stamp still inside the hold time, and the check follows it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_entry.h"
#include "core/clock.h"
#include "core/mesh_lock.h"
#include "fuzz_env.h"

namespace
{

int32_t g_now;
int32_t fixed_clock()
{
    return g_now;
}

void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("fuzz_lock_file", fuzz_env::VAR_RUN, argc, argv);
    korvex_set_uptime_source(fixed_clock);
    return 0;
}

// Input: 4 bytes of clock, 1 byte of own stamp choice, then the file (or
// no file at all when the choice byte says so).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint32_t clock;
    memcpy(&clock, data, 4);
    g_now = static_cast<int32_t>(clock);
    const uint8_t choice = data[4];
    data += 5;
    size -= 5;

    unlink(KORVEX_MESH_LOCK_FILE);
    if (choice != 0xff) {
        int fd = open(KORVEX_MESH_LOCK_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        require(fd >= 0, "lock file in the private /var/run");
        require(write(fd, data, size) == static_cast<ssize_t>(size), "lock file written");
        close(fd);
    }
    long status = korvexMeshLockStatus();
    // Our own stamp: the one in the file, or another one.
    korvex_mesh_lock_stamp = choice & 1 ? status : static_cast<long>(g_now) - 7;
    int check = korvex_mesh_lock_check();

    require(status == 0 || status >= static_cast<long>(g_now) - KORVEX_MESH_LOCK_HOLD,
            "an expired stamp reported as held");
    require(check == 0 || check == -1, "check result");
    require((check == 0) == (status == 0 || status == korvex_mesh_lock_stamp),
            "check disagrees with the status");
    if (choice == 0xff)
        require(status == 0, "no file but a lock");

    // Unlocking never removes another process's lock.
    int un = korvex_mesh_unlock();
    bool exists = access(KORVEX_MESH_LOCK_FILE, F_OK) == 0;
    if (un == -1)
        require(exists || choice == 0xff, "a foreign lock was removed");
    else
        require(!exists, "an own or expired lock stayed after unlock");
    return 0;
}
