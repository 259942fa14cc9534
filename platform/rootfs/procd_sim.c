/*
 * korvex-procd-sim: a simulated router's procd, the parent of the services'
 * instances.
 *
 * The bus object "service":
 *   set {name}      applies the description /lib/functions/procd.sh wrote
 *                   under /var/run/procd-sim/NAME/new/: a new instance is
 *                   started, a changed one stopped and started again once it
 *                   has exited, an unchanged one kept ("Update instance"),
 *                   one no longer described stopped;
 *   delete {name}   stops every instance and returns at once: the service
 *                   stays listed until its last instance has exited;
 *   event {type, data}  a "config.change" of data.package runs the reload
 *                   of each service with a trigger on that package, 1000 ms
 *                   later and apart from the caller;
 *   list {name, verbose}  the services as procd lists them.
 * An instance is stopped with SIGTERM and, after its term_timeout, SIGKILL.
 * One that ends on its own is started again after the respawn timeout; an
 * end within the respawn threshold of its start counts, and past the retry
 * count (0: never) it stays down.
 *
 * For the shell side (rc.common's status, routersim) each instance's pid,
 * and its exit status once it ended, are kept in
 * /var/run/procd-sim/NAME/inst/INSTANCE/; the file "service" is there while
 * the service is. SIM_ROOT (default empty) prefixes the paths.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubus.h>

#include "sim_bus.h"

/* Supervises child processes for services kept in one global list, each service owning its list of
   instances. A set request compares the description files with the records and starts, keeps or
   stops instances. Stopping merely sends a signal, so the follow-up happens in uloop's exit
   callback, which tests removed, restart, stopping and respawn in that order to choose between
   freeing, starting again, staying down and a delayed respawn. A service marked deleted is freed
   once its instance list is empty. The path prefixes must be filled in before the first request,
   and replies to list are built in one shared buffer. */
#define NAME_MAX_LEN 64
/* A description file larger than this is not one procd.sh wrote. */
#define DESC_MAX 65536
/* The reload timer and the list reply both use this value, so what is listed matches what happens. */
#define TRIGGER_DELAY_MS 1000

struct service;

/* A record outlives its process: proc.pid belongs to a live child only while running is set. The
   one timer serves two purposes, and running tells which applies. command and params are heap
   strings owned by the record and are replaced together. */
struct instance {
    struct list_head list;
    struct service *svc;
    char name[NAME_MAX_LEN];
    char *command; /* one word a line */
    char *params;  /* "NAME VALUE..." a line */
    unsigned term_timeout;
    int respawn;
    /* In seconds, seconds and a count. parse_params sets them when there is a respawn line, so
       they mean nothing while respawn is 0. */
    unsigned threshold, timeout, retry;
    struct uloop_process proc;
    struct uloop_timeout timer; /* SIGKILL after term_timeout, or the respawn */
    int running;
    int stopping; /* asked to end: no respawn */
    int restart;  /* start again once it has ended */
    int removed;  /* forgotten once it has ended */
    /* Set while the timer is armed for a respawn, so that a set request in between does not start
       the instance early. */
    int respawn_wait;
    int has_exit;
    int exit_code;
    /* Ends that came too soon after a start. A long run does not lower the count; a new or changed
       description sets it back to 0. */
    unsigned crashes;
    time_t started;
};

struct service {
    struct list_head list;
    char name[NAME_MAX_LEN];
    struct list_head instances;
    char *triggers; /* a watched package a line */
    /* Set by a delete and cleared by a later set, so a service set again before its last instance
       has exited lives on. */
    int deleted;
    struct uloop_timeout reload_timer;
    struct uloop_process reload_proc;
    char pending[512]; /* packages whose change the next reload answers */
};

static LIST_HEAD(services);
static char root[256];
static char state_dir[512];
/* Shared by the add_ functions below; list_handler resets it before filling it. */
static struct blob_buf reply;

