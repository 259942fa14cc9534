#include "mesh/re_status.h"

#include <cstdio>
#include <memory>
#include <string>

#include "core/cmd.h"
#include "core/mac.h"
#include "core/log.h"
#include "mesh/node_list.h"

#ifndef KORVEX_UBUS_SOCKET
#define KORVEX_UBUS_SOCKET ""
#endif

const ReStatusEntry re_status_table[] = {
    {RE_STATUS_IDLE, "idle"},   {RE_STATUS_INIT, "init"},       {RE_STATUS_CONNECTED, "connected"},
    {RE_STATUS_SYNCD, "syncd"}, {RE_STATUS_SUCCESS, "success"}, {RE_STATUS_FAILED, "failed"},
    {0xFFFFFFFFu, "null"},
};

// Kept between calls and reset by blob_buf_init, so a second report must not start building before
// the first call has returned.
static struct blob_buf korvex_status_buf;

const char *re_status2str(uint32_t status)
{
    // The sentinel ends the search and supplies its own text: status 3 gives "syncd", while 9
    // matches no entry and gives "null".
    const ReStatusEntry *e = re_status_table;
    for (; e->status != 0xFFFFFFFFu; e++) {
        if (e->status == status)
            return e->text;
    }
    return e->text;
}

int korvex_re_status_change(const uint8_t *mac, uint8_t status)
{
    if (mac == nullptr)
        return -1;
    MeshNode *node = korvex_mesh_node_find(mac);
    if (node == nullptr) {
        korvex_log(LOG_ERR, "invalid node: %s\n", ether_sprintf(mac));
        return -1;
    }
    korvex_log(LOG_ERR, "%s mac: %s status %s\n", "korvex_re_status_change", ether_sprintf(mac),
               re_status2str(status));

    // The script always learns the node's own MAC, also when the report
    // came in under its second address.
    std::string cmd = "/usr/sbin/vorlink.sh mesh_status " +
                      korvex_shell_quote(korvex_mac_text(node->mac, MacStyle::UpperBare).c_str()) +
                      ' ' + korvex_shell_quote(re_status2str(status));
    korvex_exec_cmd(cmd);

    // Recorded before the bus call, so the node keeps the new status even when the service cannot
    // be reached. The return value reflects the bus report alone, not the script.
    node->node_status = status;
    return korvex_mqtt_ubus_re_status_send(node->mac, status);
}

int korvex_mqtt_ubus_re_status_send(const uint8_t *mac, int32_t status)
{
    if (mac == nullptr)
        return -1;
    blob_buf_init(&korvex_status_buf, 0);
    const char *text = ether_sprintf(mac);
    blobmsg_add_string(&korvex_status_buf, "mac", text);
    blobmsg_add_u32(&korvex_status_buf, "status", static_cast<uint32_t>(status));

    int ret = ubus_call(KORVEX_MQTT_OBJECT, KORVEX_MQTT_METHOD, korvex_status_buf.head,
                        KORVEX_MQTT_TIMEOUT_MS, nullptr);
    if (ret == 0) {
        korvex_log(LOG_INFO, "ubus call %s %s '{\"mac\":\"%s\", \"status\":%d}', succeed!!\n",
                   KORVEX_MQTT_OBJECT, KORVEX_MQTT_METHOD, ether_sprintf(mac), status);
        return 0;
    }
    korvex_log(LOG_ERR, "ubus call %s %s '{\"mac\":\"%s\", \"status\":%d}', failed!!\n",
               KORVEX_MQTT_OBJECT, KORVEX_MQTT_METHOD, ether_sprintf(mac), status);
    // Folds both a local failure and a positive ubus status code into -1.
    return -1;
}

const char *korvex_ubus_socket()
{
    return KORVEX_UBUS_SOCKET[0] != '\0' ? KORVEX_UBUS_SOCKET : nullptr;
}

int ubus_call(const char *path, const char *method, struct blob_attr *msg, int timeout,
              ubus_data_handler_t cb)
{
    if (path == nullptr || method == nullptr || msg == nullptr)
        return -1;
    // The unique_ptr frees the connection on every return below, including a failed lookup.
    std::unique_ptr<ubus_context, decltype(&ubus_free)> ctx(ubus_connect(korvex_ubus_socket()),
                                                            ubus_free);
    if (!ctx) {
        korvex_log(LOG_ERR, "connect ubus socket failed");
        return -1;
    }
    // Ids are assigned by the bus at run time, so the path is resolved anew for each call.
    uint32_t id = 0;
    if (ubus_lookup_id(ctx.get(), path, &id) != 0) {
        korvex_log(LOG_ERR, "cann't found ubus object(%s)\n", path);
        return -1;
    }
    // Blocks until the answer or the timeout in milliseconds; the final -1 means that no file
    // descriptor is passed along.
    return ubus_invoke_fd(ctx.get(), id, method, msg, cb, nullptr, timeout, -1);
}
