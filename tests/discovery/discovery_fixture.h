// A clean discovery state per test: empty agent list, idle timers, debug
// off, CAP netmode, a set clock, a recording command runner and (when the
// test can have one) a private /var/run for the mesh lock.
#pragma once

#include "test_support.h" // first: see bus_object_test.cpp

#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "discovery/agent_list.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace korvex_test
{

inline void write_lock_file(long stamp)
{
    FILE *f = fopen(KORVEX_MESH_LOCK_FILE, "wb");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld", stamp);
    fclose(f);
}

class DiscoveryTest : public testing::Test
{
  protected:
    ScopedClock clock{1000};
    ScopedRunner cmds;
    bool have_lock_dir = false;
    std::string no_lock_dir_reason;

    void SetUp() override
    {
        have_lock_dir = fresh_private_var_run(&no_lock_dir_reason);
        reset();
    }
    void TearDown() override { reset(); }

    static void reset()
    {
        AgentListDestory();
        AgentListSetLimit(AGENT_LIST_DEFAULT_MAX);
        uloop_timeout_cancel(&agentDetectTimer);
        uloop_timeout_cancel(&ledBlinkTimer);
        lastMeshLockStatus = 0;
        debug = 0;
        korvex_netmode_set(NETMODE_CAP);
        korvex_mesh_lock_stamp = 0;
    }
    void need_lock_dir()
    {
        if (!have_lock_dir)
            GTEST_SKIP() << "mesh lock: " << no_lock_dir_reason;
    }

    static size_t agent_count()
    {
        size_t n = 0;
        AgentInfo *a;
        list_for_each_entry(a, &agentInfoHead, list)
        {
            ++n;
        }
        return n;
    }
    static AgentInfo *agent(const uint8_t mac[6])
    {
        AgentInfo *a;
        list_for_each_entry(a, &agentInfoHead, list)
        {
            if (memcmp(a->mac, mac, 6) == 0)
                return a;
        }
        return nullptr;
    }
    static AgentInfo *first_agent()
    {
        return list_empty(&agentInfoHead) ? nullptr
                                          : list_first_entry(&agentInfoHead, AgentInfo, list);
    }
    // A report with every text given.
    static void report(const uint8_t mac[6], int rssi, int node_type,
                       const uint8_t *obssid = nullptr, int need_sync = 1)
    {
        static const uint8_t zero[6] = {};
        AddNewAgentToList(mac, rssi, node_type, "ssid-x", "model-y", obssid ? obssid : zero, 4,
                          need_sync);
    }
};

} // namespace korvex_test
