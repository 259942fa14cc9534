/* Requests: calls, lookups, object registration, and serving incoming calls. */
#include "libubus-internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Builds requests in the shared scratch buffer, sends them, and waits for the status message that
   ends each synchronous one. Data replies reach the callbacks stored in the request while
   ubus_complete_request polls the socket, and lookups and registration use raw callbacks to read
   the top-level attributes. The other half serves incoming calls: it finds the object and method,
   runs the handler and answers with a status unless the handler defers or the caller wants none. A
   request must be built and sent before anything else uses the scratch buffer, and its sequence
   number must be advanced before it is started. */
static int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer)
{
    /* Everything the caller had set in the request is wiped here, callbacks included. They
       therefore have to be set after this function returns, which is early enough because replies
       are only read later, from the polling code. */
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    INIT_LIST_HEAD(&req->pending);
    req->peer = peer;
    /* This must be the number already written into the scratch message. Replies are matched on
       sequence and peer together, so callers increment request_seq while building and not again
       before this point. */
    req->seq = ctx->request_seq;
    req->fd = -1;
    req->ctx = ctx;

    int r = ubus_send_scratch(ctx, true);
    if (r == -2)
        return UBUS_STATUS_INVALID_ARGUMENT;
    if (r < 0)
        return UBUS_STATUS_CONNECTION_FAILED;
    /* The request is linked only after a successful send, so a failed start leaves nothing on the
       context's list that points to a caller's stack variable. */
    list_add_tail(&req->list, &ctx->requests);
    return 0;
}

int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout)
{
    int64_t deadline = now_ms() + timeout;
    int ret = UBUS_STATUS_TIMEOUT;

    /* While blocked is set, the reply and connection-loss code leave complete_cb alone, and it is
       run once at the end of this function. The raised stack depth makes incoming calls queue up
       instead of running handlers in the middle of the wait. */
    req->blocked = true;
    ctx->stack_depth++;
    while (!req->status_msg) {
        if (ctx->sock.fd < 0 || ctx->sock.eof) {
            ret = UBUS_STATUS_CONNECTION_FAILED;
            break;
        }
        struct pollfd p = {.fd = ctx->sock.fd, .events = POLLIN};
        int wait = -1;
        /* The remaining time is worked out again on each round, so unrelated traffic cannot extend
           the wait. With a timeout of 30000 and 12000 ms gone, poll gets 18000. A passed deadline
           still polls once with 0 and so picks up messages that are already there, and a timeout
           of 0 waits indefinitely. */
        if (timeout != 0) {
            int64_t left = deadline - now_ms();
            wait = left > 0 ? (int)left : 0;
        }
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            ret = UBUS_STATUS_TIMEOUT;
            break;
        }
        int got = ubus_poll_messages(ctx);
        if (got < 0) {
            /* Left for the socket callback to report; this request ends here. */
            ctx->sock.eof = true;
            ret = UBUS_STATUS_CONNECTION_FAILED;
            break;
        }
    }
    ctx->stack_depth--;
    req->blocked = false;
    /* No status arrived, so the request is still linked. It has to come off the list before
       returning, because it may live on the caller's stack and a late reply would otherwise find
       it. */
    if (!req->status_msg) {
        list_del_init(&req->list);
        req->status_msg = true;
        req->status_code = ret;
    }
    ret = req->status_code;
    if (req->complete_cb)
        req->complete_cb(req, ret);
    /* Calls queued during the wait are run here only when the socket is not in uloop. With a
       registered socket, queue_invoke has set a timer that does it, and at a greater depth the
       outermost request takes care of them. */
    if (ctx->stack_depth == 0 && !list_empty(&ctx->pending) && !ctx->sock.registered)
        ubus_process_pending(ctx);
    return ret;
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
    (void)ctx;
    /* Replies are handled from the socket callback; nothing to arrange. */
    req->blocked = false;
}

/* Once unlinked, the request can no longer be matched by a reply, so later data and status for it
   are dropped. The complete callback is not run. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
    (void)ctx;
    list_del_init(&req->list);
    req->cancelled = true;
}

int ubus_sync_request(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer,
                      int timeout)
{
    /* Both fields are saved because ubus_start_request clears the whole request. Callers can thus
       fill them in with an initialiser before calling. */
    ubus_data_handler_t raw = req->raw_data_cb;
    void *priv = req->priv;
    int ret = ubus_start_request(ctx, req, peer);
    if (ret)
        return ret;
    req->raw_data_cb = raw;
    req->priv = priv;
    return ubus_complete_request(ctx, req, timeout);
}