static time_t now_s(void)
{
    struct timespec ts;

    /* The monotonic clock keeps run times right when the wall clock is set while an instance runs. */
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* A name that can be a path part. */
static int plain_name(const char *name)
{
    /* A name of 63 characters passes and one of 64 does not, since the terminator must fit the
       name arrays too. */
    return name[0] && strlen(name) < NAME_MAX_LEN && strcmp(name, ".") && strcmp(name, "..") &&
           !strchr(name, '/');
}

/* The file's text, NULL when it is missing or too large. */
static char *read_text(const char *path)
{
    FILE *f = fopen(path, "r");
    char *buf;
    size_t n;

    if (!f)
        return NULL;
    /* One byte beyond the limit is asked for, so a read of 65537 bytes reveals a file that is too
       large. An accepted text has at most 65536 bytes, which leaves the last byte for the
       terminator. */
    buf = malloc(DESC_MAX + 1);
    if (!buf) {
        fclose(f);
        return NULL;
    }
    n = fread(buf, 1, DESC_MAX + 1, f);
    fclose(f);
    if (n > DESC_MAX) {
        free(buf);
        return NULL;
    }
    buf[n] = 0;
    return buf;
}

/* Writes TEXT to PATH whole (a temporary file renamed), so a reader never
 * sees half of it. */
static void write_text(const char *path, const char *text)
{
    char tmp[1100];
    FILE *f;

    if (snprintf(tmp, sizeof(tmp), "%s.new", path) >= (int)sizeof(tmp))
        return;
    f = fopen(tmp, "w");
    if (!f)
        return;
    fputs(text, f);
    /* Buffered text may fail to reach the file until the close, so its result decides. On failure
       the temporary file goes and the old content of PATH stays. */
    if (fclose(f) == 0)
        rename(tmp, path);
    else
        unlink(tmp);
}

static void svc_path(char *out, size_t n, const struct service *s, const char *rest)
{
    snprintf(out, n, "%s/%s/%s", state_dir, s->name, rest);
}

static void inst_path(char *out, size_t n, const struct instance *in, const char *file)
{
    /* An empty FILE yields the instance's directory itself, which inst_write_state relies on. */
    snprintf(out, n, "%s/%s/inst/%s/%s", state_dir, in->svc->name, in->name, file);
}

/* The next line of the text at *POS into BUF, without its newline; 0 at the
 * end. A line longer than BUF is skipped. */
static int next_line(const char **pos, char *buf, size_t n)
{
    /* A NULL text counts as empty, so callers may pass triggers that were never read. */
    const char *p = *pos;

    while (p && *p) {
        const char *e = strchr(p, '\n');
        size_t len;

        if (!e)
            e = p + strlen(p);
        len = (size_t)(e - p);
        /* A last line without a newline leaves the position on the terminator, so the next call
           returns 0. */
        p = *e ? e + 1 : e;
        *pos = p;
        if (len < n) {
            /* p has already moved on to the next line, so the start of this one is found by going
               back from its end. */
            memcpy(buf, e - len, len);
            buf[len] = 0;
            return 1;
        }
    }
    return 0;
}

/* The parameters procd knows, with its defaults. */
static void parse_params(struct instance *in)
{
    char buf[1024];
    const char *line;
    unsigned a, b, c;

    /* Defaults are set first, so a parameter dropped from a changed description does not keep its
       old value. */
    in->term_timeout = 5;
    in->respawn = 0;
    for (const char *pos = in->params; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        /* The character after the word is checked so that a longer word beginning with respawn
           does not match. */
        if (strncmp(line, "respawn", 7) == 0 && (line[7] == ' ' || !line[7])) {
            in->respawn = 1;
            in->threshold = 3600;
            in->timeout = 5;
            in->retry = 5;
            /* The defaults give way only to a full set of three numbers: "respawn 60 5 0" replaces
               them all, while "respawn 60 5" reads two and leaves 3600, 5 and 5. */
            if (sscanf(line + 7, "%u %u %u", &a, &b, &c) == 3) {
                in->threshold = a;
                in->timeout = b;
                in->retry = c;
            }
        } else if (sscanf(line, "term_timeout %u", &a) == 1) {
            in->term_timeout = a;
        }
    }
}

static void inst_write_state(struct instance *in)
{
    char dir[1024];
    char path[1100];
    char num[32];

    /* The parent directory inst must exist already; svc_set creates it before applying instances.
       A directory left from an earlier start makes mkdir fail harmlessly. */
    inst_path(dir, sizeof(dir), in, "");
    mkdir(dir, 0755);
    inst_path(path, sizeof(path), in, "command");
    write_text(path, in->command);
    inst_path(path, sizeof(path), in, "params");
    write_text(path, in->params);
    /* A start that waits for the old process to end: routersim waits too. */
    inst_path(path, sizeof(path), in, "restart");
    if (in->restart)
        write_text(path, "");
    else
        unlink(path);
    if (in->running) {
        /* The old status goes first: a reader never sees the new pid ended. */
        inst_path(path, sizeof(path), in, "status");
        unlink(path);
        snprintf(num, sizeof(num), "%d\n", (int)in->proc.pid);
        inst_path(path, sizeof(path), in, "pid");
        write_text(path, num);
    } else if (in->has_exit) {
        /* The pid file is left in place, so after an end both the last pid and its status can be
           read. */
        snprintf(num, sizeof(num), "%d\n", in->exit_code);
        inst_path(path, sizeof(path), in, "status");
        write_text(path, num);
    }
}

/* An instance no longer described: its last pid and status stay, for
 * routersim to report. */
static void inst_remove_state(struct instance *in)
{
    static const char *const files[] = {"command", "params", "restart"};
    char path[1100];
    size_t i;

    for (i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        inst_path(path, sizeof(path), in, files[i]);
        unlink(path);
    }
}

/* Runs in the forked child and never returns: it either becomes the command or exits with 127, the
   shell's code for a command not found. _exit keeps the child from flushing stdio buffers copied
   from the parent. */
static void child_exec(struct instance *in)
{
    char buf[4096];
    char *argv[64];
    const char *line;
    char path[600];
    int argc = 0, fd;
    sigset_t none;

    /* A blocked signal mask and ignored signals survive an exec, so both are reset; otherwise the
       daemon might never see the SIGTERM that inst_stop sends. */
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    setsid();
    if (chdir("/") != 0)
        _exit(127);
    fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, 0);
        close(fd);
    }
    snprintf(path, sizeof(path), "%s/var/log/daemon.out", root);
    /* Append mode makes the output of several instances add up in the one file instead of
       overwriting each other. */
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    /* Descriptors inherited from the parent must not stay open in the daemon. This runs after the
       three standard ones are in place. */
    for (fd = 3; fd < 1024; fd++)
        close(fd);
    for (const char *pos = in->params; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        /* putenv keeps the pointer it is given, and buf is reused for the next line, hence the
           copy. The variables are set before execvp, so a PATH given here also decides where the
           command is found. */
        if (strncmp(line, "env ", 4) == 0 && strchr(line + 4, '='))
            putenv(strdup(line + 4));
    }
    for (const char *pos = in->command; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        /* The last of the 64 slots is kept for the NULL that execvp needs, so up to 63 words are
           taken. */
        if (argc < (int)(sizeof(argv) / sizeof(argv[0])) - 1)
            argv[argc++] = strdup(line);
    }
    argv[argc] = NULL;
    if (argc > 0)
        execvp(argv[0], argv);
    _exit(127);
}

