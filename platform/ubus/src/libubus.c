/* Connection handling and message dispatch of libubus. */
#include "libubus-internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef UBUS_UNIX_SOCKET
/* Opens the broker socket, reads framed messages from it and routes them: replies go to the
   matching request, and incoming calls go to their handler or onto a queue while a synchronous
   request is waiting. Reading is driven either by uloop or by a request that polls, and both use
   ubus_poll_messages. The context keeps a busy count for its receive buffer and a stack depth for
   nested requests, which together make it possible to use the bus from inside a callback.
   Reconnecting keeps the object list and registers everything again, and the automatic connection
   repeats its attempts with a one-second timer. */
#define UBUS_UNIX_SOCKET "/var/run/ubus.sock"
#endif

/* A peer that starts a message must finish it within this time. */
#define UBUS_IO_TIMEOUT_MS 5000

/*
 * One message buffer for the whole process, as in the real library: two
 * threads that use the bus at once race on it there, and race here too, where
 * the thread sanitizer can see it.
 */
static struct uw_buf scratch;

struct uw_buf *ubus_scratch(void)
{
    return &scratch;
}

void ubus_scratch_free(void)
{
    uw_free(&scratch);
}

/* Timeout and poll error both give -1. A hang-up counts as ready, so the following recv or send
   reports it. An interrupting signal starts the full timeout again. */
static int wait_fd(int fd, short events, int timeout)
{
    struct pollfd p = {.fd = fd, .events = events};
    for (;;) {
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        return 0;
    }
}

/* Reads the rest of a message that has started to arrive. */
static int read_rest(int fd, uint8_t *p, size_t have, size_t len)
{
    /* The socket is non-blocking, so running out of data halfway is normal and leads to a wait.
       The time limit applies to each wait, so it starts afresh whenever more data has arrived. A
       close in the middle of a message is an error. */
    while (have < len) {
        ssize_t n = recv(fd, p + have, len - have, 0);
        if (n > 0) {
            have += (size_t)n;
            continue;
        }
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
            wait_fd(fd, POLLIN, UBUS_IO_TIMEOUT_MS) < 0)
            return -1;
    }
    return 0;
}

/*
 * Reads one message if one is waiting: 1 with the message in *root (the
 * context's buffer, or a heap copy when an outer callback still uses that
 * buffer; *owned tells which), 0 when none is waiting, -1 when the
 * connection is gone or the broker sent garbage.
 */
