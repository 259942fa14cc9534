/* uloop on epoll: descriptors, CLOCK_MONOTONIC timers, child processes, signals. */
#define _GNU_SOURCE
#include "libubox/uloop.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Upper bound on events taken from one epoll_wait call; further ready descriptors are reported by
   a later call. */
#define ULOOP_MAX_EVENTS 10

/* One fetched but not yet dispatched event. fd becomes NULL when its owner is deleted before its
   turn comes. */
struct uloop_fd_event {
    struct uloop_fd *fd;
    unsigned int events;
};

/* One entry per fd callback currently running (nested loops stack them). */
struct uloop_fd_stack {
    /* Entries live in the stack frames of uloop_run_events, innermost first, so each must be
       unlinked before its frame returns. */
    struct uloop_fd_stack *next;
    struct uloop_fd *fd;
    unsigned int events;
};

/* Ends the running loop once set. uloop_run_timeout clears it on entry, so setting it before the
   run starts has no effect. */
bool uloop_cancelled;
/* Read only while uloop_init installs the handlers, so a change must come before that call. */
bool uloop_handle_sigchld = true;
/* Optional observer: called with the new flags after a successful add or change, and with 0 when a
   registered descriptor is deleted. */
uloop_fd_handler uloop_fd_set_cb;

static int poll_fd = -1;
/* Self-pipe that lets a signal handler wake epoll_wait: index 0 is the watched read end, index 1
   is written by the handlers. */
static int waker_pipe[2] = {-1, -1};
static struct uloop_fd waker_fd;

static LIST_HEAD(timeouts);
/* Timers found expired in this pass; re-armed ones go back to `timeouts`. */
static LIST_HEAD(timeouts_due);
/* Kept in ascending pid order; find_process relies on this to stop early. */
static LIST_HEAD(processes);

static struct uloop_fd_event cur_fds[ULOOP_MAX_EVENTS];
/* cur_fd is the next entry to dispatch and cur_nfds the end of the batch. Both outlive a single
   call, so nested loops carry on with the same batch. */
static int cur_fd, cur_nfds;
static struct uloop_fd_stack *fd_stack;

static int uloop_run_depth;
static volatile sig_atomic_t uloop_status;
static volatile sig_atomic_t do_sigchld;

/* Each saved disposition is meaningful only while the matching have_ flag is true. */
static struct sigaction old_sigint, old_sigterm, old_sigchld;
static bool have_sigint, have_sigterm, have_sigchld;

static void uloop_gettime(struct timeval *tv)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

/* The difference t1 - t2 is positive when t1 is later. Seconds are widened to 64 bits first so
   that the multiplication cannot overflow a 32-bit time_t. */
static int64_t tv_diff_us(const struct timeval *t1, const struct timeval *t2)
{
    return ((int64_t)t1->tv_sec - t2->tv_sec) * 1000000 + ((int64_t)t1->tv_usec - t2->tv_usec);
}

/* Whole milliseconds, truncated towards zero: a timer may fire up to 1 ms early. */
static int64_t tv_diff(const struct timeval *t1, const struct timeval *t2)
{
    return tv_diff_us(t1, t2) / 1000;
}

/* Runs inside signal handlers, so it uses only write and puts errno back for the interrupted code.
   If the pipe is full the write fails harmlessly, because the bytes already there will wake the
   loop. */
static void waker_write(void)
{
    int saved = errno;
    ssize_t r;

    if (waker_pipe[1] >= 0) {
        do {
            r = write(waker_pipe[1], "w", 1);
        } while (r < 0 && errno == EINTR);
    }
    errno = saved;
}

/* Empties the pipe so that level-triggered epoll stops reporting it. The read end is non-blocking,
   so the loop ends with EAGAIN instead of hanging. */
static void waker_consume(struct uloop_fd *fd, unsigned int events)
{
    char buf[16];
    ssize_t r;

    (void)events;
    do {
        r = read(fd->fd, buf, sizeof(buf));
    } while (r > 0 || (r < 0 && errno == EINTR));
}

static void uloop_handle_sig(int signo)
{
    uloop_status = signo;
    uloop_cancelled = true;
    waker_write();
}