static void inst_exited(struct uloop_process *p, int status);
static void inst_timer(struct uloop_timeout *t);

static void inst_start(struct instance *in)
{
    pid_t pid;

    /* Clearing the flags and the timer first means that a start settles any earlier request to
       stop, restart or respawn. An instance with an empty command ends up idle after that. */
    in->restart = 0;
    in->respawn_wait = 0;
    in->stopping = 0;
    uloop_timeout_cancel(&in->timer);
    if (!in->command[0])
        return;
    pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Failed to start instance %s::%s: %s", in->svc->name, in->name,
               strerror(errno));
        return;
    }
    if (pid == 0)
        child_exec(in);
    /* uloop finds the callback by pid when the child is reaped, so both are filled in before the
       process is registered. */
    in->proc.pid = pid;
    in->proc.cb = inst_exited;
    uloop_process_add(&in->proc);
    in->running = 1;
    in->has_exit = 0;
    in->started = now_s();
    /* Must follow the setting of running and the clearing of restart, since these decide that the
       pid is written and the restart marker removed. */
    inst_write_state(in);
    syslog(LOG_INFO, "Started instance %s::%s[%d]", in->svc->name, in->name, (int)pid);
}

/* Returns at once; the process still counts as running until inst_exited is called. For an
   instance that is already down this just calls off a waiting respawn. */