/* ---- calls ---- */

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                         struct blob_attr *msg, struct ubus_request *req, int fd)
{
    /* Descriptors are not carried by this broker; the contract is that we own it now. */
    if (fd >= 0)
        close(fd);
    /* The request is cleared before the first check, so it holds defined values and an empty list
       link even when the call is refused. */
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    if (!method)
        return UBUS_STATUS_INVALID_ARGUMENT;

    struct uw_buf *b = ubus_scratch();
    /* The object id also serves as the peer in the header, and ubus_start_request stores the same
       value so that the replies match. */
    uw_reset(b, UBUS_MSG_INVOKE, ++ctx->request_seq, obj);
    uw_put_u32(b, UBUS_ATTR_OBJID, obj);
    uw_put_string(b, UBUS_ATTR_METHOD, method);
    uw_put(b, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL, msg ? blob_len(msg) : 0);
    return ubus_start_request(ctx, req, obj);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
                   struct blob_attr *msg, ubus_data_handler_t cb, void *priv, int timeout, int fd)
{
    struct ubus_request req;
    int ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
    if (ret)
        return ret;
    /* Setting the callback after the send loses no reply, since nothing reads the socket until
       ubus_complete_request polls it. */
    req.data_cb = cb;
    req.priv = priv;
    return ubus_complete_request(ctx, &req, timeout);
}

/* ---- lookups ---- */

struct lookup_priv {
    /* Either id is set, and the callback is then not used, or cb receives each object found. */
    ubus_lookup_handler_t cb;
    void *priv;
    uint32_t *id;
};

static void lookup_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct lookup_priv *lp = req->priv;
    struct uw_attr tb[UW_ATTR_MAX];
    const uint8_t *root = (const uint8_t *)msg;
    /* The low 24 bits of the root header hold the attribute's length including the header, and the
       data is padded to a multiple of 4. A length of 13 is thus parsed as 16 bytes. A message
       without an object id is ignored. */
    if (uw_parse(root, uw_pad(uw_be32(root) & 0x00ffffffu), tb) < 0 || !tb[UBUS_ATTR_OBJID].raw)
        return;
    uint32_t id = uw_u32(&tb[UBUS_ATTR_OBJID]);
    if (lp->id) {
        *lp->id = id;
        return;
    }
    /* The path and signature point into the received message, so a lookup callback must copy
       whatever it wants to keep after it returns. */
    struct ubus_object_data od = {
        .id = id,
        .type_id = tb[UBUS_ATTR_OBJTYPE].raw ? uw_u32(&tb[UBUS_ATTR_OBJTYPE]) : 0,
        .path = tb[UBUS_ATTR_OBJPATH].raw ? uw_str(&tb[UBUS_ATTR_OBJPATH]) : NULL,
        .signature = (struct blob_attr *)tb[UBUS_ATTR_SIGNATURE].raw,
    };
    if (lp->cb)
        lp->cb(req->ctx, &od, lp->priv);
}

static int do_lookup(struct ubus_context *ctx, const char *path, struct lookup_priv *lp)
{
    struct uw_buf *b = ubus_scratch();
    uw_reset(b, UBUS_MSG_LOOKUP, ++ctx->request_seq, 0);
    /* Without a path attribute the request asks for all objects, which is how the list command
       without arguments works. */
    if (path)
        uw_put_string(b, UBUS_ATTR_OBJPATH, path);
    struct ubus_request req = {.raw_data_cb = lookup_data_cb, .priv = lp};
    return ubus_sync_request(ctx, &req, 0, 0);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
    struct lookup_priv lp = {.cb = cb, .priv = priv};
    return do_lookup(ctx, path, &lp);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
    if (!path || !id)
        return UBUS_STATUS_INVALID_ARGUMENT;
    /* The result goes to a local first, so the caller's id stays unchanged when the lookup fails. */
    uint32_t found = 0;
    struct lookup_priv lp = {.id = &found};
    int ret = do_lookup(ctx, path, &lp);
    if (ret == 0)
        *id = found;
    return ret;
}

/* ---- objects ---- */

struct add_priv {
    /* Both values start at zero, and an id that is still zero after a successful request means
       that the broker sent none. */
    uint32_t id;
    uint32_t type_id;
};