static void uloop_sigchld(int signo)
{
    (void)signo;
    do_sigchld = 1;
    waker_write();
}

/* Takes over a signal only if it still has the default action, so a handler the program installed
   earlier stays in place. A false result also tells uloop_setup_signals not to restore anything
   later. */
static bool install_handler(int signum, void (*handler)(int), struct sigaction *old)
{
    struct sigaction s;

    if (sigaction(signum, NULL, &s) < 0 || s.sa_handler != SIG_DFL)
        return false;
    *old = s;
    memset(&s, 0, sizeof(s));
    s.sa_handler = handler;
    /* No SA_RESTART: blocking calls in callbacks see EINTR, as daemons expect. */
    s.sa_flags = 0;
    sigemptyset(&s.sa_mask);
    return sigaction(signum, &s, NULL) == 0;
}

static void restore_handler(int signum, void (*handler)(int), struct sigaction *old)
{
    struct sigaction s;

    /* Put back the old disposition only if nobody replaced ours meanwhile. */
    if (sigaction(signum, NULL, &s) == 0 && s.sa_handler == handler)
        sigaction(signum, old, NULL);
}

static void uloop_setup_signals(bool add)
{
    if (add) {
        struct sigaction s;

        have_sigint = install_handler(SIGINT, uloop_handle_sig, &old_sigint);
        have_sigterm = install_handler(SIGTERM, uloop_handle_sig, &old_sigterm);
        have_sigchld =
            uloop_handle_sigchld && install_handler(SIGCHLD, uloop_sigchld, &old_sigchld);
        /* Writes to a closed peer give EPIPE instead of killing the process; kept after done. */
        if (sigaction(SIGPIPE, NULL, &s) == 0 && s.sa_handler == SIG_DFL) {
            /* Only the handler changes; the flags and mask just read from the kernel are written
               back as they were. */
            s.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &s, NULL);
        }
        return;
    }
    if (have_sigint)
        restore_handler(SIGINT, uloop_handle_sig, &old_sigint);
    if (have_sigterm)
        restore_handler(SIGTERM, uloop_handle_sig, &old_sigterm);
    if (have_sigchld)
        restore_handler(SIGCHLD, uloop_sigchld, &old_sigchld);
    have_sigint = have_sigterm = have_sigchld = false;
}

/* Repeated calls return 0 without doing anything while the loop is set up. On failure everything
   opened so far is closed and reset to -1, so the call can be tried again. */
int uloop_init(void)
{
    struct epoll_event ev;

    if (poll_fd >= 0)
        return 0;
    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        return -1;
    if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        close(poll_fd);
        poll_fd = -1;
        waker_pipe[0] = waker_pipe[1] = -1;
        return -1;
    }
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = &waker_fd;
    waker_fd.fd = waker_pipe[0];
    waker_fd.cb = waker_consume;
    /* The waker is registered directly instead of through uloop_fd_add, so uloop_fd_set_cb is not
       told about this internal descriptor. */
    if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, waker_fd.fd, &ev) < 0) {
        close(waker_pipe[0]);
        close(waker_pipe[1]);
        close(poll_fd);
        poll_fd = waker_pipe[0] = waker_pipe[1] = -1;
        return -1;
    }
    waker_fd.registered = true;
    waker_fd.flags = ULOOP_READ;
    /* Comes last because the handlers write to the pipe, which must exist and be watched by then. */
    uloop_setup_signals(true);
    return 0;
}