static void inst_stop(struct instance *in)
{
    in->respawn_wait = 0;
    if (!in->running) {
        uloop_timeout_cancel(&in->timer);
        return;
    }
    /* A repeated request must not signal again or push back the SIGKILL deadline already set. */
    if (in->stopping)
        return;
    in->stopping = 1;
    kill(in->proc.pid, SIGTERM);
    /* term_timeout is in seconds and uloop counts milliseconds, so the default 5 becomes 5000. */
    uloop_timeout_set(&in->timer, (int)(in->term_timeout * 1000));
}

/* Detaches the record from uloop before freeing it, so no later exit or timer callback reaches
   freed memory. The state files go while the names that form their paths still exist. */
static void inst_free(struct instance *in)
{
    uloop_timeout_cancel(&in->timer);
    if (in->running)
        uloop_process_delete(&in->proc);
    list_del(&in->list);
    inst_remove_state(in);
    free(in->command);
    free(in->params);
    free(in);
}

/* Expects an empty instance list, which svc_gc checks. A reload still under way is forgotten by
   uloop but not killed. */
static void svc_free(struct service *s)
{
    char path[1100];

    uloop_timeout_cancel(&s->reload_timer);
    if (s->reload_proc.pending)
        uloop_process_delete(&s->reload_proc);
    list_del(&s->list);
    svc_path(path, sizeof(path), s, "service");
    unlink(path);
    svc_path(path, sizeof(path), s, "inst");
    /* rmdir takes an empty directory only, so the pid and status files kept for past instances
       hold it in place. */
    rmdir(path);
    free(s->triggers);
    free(s);
}

/* A deleted service goes with its last instance. */
static void svc_gc(struct service *s)
{
    if (s->deleted && list_empty(&s->instances))
        svc_free(s);
}

static void inst_timer(struct uloop_timeout *t)
{
    struct instance *in = container_of(t, struct instance, timer);

    if (in->running) {
        /* Past its term_timeout. */
        kill(in->proc.pid, SIGKILL);
        return;
    }
    if (in->respawn_wait)
        inst_start(in);
}

/* Decides what follows an end. The service pointer is taken first because the instance may be
   freed before svc_gc needs it. */
static void inst_exited(struct uloop_process *p, int status)
{
    struct instance *in = container_of(p, struct instance, proc);
    struct service *s = in->svc;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    time_t ran = now_s() - in->started;

    in->running = 0;
    in->has_exit = 1;
    /* A death by signal is stored the way a shell reports it: SIGTERM gives code 15 in the log
       line and 143 here. A plain exit with 3 gives 3 in both. */
    in->exit_code = WIFEXITED(status) ? code : 128 + code;
    uloop_timeout_cancel(&in->timer);
    if (code)
        syslog(LOG_INFO, "Instance %s::%s exit with error code %d after %ld seconds", s->name,
               in->name, code, (long)ran);
    /* Written before any new start, so the status of this end is recorded even if the start then
       fails. */
    inst_write_state(in);
    if (in->removed) {
        inst_free(in);
        svc_gc(s);
        return;
    }
    /* Tested before stopping, because a restart of a running instance goes through inst_stop and
       has both flags set. */
    if (in->restart) {
        inst_start(in);
        return;
    }
    if (in->stopping || !in->respawn)
        return;
    /* An end with status 0 counts as well. With retry 5, five early ends are each followed by a
       respawn; the sixth makes crashes 6, which exceeds 5, and the instance stays down. */
    if (ran < (time_t)in->threshold)
        in->crashes++;
    if (in->retry > 0 && in->crashes > in->retry) {
        syslog(LOG_INFO,
               "Instance %s::%s ended %u times within %u seconds of its start, not started again",
               s->name, in->name, in->crashes, in->threshold);
        return;
    }
    in->respawn_wait = 1;
    uloop_timeout_set(&in->timer, (int)(in->timeout * 1000));
}

static struct service *svc_find(const char *name)
{
    struct service *s;

    list_for_each_entry(s, &services, list) if (!strcmp(s->name, name)) return s;
    return NULL;
}

static struct instance *inst_find(struct service *s, const char *name)
{
    struct instance *in;

    list_for_each_entry(in, &s->instances, list) if (!strcmp(in->name, name)) return in;
    return NULL;
}