static void add_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
    (void)type;
    struct add_priv *ap = req->priv;
    struct uw_attr tb[UW_ATTR_MAX];
    const uint8_t *root = (const uint8_t *)msg;
    if (uw_parse(root, uw_pad(uw_be32(root) & 0x00ffffffu), tb) < 0)
        return;
    if (tb[UBUS_ATTR_OBJID].raw)
        ap->id = uw_u32(&tb[UBUS_ATTR_OBJID]);
    if (tb[UBUS_ATTR_OBJTYPE].raw)
        ap->type_id = uw_u32(&tb[UBUS_ATTR_OBJTYPE]);
}

/* One table per method with the blobmsg type of every published argument. */
static void put_signature(struct uw_buf *b, const struct ubus_object_type *type)
{
    size_t sig = uw_nest_start(b, UBUS_ATTR_SIGNATURE);
    for (int i = 0; i < type->n_methods; i++) {
        const struct ubus_method *m = &type->methods[i];
        size_t tbl = uw_bm_open(b, BLOBMSG_TYPE_TABLE, m->name ? m->name : "");
        for (int j = 0; j < m->n_policy && m->policy; j++) {
            /* A mask of zero publishes every named argument. Otherwise bit j decides about
               argument j, so a mask of 5 publishes arguments 0 and 2. The width check comes first
               because shifting by the width of the type or more is undefined, and arguments beyond
               the mask are left out. */
            if (m->mask && !(j < (int)(8 * sizeof(m->mask)) && (m->mask & (1ul << j))))
                continue;
            if (!m->policy[j].name)
                continue;
            uw_bm_put_u32(b, m->policy[j].name, (uint32_t)m->policy[j].type);
        }
        uw_nest_end(b, tbl);
    }
    uw_nest_end(b, sig);
}

static struct ubus_object *find_object(struct ubus_context *ctx, uint32_t id)
{
    struct ubus_object *obj;
    /* After a reconnect several objects can have id 0 at once, so searching for it would return an
       arbitrary one. */
    if (!id)
        return NULL; /* an object waiting to be registered again */
    list_for_each_entry(obj, &ctx->objects.list_head, avl.list)
    {
        if (obj->id == id)
            return obj;
    }
    return NULL;
}

/* Compares pointers instead of ids, because an object that awaits registration has id 0 but can
   still be on the list. */
static bool is_listed(struct ubus_context *ctx, const struct ubus_object *obj)
{
    const struct ubus_object *o;
    list_for_each_entry(o, &ctx->objects.list_head, avl.list)
    {
        if (o == obj)
            return true;
    }
    return false;
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
    struct uw_buf *b = ubus_scratch();
    uw_reset(b, UBUS_MSG_ADD_OBJECT, ++ctx->request_seq, 0);
    /* A path is sent only together with a type, so an object with a name but no type is registered
       without its name. */
    if (obj->name && obj->type)
        uw_put_string(b, UBUS_ATTR_OBJPATH, obj->name);
    if (obj->type)
        put_signature(b, obj->type);

    /* The answer is collected on the stack and copied to the object only after success, so a
       failed registration leaves the ids as they were. */
    struct add_priv ap = {0, 0};
    struct ubus_request req = {.raw_data_cb = add_data_cb, .priv = &ap};
    int ret = ubus_sync_request(ctx, &req, 0, 0);
    if (ret)
        return ret;
    if (!ap.id)
        return UBUS_STATUS_NO_DATA;
    obj->id = ap.id;
    if (obj->type)
        obj->type->id = ap.type_id;
    /* Registered again by ubus_reconnect, it is on the list already. */
    if (!is_listed(ctx, obj))
        list_add_tail(&obj->avl.list, &ctx->objects.list_head);
    return 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
    if (!obj->id && is_listed(ctx, obj)) {
        /* Its registration was lost with the broker: only forget it here. */
        list_del_init(&obj->avl.list);
        return UBUS_STATUS_NOT_FOUND;
    }
    /* The pointer has to match as well as the id, so an object that was never added to this
       context cannot remove another one that has the same id. */
    if (!obj->id || find_object(ctx, obj->id) != obj)
        return UBUS_STATUS_NOT_FOUND;
    struct uw_buf *b = ubus_scratch();
    uw_reset(b, UBUS_MSG_REMOVE_OBJECT, ++ctx->request_seq, 0);
    uw_put_u32(b, UBUS_ATTR_OBJID, obj->id);
    struct ubus_request req = {0};
    int ret = ubus_sync_request(ctx, &req, 0, 0);
    if (ret)
        return ret;
    /* The object is forgotten only once the broker has confirmed. After a failure it stays listed
       with its id and can still serve calls. */
    list_del_init(&obj->avl.list);
    obj->id = 0;
    return 0;
}