static int read_msg(struct ubus_context *ctx, struct uw_hdr *hdr, uint8_t **root, size_t *len,
                    bool *owned)
{
    uint8_t head[UW_HEAD_LEN];
    int fd = ctx->sock.fd;
    ssize_t n;

    /* This read only finds out whether a message has begun. Once at least one byte is there, the
       rest is read with waiting, because stopping halfway would lose the message boundary in the
       stream. */
    do {
        n = recv(fd, head, sizeof(head), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return -1;
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (read_rest(fd, head, (size_t)n, sizeof(head)) < 0)
        return -1;
    long more = uw_head_check(head, hdr);
    if (more < 0)
        return -1;
    /* The last 4 bytes of the head already belong to the root attribute, so they count towards the
       message and are copied to the front of the buffer. If 20 more bytes follow, total is 24 and
       read_rest continues at offset 4. */
    size_t total = 4 + (size_t)more;
    uint8_t *buf;
    *owned = ctx->msgbuf_reduction_counter > 0;
    if (*owned) {
        buf = malloc(total);
        if (!buf)
            return -1;
    } else {
        /* The context's buffer grows to the largest message seen so far and is then reused. It may
           move here, which is allowed because no callback is using it at this point. */
        if (total > ctx->msgbuf_data_len) {
            buf = realloc(ctx->msgbuf.data, total);
            if (!buf)
                return -1;
            ctx->msgbuf.data = (struct blob_attr *)buf;
            ctx->msgbuf_data_len = (uint32_t)total;
        }
        buf = (uint8_t *)ctx->msgbuf.data;
    }
    memcpy(buf, head + UW_HDR_LEN, 4);
    if (read_rest(fd, buf, 4, total) < 0) {
        if (*owned)
            free(buf);
        return -1;
    }
    *root = buf;
    *len = total;
    return 1;
}

static int read_and_process(struct ubus_context *ctx)
{
    struct uw_hdr hdr;
    uint8_t *root;
    size_t len;
    bool owned;
    int r = read_msg(ctx, &hdr, &root, &len, &owned);
    if (r <= 0)
        return r;
    /* The buffer stays busy while callbacks look at this message. */
    ctx->msgbuf_reduction_counter++;
    ubus_process_msg(ctx, &hdr, root, len);
    ctx->msgbuf_reduction_counter--;
    if (owned)
        free(root);
    return 1;
}

int ubus_poll_messages(struct ubus_context *ctx)
{
    /* Bounded, so one busy connection cannot starve the rest of the loop. */
    for (int i = 0; i < 64; i++) {
        /* Tested before each message because a callback may have closed or lost the connection in
           the meantime. */
        if (ctx->sock.fd < 0 || ctx->sock.eof)
            return -1;
        int r = read_and_process(ctx);
        if (r <= 0)
            return r;
    }
    return 0;
}

int ubus_send_scratch(struct ubus_context *ctx, bool request)
{
    struct uw_buf *b = &scratch;
    /* The size is checked before the connection, so a request that is too large gives -2 even when
       the socket is gone. */
    if ((request ? uw_finish(b) : uw_finish_any(b)) < 0)
        return -2;
    if (ctx->sock.fd < 0 || ctx->sock.eof)
        return -1;
    size_t off = 0;
    while (off < b->len) {
        /* A stream socket may accept only part of the data, so sending continues at the offset
           reached. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
           could end the process. */
        ssize_t n = send(ctx->sock.fd, b->data + off, b->len - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_fd(ctx->sock.fd, POLLOUT, 30000) == 0)
            continue;
        return -1;
    }
    return 0;
}

static struct ubus_request *find_request(struct ubus_context *ctx, const struct uw_hdr *hdr)
{
    struct ubus_request *req;
    list_for_each_entry(req, &ctx->requests, list)
    {
        /* The sequence number alone is not enough, since the peer field tells lookups, which use
           0, from calls, which use the object id. */
        if (req->seq == hdr->seq && req->peer == hdr->peer)
            return req;
    }
    return NULL;
}

static void process_reply(struct ubus_context *ctx, const struct uw_hdr *hdr, uint8_t *root,
                          const struct uw_attr *tb)
{
    struct ubus_request *req = find_request(ctx, hdr);
    if (!req)
        return; /* a late answer to a request that timed out */
    /* Data does not finish a request, so it stays on the list and can receive more. Only a status
       message takes it off. */
    if (hdr->type == UBUS_MSG_DATA) {
        if (req->raw_data_cb)
            req->raw_data_cb(req, UBUS_MSG_DATA, (struct blob_attr *)root);
        if (req->data_cb && tb[UBUS_ATTR_DATA].raw)
            req->data_cb(req, UBUS_MSG_DATA, (struct blob_attr *)tb[UBUS_ATTR_DATA].raw);
        return;
    }
    req->status_code = tb[UBUS_ATTR_STATUS].raw ? (int32_t)uw_u32(&tb[UBUS_ATTR_STATUS])
                                                : UBUS_STATUS_INVALID_ARGUMENT;
    req->status_msg = true;
    /* Unlinked before the callback runs, so the callback is free to release the request or start
       it again. */
    list_del_init(&req->list);
    if (!req->blocked && req->complete_cb)
        req->complete_cb(req, req->status_code);
}

static void queue_invoke(struct ubus_context *ctx, const struct uw_hdr *hdr, const uint8_t *root,
                         size_t len)
{
    /* The header, length and message share one allocation, so a single free releases the entry.
       The copy is needed because the receive buffer is reused before the call runs. If memory runs
       out, the call is dropped without an answer. */
    struct ubus_pending_msg *m = malloc(sizeof(*m) + len);
    if (!m)
        return;
    m->hdr = *hdr;
    m->len = len;
    memcpy(m->root, root, len);
    list_add_tail(&m->list, &ctx->pending);
    /* The timer fires from the loop after the current callback has returned. Without a registered
       socket no loop can be relied on, so ubus_complete_request empties the queue itself. */
    if (ctx->sock.registered)
        uloop_timeout_set(&ctx->pending_timer, 1);
}

void ubus_process_msg(struct ubus_context *ctx, const struct uw_hdr *hdr, const uint8_t *root,
                      size_t len)
{
    struct uw_attr tb[UW_ATTR_MAX];
    if (uw_parse(root, len, tb) < 0)
        return;
    switch (hdr->type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        process_reply(ctx, hdr, (uint8_t *)root, tb);
        break;
    case UBUS_MSG_INVOKE:
        /* Calls arriving during a synchronous request wait until it is over. */
        if (ctx->stack_depth > 0)
            queue_invoke(ctx, hdr, root, len);
        else
            ubus_process_invoke(ctx, hdr, root, len);
        break;
    default:
        break;
    }
}

void ubus_process_pending(struct ubus_context *ctx)
{
    while (!list_empty(&ctx->pending) && ctx->stack_depth == 0) {
        struct ubus_pending_msg *m = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
        /* The entry leaves the queue before its handler runs. A handler that makes a synchronous
           request can enter this function again, and it must not find the same call a second time. */
        list_del(&m->list);
        ubus_process_invoke(ctx, &m->hdr, m->root, m->len);
        free(m);
    }
}

static void pending_timer_cb(struct uloop_timeout *t)
{
    struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);
    ubus_process_pending(ctx);
}

void ubus_connection_gone(struct ubus_context *ctx)
{
    struct ubus_request *req, *tmp;
    int fd = ctx->sock.fd;

    ctx->sock.eof = true;
    list_for_each_entry_safe(req, tmp, &ctx->requests, list)
    {
        /* A blocked request belongs to a ubus_complete_request further up the stack, which sees
           the eof flag and ends it there. Completing it here as well would run its callback twice. */
        if (req->blocked)
            continue;
        list_del_init(&req->list);
        req->status_msg = true;
        req->status_code = UBUS_STATUS_TIMEOUT;
        if (req->complete_cb)
            req->complete_cb(req, req->status_code);
    }
    if (ctx->connection_lost)
        ctx->connection_lost(ctx);
    /* A dead socket stays readable; keep it from spinning the loop. */
    if (ctx->sock.fd == fd && ctx->sock.eof && ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
}

static void ubus_sock_cb(struct uloop_fd *u, unsigned int events)
{
    (void)events;
    struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
    if (ubus_poll_messages(ctx) < 0)
        ubus_connection_gone(ctx);
    else if (ctx->stack_depth == 0 && !list_empty(&ctx->pending) && !ctx->sock.registered)
        ubus_process_pending(ctx);
}

/* Ends the loop only if the socket takes part in it, so a program that makes plain synchronous
   calls just sees its request fail. */
static void ubus_default_connection_lost(struct ubus_context *ctx)
{
    if (ctx->sock.registered)
        uloop_end();
}

int ubus_open_socket(const char *path, uint32_t *local_id)
{
    struct sockaddr_un sun = {.sun_family = AF_UNIX};
    /* The path needs room for its terminator. On Linux sun_path has 108 bytes, so 107 characters
       is the longest path accepted. */
    if (!path || strlen(path) >= sizeof(sun.sun_path))
        return -1;
    strcpy(sun.sun_path, path);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0)
        goto fail;
    /* The socket becomes non-blocking only after connect, which therefore finishes before the call
       returns. From here on the waits in read_rest can apply their time limit. */
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        goto fail;

    /* The broker greets every client with its id. */
    uint8_t head[UW_HEAD_LEN];
    if (wait_fd(fd, POLLIN, UBUS_IO_TIMEOUT_MS) < 0 || read_rest(fd, head, 0, sizeof(head)) < 0)
        goto fail;
    struct uw_hdr hdr;
    long more = uw_head_check(head, &hdr);
    /* The limit of 4096 matches the array below and must be checked before reading into it. The
       greeting's body is not used, but it has to be consumed so that the next read starts at a
       message header. */
    if (more < 0 || hdr.type != UBUS_MSG_HELLO || more > 4096)
        goto fail;
    uint8_t rest[4096];
    if (read_rest(fd, rest, 0, (size_t)more) < 0)
        goto fail;
    *local_id = hdr.peer;
    return fd;
fail:
    close(fd);
    return -1;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
    /* Wipes the context completely, so it must not be used on one that still has a connection,
       queued calls or objects. */
    memset(ctx, 0, sizeof(*ctx));
    INIT_LIST_HEAD(&ctx->requests);
    INIT_LIST_HEAD(&ctx->pending);
    INIT_LIST_HEAD(&ctx->objects.list_head);
    /* Set to -1 before connecting, because 0 is a valid descriptor that ubus_shutdown would close. */
    ctx->sock.fd = -1;
    ctx->sock.cb = ubus_sock_cb;
    ctx->pending_timer.cb = pending_timer_cb;
    ctx->connection_lost = ubus_default_connection_lost;
    uloop_init();

    int fd = ubus_open_socket(path ? path : UBUS_UNIX_SOCKET, &ctx->local_id);
    if (fd < 0)
        return -1;
    ctx->sock.fd = fd;
    return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
    struct ubus_context *ctx = calloc(1, sizeof(*ctx));
    if (!ctx)
        return NULL;
    if (ubus_connect_ctx(ctx, path) < 0) {
        free(ctx);
        return NULL;
    }
    return ctx;
}

void ubus_shutdown(struct ubus_context *ctx)
{
    if (!ctx)
        return;
    /* The socket leaves uloop while its descriptor is still open, since the loop needs the
       descriptor to remove it. */
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0)
        close(ctx->sock.fd);
    ctx->sock.fd = -1;
    uloop_timeout_cancel(&ctx->pending_timer);
    while (!list_empty(&ctx->pending)) {
        struct ubus_pending_msg *m = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
        list_del(&m->list);
        free(m);
    }
    /* Messages passed to callbacks may point into this buffer, so the context must not be shut
       down while one of them is still in use. The context structure itself is not freed, which
       suits one embedded in another structure. */
    free(ctx->msgbuf.data);
    ctx->msgbuf.data = NULL;
    ctx->msgbuf_data_len = 0;
    ubus_scratch_free();
}