/* Applies the description of one instance NAME from DIR. */
static void apply_instance(struct service *s, const char *dir, const char *name)
{
    char path[1100];
    struct instance *in = inst_find(s, name);
    char *command, *params;

    /* A name that does not fit its record, or a path that does not fit, is refused, not cut. */
    if (strlen(name) >= sizeof(in->name))
        return;
    if (snprintf(path, sizeof(path), "%s/%s/command", dir, name) >= (int)sizeof(path))
        return;
    command = read_text(path);
    if (snprintf(path, sizeof(path), "%s/%s/params", dir, name) >= (int)sizeof(path)) {
        free(command);
        return;
    }
    params = read_text(path);
    /* If either text cannot be read, an existing instance is left exactly as it was. */
    if (!command || !params) {
        free(command);
        free(params);
        return;
    }
    if (!in) {
        in = calloc(1, sizeof(*in));
        if (!in) {
            free(command);
            free(params);
            return;
        }
        in->svc = s;
        /* The length was checked on entry, so the name fits with its terminator. The rest of the
           new record is zero from calloc, so it has no flags set and no texts to free. */
        memcpy(in->name, name, strlen(name) + 1);
        in->timer.cb = inst_timer;
        list_add_tail(&in->list, &s->instances);
    } else if (in->command && !strcmp(in->command, command) && !strcmp(in->params, params)) {
        /* The texts are compared byte for byte, so even a changed order of lines in params counts
           as a change. */
        free(command);
        free(params);
        /* The instance may have been dropped by an earlier set or a delete and still be ending;
           without this, inst_exited would free it. */
        in->removed = 0;
        syslog(LOG_INFO, "Update instance %s::%s", s->name, in->name);
        if (in->stopping && in->running) {
            in->restart = 1; /* stopped a moment ago: back once it has ended */
            inst_write_state(in);
        } else if (!in->running && !in->respawn_wait)
            inst_start(in);
        return;
    }
    free(in->command);
    free(in->params);
    in->command = command;
    in->params = params;
    in->removed = 0;
    in->crashes = 0;
    /* Parsed before the stop below, which therefore already uses the new term_timeout. */
    parse_params(in);
    if (in->running) {
        /* The new texts wait in the record until the old process is gone, and inst_exited then
           starts them. If a stop is already under way, inst_stop changes nothing and this flag
           alone brings the instance back. */
        in->restart = 1;
        inst_stop(in);
        inst_write_state(in);
    } else {
        inst_start(in);
    }
}

static int has_line(const char *text, const char *want)
{
    char buf[NAME_MAX_LEN * 2];
    const char *line;

    for (const char *pos = text; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        /* Compares the whole line, so "net" does not match a line "network". */
        if (!strcmp(line, want))
            return 1;
    }
    return 0;
}

static int svc_set(const char *name)
{
    char dir[1024];
    char path[1100];
    char buf[NAME_MAX_LEN * 2];
    const char *line;
    struct service *s = svc_find(name);
    struct instance *in, *tmp;
    char *names;

    if (strlen(name) >= sizeof(s->name) ||
        snprintf(dir, sizeof(dir), "%s/%s/new", state_dir, name) >= (int)sizeof(dir) ||
        snprintf(path, sizeof(path), "%s/instances", dir) >= (int)sizeof(path))
        return UBUS_STATUS_INVALID_ARGUMENT;
    /* Read before a service record is created, so a name without a description leaves no empty
       service behind. */
    names = read_text(path);
    if (!names)
        return UBUS_STATUS_NOT_FOUND;
    if (!s) {
        s = calloc(1, sizeof(*s));
        if (!s) {
            free(names);
            return UBUS_STATUS_NO_MEMORY;
        }
        snprintf(s->name, sizeof(s->name), "%s", name);
        INIT_LIST_HEAD(&s->instances);
        list_add_tail(&s->list, &services);
    }
    s->deleted = 0;
    svc_path(path, sizeof(path), s, "inst");
    mkdir(path, 0755);
    /* The safe form of the loop is needed because inst_free unlinks and frees the current entry. */
    list_for_each_entry_safe(in, tmp, &s->instances, list)
    {
        if (has_line(names, in->name))
            continue;
        in->removed = 1;
        /* Takes back a restart still waiting from an earlier change, which no longer applies to a
           dropped instance. */
        in->restart = 0;
        if (in->running)
            inst_stop(in);
        else
            inst_free(in);
    }
    for (const char *pos = names; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        if (plain_name(line))
            apply_instance(s, dir, line);
    }
    free(names);
    free(s->triggers);
    snprintf(path, sizeof(path), "%s/triggers", dir);
    /* Without a triggers file this becomes NULL, and config_change then passes the service over. */
    s->triggers = read_text(path);
    svc_path(path, sizeof(path), s, "service");
    write_text(path, "");
    return 0;
}