/* ---- serving calls ---- */

static void send_status(struct ubus_context *ctx, uint32_t peer, uint16_t seq, uint32_t objid,
                        int status)
{
    struct uw_buf *b = ubus_scratch();
    /* The caller's own sequence number and peer go back in the header, since that pair is what the
       other side uses to find its request. A failed send is not reported, and a broken connection
       shows up at the next read. */
    uw_reset(b, UBUS_MSG_STATUS, seq, peer);
    uw_put_u32(b, UBUS_ATTR_STATUS, (uint32_t)status);
    uw_put_u32(b, UBUS_ATTR_OBJID, objid);
    ubus_send_scratch(ctx, false);
}

/* Sends data only and does not end the request. A handler may send several replies before the
   final status, and any send failure is returned as UBUS_STATUS_NO_DATA. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
    struct uw_buf *b = ubus_scratch();
    uw_reset(b, UBUS_MSG_DATA, req->seq, req->peer);
    uw_put_u32(b, UBUS_ATTR_OBJID, req->object);
    uw_put(b, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL, msg ? blob_len(msg) : 0);
    return ubus_send_scratch(ctx, false) == 0 ? 0 : UBUS_STATUS_NO_DATA;
}

/* Sends the status that ubus_process_invoke left out for a deferred call. Until then the caller's
   request stays open. */
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req,
                                    int ret)
{
    if (req->fd >= 0) {
        close(req->fd);
        req->fd = -1;
    }
    send_status(ctx, req->peer, req->seq, req->object, ret);
}

static const struct ubus_method *find_method(const struct ubus_object *obj, const char *name)
{
    for (int i = 0; i < obj->n_methods && obj->methods; i++) {
        const struct ubus_method *m = &obj->methods[i];
        /* An entry without a name accepts any method. The first match wins, so such an entry has
           to come after the named ones. */
        if (!m->name || !strcmp(m->name, name))
            return m;
    }
    return NULL;
}

void ubus_process_invoke(struct ubus_context *ctx, const struct uw_hdr *hdr, const uint8_t *root,
                         size_t len)
{
    /* The handler may call out on this context, which reuses the receive buffer. */
    uint8_t *copy = malloc(len);
    if (!copy)
        return;
    memcpy(copy, root, len);

    struct uw_attr tb[UW_ATTR_MAX];
    if (uw_parse(copy, len, tb) < 0 || !tb[UBUS_ATTR_OBJID].raw) {
        free(copy);
        return;
    }
    uint32_t objid = uw_u32(&tb[UBUS_ATTR_OBJID]);
    struct ubus_object *obj = find_object(ctx, objid);
    const struct ubus_method *m = NULL;
    int status;

    if (!obj)
        status = UBUS_STATUS_NOT_FOUND;
    else if (!tb[UBUS_ATTR_METHOD].raw)
        status = UBUS_STATUS_INVALID_ARGUMENT;
    else if (!(m = find_method(obj, uw_str(&tb[UBUS_ATTR_METHOD]))))
        status = UBUS_STATUS_METHOD_NOT_FOUND;

    if (m && m->handler) {
        /* This structure lives on the stack, so a handler that sets deferred must keep its own
           copy of the data to finish the call later. */
        struct ubus_request_data req = {
            .object = objid,
            .peer = hdr->peer,
            .seq = hdr->seq,
            .deferred = false,
            .fd = -1,
            .req_fd = -1,
        };
        /* An absent argument list is handed over as an empty container. */
        uint32_t empty = htonl((uint32_t)UBUS_ATTR_DATA << 24 | 4);
        struct blob_attr *msg = tb[UBUS_ATTR_DATA].raw ? (struct blob_attr *)tb[UBUS_ATTR_DATA].raw
                                                       : (struct blob_attr *)&empty;
        status = m->handler(ctx, obj, &req, uw_str(&tb[UBUS_ATTR_METHOD]), msg);
        if (req.fd >= 0)
            close(req.fd);
        /* A deferred call gets no status here, but the copy is freed all the same. The message
           passed to the handler is therefore valid only until the handler returns. */
        if (req.deferred) {
            free(copy);
            return;
        }
    } else if (m) {
        status = UBUS_STATUS_NOT_SUPPORTED;
    }
    bool no_reply = tb[UBUS_ATTR_NO_REPLY].raw && uw_payload(&tb[UBUS_ATTR_NO_REPLY])[0];
    if (!no_reply)
        send_status(ctx, hdr->peer, hdr->seq, objid, status);
    free(copy);
}