/* Registers a descriptor or changes the flags of one already registered. The structure itself is
   handed to epoll as the event pointer, so it must stay at the same address until uloop_fd_delete. */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
    struct epoll_event ev;
    int ret;

    if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
        return uloop_fd_delete(sock);
    if (poll_fd < 0)
        return -1;

    /* Non-blocking mode is set only on first registration. With ULOOP_BLOCKING the descriptor's
       mode is left as the caller set it. */
    if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
        int fl = fcntl(sock->fd, F_GETFL, 0);

        if (fl >= 0)
            fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
    }

    memset(&ev, 0, sizeof(ev));
    if (flags & ULOOP_READ)
        ev.events |= EPOLLIN | EPOLLRDHUP;
    if (flags & ULOOP_WRITE)
        ev.events |= EPOLLOUT;
    if (flags & ULOOP_EDGE_TRIGGER)
        ev.events |= EPOLLET;
    ev.data.ptr = sock;

    if (sock->registered) {
        ret = epoll_ctl(poll_fd, EPOLL_CTL_MOD, sock->fd, &ev);
        /* Still marked registered from before a uloop_done/uloop_init cycle. */
        if (ret < 0 && errno == ENOENT)
            ret = epoll_ctl(poll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
    } else {
        ret = epoll_ctl(poll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
    }
    if (ret < 0)
        return ret;

    /* Reached only after epoll accepted the change, so a failed call leaves the old flags and
       state intact. */
    sock->flags = (uint8_t)flags;
    sock->registered = true;
    sock->eof = false;
    sock->error = false;
    if (uloop_fd_set_cb)
        uloop_fd_set_cb(sock, flags);
    return 0;
}

/* Can be called from any callback, including the descriptor's own. Call it before closing the
   descriptor, since EPOLL_CTL_DEL needs it open. */
int uloop_fd_delete(struct uloop_fd *fd)
{
    struct uloop_fd_stack *cur;
    int i, ret;

    /* Events already fetched for this fd must not reach a deleted (maybe freed) owner. */
    for (i = cur_fd; i < cur_nfds; i++)
        if (cur_fds[i].fd == fd)
            cur_fds[i].fd = NULL;
    for (cur = fd_stack; cur; cur = cur->next)
        if (cur->fd == fd)
            cur->fd = NULL;

    if (!fd->registered)
        return 0;
    if (uloop_fd_set_cb)
        uloop_fd_set_cb(fd, 0);
    fd->registered = false;
    fd->flags = 0;
    ret = poll_fd >= 0 ? epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL) : 0;
    return ret;
}

/* Translates one epoll batch into cur_fds and returns the number stored. A failed or interrupted
   wait skips the loop and gives 0. */
static int uloop_fetch_events(int timeout)
{
    struct epoll_event events[ULOOP_MAX_EVENTS];
    int n, i, out = 0;

    n = epoll_wait(poll_fd, events, ULOOP_MAX_EVENTS, timeout);
    for (i = 0; i < n; i++) {
        struct uloop_fd *u = (struct uloop_fd *)events[i].data.ptr;
        uint32_t e = events[i].events;
        unsigned int ev = 0;

        if (!u)
            continue;
        /* Unless the owner asked for ULOOP_ERROR_CB, the descriptor is removed, or a
           level-triggered error would be reported again on every wait. It is still queued below,
           so its callback runs once more with error set, possibly with an event mask of 0. */
        if (e & (EPOLLERR | EPOLLHUP)) {
            u->error = true;
            if (!(u->flags & ULOOP_ERROR_CB))
                uloop_fd_delete(u);
        }
        if (!(e & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)))
            continue;
        if (e & EPOLLRDHUP) {
            u->eof = true;
            ev |= ULOOP_READ;
        }
        if (e & EPOLLIN)
            ev |= ULOOP_READ;
        if (e & EPOLLOUT)
            ev |= ULOOP_WRITE;
        cur_fds[out].fd = u;
        cur_fds[out].events = ev;
        out++;
    }
    return out;
}

/* An edge-triggered fd whose callback is still running gets its events buffered. */
static bool uloop_fd_stack_event(struct uloop_fd *fd, unsigned int events)
{
    struct uloop_fd_stack *cur;

    if (!(fd->flags & ULOOP_EDGE_TRIGGER))
        return false;
    for (cur = fd_stack; cur; cur = cur->next) {
        if (cur->fd != fd)
            continue;
        cur->events |= events | ULOOP_EVENT_BUFFERED;
        return true;
    }
    return false;
}

/* Runs at most one descriptor's callback per call and keeps the rest of the batch. With three
   events fetched, three calls dispatch them, and timers and child exits are handled in between. */