static int svc_delete(const char *name)
{
    struct service *s = svc_find(name);
    struct instance *in, *tmp;

    if (!s)
        return UBUS_STATUS_NOT_FOUND;
    s->deleted = 1;
    /* A reload that is due but not yet started is dropped, so it cannot run for a deleted service. */
    uloop_timeout_cancel(&s->reload_timer);
    s->pending[0] = 0;
    list_for_each_entry_safe(in, tmp, &s->instances, list)
    {
        in->removed = 1;
        in->restart = 0;
        if (in->running)
            inst_stop(in);
        else
            inst_free(in);
    }
    /* Frees the service right here if nothing was running, so s must not be used afterwards.
       Otherwise the last inst_exited does it. */
    svc_gc(s);
    return 0;
}

/* The script's result is not used. uloop clears the pending mark before calling this, and that
   mark is what reload_fire checks. */
static void reload_done(struct uloop_process *p, int status)
{
    (void)p;
    (void)status;
}

static void reload_fire(struct uloop_timeout *t)
{
    struct service *s = container_of(t, struct service, reload_timer);
    char buf[NAME_MAX_LEN * 2];
    char script[600];
    char out[600];
    const char *line;
    pid_t pid;
    int fd;

    /* One reload at a time per service: a change during one waits. */
    if (s->reload_proc.pending) {
        /* The timer is set again and the package list left alone, so the waiting change is tried
           every 100 ms until the running script has ended. */
        uloop_timeout_set(t, 100);
        return;
    }
    for (const char *pos = s->pending; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        syslog(LOG_INFO, "config.change of %s: reloading %s", line, s->name);
    }
    /* Emptied before the script starts, so a change that arrives during the reload is noted afresh
       and gets a reload of its own. */
    s->pending[0] = 0;
    snprintf(script, sizeof(script), "/etc/init.d/%s", s->name);
    snprintf(out, sizeof(out), "%s/var/log/service.out", root);
    /* The script runs in a child so that the event loop can go on answering bus calls meanwhile. */
    pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        sigset_t none;

        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        fd = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 0);
            close(fd);
        }
        fd = open(out, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        for (fd = 3; fd < 1024; fd++)
            close(fd);
        execl(script, script, "reload", (char *)NULL);
        _exit(127);
    }
    s->reload_proc.pid = pid;
    s->reload_proc.cb = reload_done;
    uloop_process_add(&s->reload_proc);
}

static void config_change(const char *package)
{
    struct service *s;
    size_t used;

    list_for_each_entry(s, &services, list)
    {
        if (s->deleted || !s->triggers || !has_line(s->triggers, package))
            continue;
        used = strlen(s->pending);
        /* A package already noted is not added twice. The 2 covers newline and terminator: with
           500 bytes used, a name of 9 gives 511 and fits in 512. The list serves the log lines, so
           the reload is set off even when a name is left out. */
        if (!has_line(s->pending, package) && used + strlen(package) + 2 < sizeof(s->pending))
            snprintf(s->pending + used, sizeof(s->pending) - used, "%s\n", package);
        s->reload_timer.cb = reload_fire;
        /* A timer already running is not pushed back, so a burst of changes leads to one reload,
           1000 ms after the first of them. */
        if (!s->reload_timer.pending)
            uloop_timeout_set(&s->reload_timer, TRIGGER_DELAY_MS);
    }
}

/* --- the bus ------------------------------------------------------------- */

static void add_lines(const char *name, const char *text)
{
    char buf[4096];
    const char *line;
    void *arr = blobmsg_open_array(&reply, name);

    for (const char *pos = text; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        blobmsg_add_string(&reply, NULL, line);
    }
    blobmsg_close_array(&reply, arr);
}