void ubus_free(struct ubus_context *ctx)
{
    if (!ctx)
        return;
    ubus_shutdown(ctx);
    free(ctx);
}

static void drop_pending(struct ubus_context *ctx)
{
    uloop_timeout_cancel(&ctx->pending_timer);
    while (!list_empty(&ctx->pending)) {
        struct ubus_pending_msg *m = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
        list_del(&m->list);
        free(m);
    }
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
    uint32_t id;

    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    if (ctx->sock.fd >= 0)
        close(ctx->sock.fd);
    ctx->sock.fd = -1;
    /* With eof set and no descriptor, sends and polls fail at once until a new connection stands. */
    ctx->sock.eof = true;
    /* Calls queued on the old connection came from peers of the old broker. */
    drop_pending(ctx);

    int fd = ubus_open_socket(path ? path : UBUS_UNIX_SOCKET, &id);
    if (fd < 0)
        return UBUS_STATUS_CONNECTION_FAILED;
    ctx->sock.fd = fd;
    /* Must be cleared before the objects are registered below, as ubus_add_object could not send
       anything otherwise. */
    ctx->sock.eof = false;
    ctx->sock.error = false;
    ctx->local_id = id;

    /* Ids do not survive the broker: every object and type is registered again. */
    struct ubus_object *obj;
    /* All ids are cleared before the first registration. Otherwise an id given out by the new
       broker could equal the old id of an object further down the list, and a call would reach the
       wrong one. */
    list_for_each_entry(obj, &ctx->objects.list_head, avl.list)
    {
        obj->id = 0;
        if (obj->type)
            obj->type->id = 0;
    }
    /*
     * The objects stay on the context's list, also one that fails now, so a
     * later attempt registers it too. The caller adds the socket to uloop.
     */
    int ret = 0;
    /* Walking the list while adding is possible because ubus_add_object does not link an object
       that is already there. The first error is kept and the remaining objects are still tried,
       unless the connection itself is lost. */
    list_for_each_entry(obj, &ctx->objects.list_head, avl.list)
    {
        int r = ubus_add_object(ctx, obj);
        if (r && !ret)
            ret = r;
        if (ctx->sock.eof)
            return UBUS_STATUS_CONNECTION_FAILED;
    }
    /* Calls that came in while registering run once the loop turns again. */
    if (!list_empty(&ctx->pending))
        uloop_timeout_set(&ctx->pending_timer, 1);
    return ret;
}