static void uloop_run_events(int timeout)
{
    if (cur_fd >= cur_nfds) {
        cur_fd = 0;
        /* Emptied before fetching so that uloop_fd_delete, called from there on errors, does not
           scan entries of the finished batch. */
        cur_nfds = 0;
        cur_nfds = uloop_fetch_events(timeout);
        if (cur_nfds < 0)
            cur_nfds = 0;
    }

    while (cur_fd < cur_nfds) {
        /* The index moves on before the callback runs, so a nested loop starts with the next event
           instead of repeating this one. */
        struct uloop_fd_event *e = &cur_fds[cur_fd++];
        struct uloop_fd_stack entry;
        struct uloop_fd *fd = e->fd;
        unsigned int events = e->events;

        if (!fd || !fd->cb)
            continue;
        if (uloop_fd_stack_event(fd, events))
            continue;

        entry.fd = fd;
        entry.events = 0;
        entry.next = fd_stack;
        fd_stack = &entry;
        for (;;) {
            fd->cb(fd, events);
            /* A NULL entry.fd means the callback deleted its descriptor, whose memory may be gone,
               so fd must not be touched again. */
            if (!entry.fd || !(entry.events & ULOOP_EVENT_BUFFERED))
                break;
            events = entry.events & ULOOP_EVENT_MASK;
            /* Cleared before the next round so that only events arriving during that callback
               cause another one. */
            entry.events = 0;
        }
        fd_stack = entry.next;
        return;
    }
}

/* Arms a timer whose absolute monotonic deadline is already in timeout->time. If no later deadline
   is found, h stays the list head and the timer goes to the end. */
int uloop_timeout_add(struct uloop_timeout *timeout)
{
    struct uloop_timeout *tmp;
    struct list_head *h = &timeouts;

    if (timeout->pending)
        return -1;
    list_for_each_entry(tmp, &timeouts, list)
    {
        /* Strictly later only: equal deadlines keep the order they were armed in. */
        if (tv_diff_us(&tmp->time, &timeout->time) > 0) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&timeout->list, h);
    timeout->pending = true;
    return 0;
}

/* Re-arms a pending timer and treats negative delays as 0. For example, 2500 ms set at 10.700000 s
   gives 12 s and 1200000 us, which the carry turns into 13.200000 s. One carry is enough because
   both microsecond parts are below a million. */
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
    struct timeval *time = &timeout->time;

    if (timeout->pending)
        uloop_timeout_cancel(timeout);
    if (msecs < 0)
        msecs = 0;
    uloop_gettime(time);
    time->tv_sec += msecs / 1000;
    time->tv_usec += (msecs % 1000) * 1000;
    if (time->tv_usec >= 1000000) {
        time->tv_sec++;
        time->tv_usec -= 1000000;
    }
    return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
    if (!timeout->pending)
        return -1;
    /* Works for a timer on either timeouts or timeouts_due, since unlinking needs only the node
       itself. */
    list_del(&timeout->list);
    timeout->pending = false;
    return 0;
}

/* Overdue timers give negative values, so -1 can mean either not pending or 1 ms late; check
   pending to tell them apart. */
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
    struct timeval now;

    if (!timeout->pending)
        return -1;
    uloop_gettime(&now);
    return tv_diff(&timeout->time, &now);
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
    int64_t r = uloop_timeout_remaining64(timeout);

    if (r > INT_MAX)
        return INT_MAX;
    if (r < INT_MIN)
        return INT_MIN;
    return (int)r;
}

/* Gives the wait for epoll_wait: -1 blocks without limit when no timer is armed, 0 polls. Timers
   still on timeouts_due, as seen by a loop nested in a timer callback, force 0. */
int uloop_get_next_timeout(void)
{
    struct uloop_timeout *t;
    struct timeval now;
    int64_t diff;

    if (!list_empty(&timeouts_due))
        return 0;
    if (list_empty(&timeouts))
        return -1;
    uloop_gettime(&now);
    t = list_first_entry(&timeouts, struct uloop_timeout, list);
    /* Uses the same truncation as uloop_process_timeouts: with 900 us left this yields 0, and the
       next pass already counts the timer as expired instead of spinning. */
    diff = tv_diff(&t->time, &now);
    if (diff < 0)
        return 0;
    if (diff > INT_MAX)
        return INT_MAX;
    return (int)diff;
}