static void add_env(const struct instance *in)
{
    char buf[4096];
    const char *line;
    /* The table is opened at the first variable found, so an instance without any gets no env
       entry. */
    void *t = NULL;

    for (const char *pos = in->params; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        char *eq;

        /* Splits at the first equals sign, so "env A=b=c" gives A the value "b=c". The cut is made
           in buf, a copy, which leaves the stored params whole. */
        if (strncmp(line, "env ", 4) || !(eq = strchr(buf + 4, '=')))
            continue;
        if (!t)
            t = blobmsg_open_table(&reply, "env");
        *eq = 0;
        blobmsg_add_string(&reply, buf + 4, eq + 1);
    }
    if (t)
        blobmsg_close_table(&reply, t);
}

static void add_instance(const struct instance *in)
{
    void *t = blobmsg_open_table(&reply, in->name);

    blobmsg_add_u8(&reply, "running", in->running);
    if (in->running)
        blobmsg_add_u32(&reply, "pid", (uint32_t)in->proc.pid);
    add_lines("command", in->command);
    blobmsg_add_u32(&reply, "term_timeout", in->term_timeout);
    add_env(in);
    if (in->respawn) {
        void *r = blobmsg_open_table(&reply, "respawn");

        blobmsg_add_u32(&reply, "threshold", in->threshold);
        blobmsg_add_u32(&reply, "timeout", in->timeout);
        blobmsg_add_u32(&reply, "retry", in->retry);
        blobmsg_close_table(&reply, r);
    }
    /* While a process runs, no exit code is listed, not even that of an earlier run. */
    if (!in->running && in->has_exit)
        blobmsg_add_u32(&reply, "exit_code", (uint32_t)in->exit_code);
    blobmsg_close_table(&reply, t);
}

/* Each reload trigger as procd keeps it:
 * ["config.change",["if",["eq","package",P],["run_script",SCRIPT,"reload"]],1000] */
static void add_triggers(const struct service *s)
{
    char buf[NAME_MAX_LEN * 2];
    /* The prefix takes 12 characters, a name at most 63 and the terminator 1, so 76 of the 80
       bytes can be used. */
    char script[NAME_MAX_LEN + 16];
    const char *line;
    void *all = blobmsg_open_array(&reply, "triggers");

    snprintf(script, sizeof(script), "/etc/init.d/%s", s->name);
    for (const char *pos = s->triggers; next_line(&pos, buf, sizeof(buf));) {
        line = buf;
        /* Array elements have no name, hence NULL. Nested containers must be closed from the
           inside out, each with the cookie its own opening returned. */
        void *trig = blobmsg_open_array(&reply, NULL);
        void *cond, *eq, *run;

        blobmsg_add_string(&reply, NULL, "config.change");
        cond = blobmsg_open_array(&reply, NULL);
        blobmsg_add_string(&reply, NULL, "if");
        eq = blobmsg_open_array(&reply, NULL);
        blobmsg_add_string(&reply, NULL, "eq");
        blobmsg_add_string(&reply, NULL, "package");
        blobmsg_add_string(&reply, NULL, line);
        blobmsg_close_array(&reply, eq);
        run = blobmsg_open_array(&reply, NULL);
        blobmsg_add_string(&reply, NULL, "run_script");
        blobmsg_add_string(&reply, NULL, script);
        blobmsg_add_string(&reply, NULL, "reload");
        blobmsg_close_array(&reply, run);
        blobmsg_close_array(&reply, cond);
        blobmsg_add_u32(&reply, NULL, TRIGGER_DELAY_MS);
        blobmsg_close_array(&reply, trig);
    }
    blobmsg_close_array(&reply, all);
}

static void add_service(const struct service *s, int verbose)
{
    const struct instance *in;
    void *t = blobmsg_open_table(&reply, s->name);

    /* A service without instances is listed as an empty table, or with its triggers alone if
       verbose. */
    if (!list_empty(&s->instances)) {
        void *insts = blobmsg_open_table(&reply, "instances");

        list_for_each_entry(in, &s->instances, list) add_instance(in);
        blobmsg_close_table(&reply, insts);
    }
    if (verbose && s->triggers && s->triggers[0])
        add_triggers(s);
    blobmsg_close_table(&reply, t);
}

/* Positions in both arg_policy and the parsed tb arrays, so the two stay matched by name. */
enum {
    ARG_NAME,
    ARG_VERBOSE,
    ARG_TYPE,
    ARG_DATA,
    __ARG_MAX,
};