static void auto_conn_lost(struct ubus_context *ctx)
{
    /* Works only for a context embedded in a ubus_auto_conn, which is why auto_connect_timer alone
       installs this handler. */
    struct ubus_auto_conn *conn = container_of(ctx, struct ubus_auto_conn, ctx);
    uloop_timeout_set(&conn->timer, 1000);
}

static void auto_reconnect_timer(struct uloop_timeout *t)
{
    struct ubus_auto_conn *conn = container_of(t, struct ubus_auto_conn, timer);
    /* Any error counts as failure, even a single object that was refused, and the whole reconnect
       is then repeated a second later. */
    if (ubus_reconnect(&conn->ctx, conn->path) == 0)
        ubus_add_uloop(&conn->ctx);
    else
        uloop_timeout_set(t, 1000);
}

static void auto_connect_timer(struct uloop_timeout *t)
{
    struct ubus_auto_conn *conn = container_of(t, struct ubus_auto_conn, timer);
    struct ubus_context *ctx = &conn->ctx;

    if (ubus_connect_ctx(ctx, conn->path) < 0) {
        uloop_timeout_set(t, 1000);
        return;
    }
    /* Set after connecting because ubus_connect_ctx installs the default handler. The timer
       callback changes as well, since running this function again would wipe the context and its
       object list, while a reconnect keeps them. */
    ctx->connection_lost = auto_conn_lost;
    conn->timer.cb = auto_reconnect_timer;
    /* The user's callback runs before the socket joins uloop, so objects it adds are registered
       through synchronous requests first. */
    if (conn->cb)
        conn->cb(ctx);
    ubus_add_uloop(ctx);
}

void ubus_auto_connect(struct ubus_auto_conn *conn)
{
    memset(&conn->timer, 0, sizeof(conn->timer));
    conn->timer.cb = auto_connect_timer;
    conn->ctx.sock.fd = -1;
    /* The first attempt is made directly, so the connect callback may run before this function
       returns. If it fails, the timer keeps trying. */
    auto_connect_timer(&conn->timer);
}