static void uloop_process_timeouts(void)
{
    struct uloop_timeout *t;
    struct timeval now;

    if (list_empty(&timeouts) && list_empty(&timeouts_due))
        return;
    uloop_gettime(&now);
    /* Collect first, so a callback re-arming with 0 runs in the next iteration, not now. */
    while (!list_empty(&timeouts)) {
        t = list_first_entry(&timeouts, struct uloop_timeout, list);
        if (tv_diff(&t->time, &now) > 0)
            break;
        list_move_tail(&t->list, &timeouts_due);
    }
    while (!list_empty(&timeouts_due)) {
        t = list_first_entry(&timeouts_due, struct uloop_timeout, list);
        /* Unlinked before its callback runs, so the callback may re-arm or free the timer; t is
           not used afterwards. */
        uloop_timeout_cancel(t);
        if (t->cb)
            t->cb(t);
    }
}

/* Inserts by ascending pid. The caller sets pid first and must not change it while the entry is
   pending. */
int uloop_process_add(struct uloop_process *p)
{
    struct uloop_process *tmp;
    struct list_head *h = &processes;

    if (p->pending)
        return -1;
    list_for_each_entry(tmp, &processes, list)
    {
        if (tmp->pid > p->pid) {
            h = &tmp->list;
            break;
        }
    }
    list_add_tail(&p->list, h);
    p->pending = true;
    return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
    if (!p->pending)
        return -1;
    list_del(&p->list);
    p->pending = false;
    return 0;
}

static struct uloop_process *find_process(pid_t pid)
{
    struct uloop_process *p;

    list_for_each_entry(p, &processes, list)
    {
        if (p->pid == pid)
            return p;
        if (p->pid > pid)
            break;
    }
    return NULL;
}

/* Reaps every child that has exited, including ones nobody registered, whose status is dropped.
   One SIGCHLD can stand for several exits, hence the loop until waitpid has nothing left. */
static void uloop_handle_processes(void)
{
    struct uloop_process *p;
    int status;
    pid_t pid;

    /* Cleared before reaping, so a child that exits during the loop sets it again and is not
       missed. */
    do_sigchld = 0;
    for (;;) {
        pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;
        /* Look up afresh after each callback: it may have changed the list. */
        while ((p = find_process(pid)) != NULL) {
            uloop_process_delete(p);
            if (p->cb)
                p->cb(p, status);
        }
    }
}

bool uloop_cancelling(void)
{
    return uloop_run_depth > 0 && uloop_cancelled;
}

/* A negative timeout runs until cancelled, while zero or more makes a single pass. With timeout
   100 and a timer due in 40 ms it waits at most 40 ms; with no timer, 100. Returns the number of
   the signal that stopped it, or 0. */
int uloop_run_timeout(int timeout)
{
    int next_time;

    uloop_run_depth++;
    uloop_status = 0;
    uloop_cancelled = false;
    do {
        uloop_process_timeouts();
        if (do_sigchld)
            uloop_handle_processes();
        /* Timer and child callbacks may have cancelled the loop, and blocking now could last
           forever. A signal arriving after this check still ends the wait through the waker pipe. */
        if (uloop_cancelled)
            break;
        next_time = uloop_get_next_timeout();
        if (timeout >= 0 && (next_time < 0 || timeout < next_time))
            next_time = timeout;
        if (poll_fd >= 0)
            uloop_run_events(next_time);
    } while (!uloop_cancelled && timeout < 0);
    --uloop_run_depth;
    return uloop_status;
}

/* Signal handlers are withdrawn before the pipe they write to is closed. User descriptors are
   neither closed nor marked unregistered; uloop_fd_add copes with that after a new uloop_init. */
void uloop_done(void)
{
    uloop_setup_signals(false);
    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    if (waker_pipe[0] >= 0) {
        close(waker_pipe[0]);
        close(waker_pipe[1]);
        waker_pipe[0] = waker_pipe[1] = -1;
    }
    waker_fd.registered = false;
    cur_fd = cur_nfds = 0;

    /* Pending timers and processes are only unlinked; their callbacks do not run. */
    while (!list_empty(&timeouts_due))
        uloop_timeout_cancel(list_first_entry(&timeouts_due, struct uloop_timeout, list));
    while (!list_empty(&timeouts))
        uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
    while (!list_empty(&processes))
        uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));
}