/* Shared by all four methods; each handler checks for the arguments it needs itself. */
static const struct blobmsg_policy arg_policy[__ARG_MAX] = {
    [ARG_NAME] = {.name = "name", .type = BLOBMSG_TYPE_STRING},
    [ARG_VERBOSE] = {.name = "verbose", .type = BLOBMSG_TYPE_BOOL},
    [ARG_TYPE] = {.name = "type", .type = BLOBMSG_TYPE_STRING},
    [ARG_DATA] = {.name = "data", .type = BLOBMSG_TYPE_TABLE},
};

static const struct blobmsg_policy data_policy[] = {
    {.name = "package", .type = BLOBMSG_TYPE_STRING},
};

static int list_handler(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
    struct blob_attr *tb[__ARG_MAX];
    const struct service *s;
    int verbose;

    (void)obj;
    (void)method;
    /* An argument that is missing or of the wrong type comes out as NULL in tb, so each is tested
       before use. */
    blobmsg_parse(arg_policy, __ARG_MAX, tb, blob_data(msg), blob_len(msg));
    verbose = tb[ARG_VERBOSE] && blobmsg_get_u8(tb[ARG_VERBOSE]);
    blob_buf_init(&reply, 0);
    /* Without a name all services are listed. A name that matches none gives an empty reply, not
       an error. */
    list_for_each_entry(s, &services, list) if (!tb[ARG_NAME] ||
                                                !strcmp(blobmsg_get_string(tb[ARG_NAME]), s->name))
        add_service(s, verbose);
    return ubus_send_reply(ctx, req, reply.head);
}

static int name_handler(struct ubus_context *ctx, struct ubus_object *obj,
                        struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
    struct blob_attr *tb[__ARG_MAX];
    const char *name;

    (void)ctx;
    (void)obj;
    (void)req;
    blobmsg_parse(arg_policy, __ARG_MAX, tb, blob_data(msg), blob_len(msg));
    /* The name becomes part of file paths, so it is checked before either operation sees it. */
    if (!tb[ARG_NAME] || !plain_name(name = blobmsg_get_string(tb[ARG_NAME])))
        return UBUS_STATUS_INVALID_ARGUMENT;
    /* Both methods are registered with this handler, and the method name tells them apart. */
    return !strcmp(method, "set") ? svc_set(name) : svc_delete(name);
}

static int event_handler(struct ubus_context *ctx, struct ubus_object *obj,
                         struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
    struct blob_attr *tb[__ARG_MAX];
    struct blob_attr *pkg;

    (void)ctx;
    (void)obj;
    (void)req;
    (void)method;
    blobmsg_parse(arg_policy, __ARG_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[ARG_TYPE] || !tb[ARG_DATA])
        return UBUS_STATUS_INVALID_ARGUMENT;
    /* Other event types are accepted and have no effect. */
    if (strcmp(blobmsg_get_string(tb[ARG_TYPE]), "config.change"))
        return 0;
    blobmsg_parse(data_policy, 1, &pkg, blobmsg_data(tb[ARG_DATA]), blobmsg_data_len(tb[ARG_DATA]));
    if (!pkg || !plain_name(blobmsg_get_string(pkg)))
        return UBUS_STATUS_INVALID_ARGUMENT;
    config_change(blobmsg_get_string(pkg));
    return 0;
}

static const struct ubus_method service_methods[] = {
    UBUS_METHOD("list", list_handler, arg_policy),
    UBUS_METHOD("set", name_handler, arg_policy),
    UBUS_METHOD("delete", name_handler, arg_policy),
    UBUS_METHOD("event", event_handler, arg_policy),
};

static struct ubus_object_type service_type = UBUS_OBJECT_TYPE("service", service_methods);

static struct ubus_object service_object = {
    .name = "service",
    .type = &service_type,
    .methods = service_methods,
    .n_methods = ARRAY_SIZE(service_methods),
};

int main(int argc, char **argv)
{
    const char *r = getenv("SIM_ROOT");

    snprintf(root, sizeof(root), "%s", r ? r : "");
    /* Built from root, so root has to be set first. mkdir creates just the last directory of the
       path, and an existing one is fine. */
    snprintf(state_dir, sizeof(state_dir), "%s/var/run/procd-sim", root);
    mkdir(state_dir, 0755);
    openlog("procd", 0, LOG_DAEMON);
    return sim_bus_serve(argc, argv, "korvex-procd-sim", &service_object);
}
