// ubusd: the bus broker. Keeps the object registry, answers lookups and
// relays calls between clients over one unix stream socket, single-threaded
// on epoll. A client that sends something it cannot parse is dropped; the
// others are never affected by it.
#include "ubus_wire.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus.sock"
#endif

namespace
{

// Message types and attributes (numbering of ubusmsg.h).
enum : uint8_t {
    // These values travel in the type byte, so their order matters. MSG_LAST is 12, and handle
    // drops a client that sends that or more.
    MSG_HELLO,
    MSG_STATUS,
    MSG_DATA,
    MSG_PING,
    MSG_LOOKUP,
    MSG_INVOKE,
    MSG_ADD_OBJECT,
    MSG_REMOVE_OBJECT,
    MSG_SUBSCRIBE,
    MSG_UNSUBSCRIBE,
    MSG_NOTIFY,
    MSG_MONITOR,
    MSG_LAST,
};
enum : unsigned {
    // Also the indexes into the table that uw_parse fills, so they must agree with the numbers in
    // ubus_wire.c.
    ATTR_STATUS = 1,
    ATTR_OBJPATH,
    ATTR_OBJID,
    ATTR_METHOD,
    ATTR_OBJTYPE,
    ATTR_SIGNATURE,
    ATTR_DATA,
    ATTR_TARGET,
    ATTR_ACTIVE,
    ATTR_NO_REPLY,
};
enum : int {
    ST_INVALID_ARGUMENT = 2,
    ST_NOT_FOUND = 4,
    ST_NOT_SUPPORTED = 8,
    ST_NO_MEMORY = 11,
};

// new_id never returns a smaller value, so ids below this match no client or object.
constexpr uint32_t kFirstId = 1024;
constexpr size_t kMaxObjectsPerClient = 4096;
constexpr size_t kMaxPendingPerCaller = 4096;
// A client that stops reading is dropped before it can eat the broker's memory.
constexpr size_t kMaxQueuedOut = 64u << 20;

// Owned by clients_ and kept there after drop() until reap(), so a Client pointer stays usable
// while an event is being handled.
struct Client {
    uint32_t id = 0;
    int fd = -1;
    std::vector<uint8_t> in; // bytes of the message being received
    // Size that "in" must reach before the next step: first the head, then the whole message. It
    // stays above in.size() between reads.
    size_t need = UW_HEAD_LEN;
    std::deque<std::vector<uint8_t>> out;
    // Bytes of the front message already sent; the messages behind it are untouched.
    size_t out_off = 0;
    // Counts whole queued messages, so a partly sent one weighs its full size until it is popped.
    size_t out_bytes = 0;
    // Mirrors whether EPOLLOUT is registered, which saves an epoll_ctl call when nothing changes.
    bool writing = false;
    bool dead = false;
    // Must equal the number of entries in calls_ with this client as caller; each path that
    // removes such an entry lowers it, unless the client itself is being reaped.
    size_t pending_calls = 0;
};

struct Object {
    uint32_t id;
    uint32_t type_id;
    uint32_t owner;
    // Tells an object without a path from one whose path is the empty string; only named objects
    // are in paths_.
    bool named;
    std::string path;
    std::vector<uint8_t> signature; // a complete SIGNATURE attribute, padded
};

// A call forwarded to an object's owner, waiting for its status.
using CallKey = std::tuple<uint32_t, uint16_t, uint32_t>; // caller, seq, object
struct Call {
    uint32_t owner;
    // Taken from a rising counter, so the smallest value marks a caller's oldest call.
    uint64_t order;
};

class Broker
{
  public:
    int run(const char *path);

  private:
    uint32_t new_id();
    void accept_clients();
    void client_event(Client *c, uint32_t events);
    void read_client(Client *c);
    void flush(Client *c);
    void send(Client *c, uw_buf &b);
    void drop(Client *c);
    void reap();
    void handle(Client *c, const uw_hdr &h, const uint8_t *root, size_t len);
    void status(Client *c, const uw_hdr &h, int st, const uw_attr *objid = nullptr);
    void lookup(Client *c, const uw_hdr &h, const uw_attr *tb);
    void add_object(Client *c, const uw_hdr &h, const uw_attr *tb);
    void remove_object(Client *c, const uw_hdr &h, const uw_attr *tb);
    void invoke(Client *c, const uw_hdr &h, const uw_attr *tb);
    void reply(Client *c, const uw_hdr &h, const uw_attr *tb);
    void erase_object(uint32_t id);
    void forget_calls_to(uint32_t objid);

    int epfd_ = -1;
    int lfd_ = -1;
    // Scratch buffer shared by all handlers. send() copies it into the client's queue, so it may
    // be reset right after, but two messages can't be built at once.
    uw_buf buf_{};
    uint64_t order_ = 0;
    std::unordered_map<uint32_t, std::unique_ptr<Client>> clients_;
    // Holds live clients only; drop() removes the entry as soon as the descriptor is closed.
    std::unordered_map<int, Client *> by_fd_;
    std::unordered_map<uint32_t, Object> objects_;
    // Sorted order keeps paths with a common prefix next to each other, which the wildcard lookup
    // depends on.
    std::map<std::string, uint32_t> paths_; // byte order, as strcmp
    std::map<CallKey, Call> calls_;
    // Ids of dropped clients whose objects and calls still have to be cleared.
    std::vector<uint32_t> reap_;
};

// A signature is a list of named blobmsg tables, one per method, each holding
// named int32 entries (an argument's blobmsg type).
bool valid_signature(const uw_attr &sig)
{
    // Checks one named header and sets data_off to where its data begins. The length test comes
    // before p[4] and p[5] are read, and the name must be non-empty and end in a NUL inside the
    // attribute. For the name "id" the offset is 4 + 8 = 12.
    auto named = [](const uint8_t *p, uint32_t len, unsigned type, uint32_t &data_off) {
        uint32_t head = uw_be32(p);
        if (!(head & 0x80000000u) || ((head >> 24) & 0x7f) != type || len < 4 + 2)
            return false;
        uint32_t namelen = (uint32_t)(p[4] << 8 | p[5]);
        uint32_t hdr = (uint32_t)uw_pad(2 + namelen + 1);
        if (namelen == 0 || 4 + hdr > len || p[4 + 2 + namelen] != 0)
            return false;
        data_off = 4 + hdr;
        return true;
    };
    const uint8_t *p = uw_payload(&sig);
    uint32_t rem = sig.len;
    while (rem > 0) {
        if (rem < 4)
            return false;
        uint32_t len = uw_be32(p) & 0x00ffffffu, off;
        if (len < 4 || len > rem || !named(p, len, 2 /* TABLE */, off))
            return false;
        // The offset may step past len when the last entry has no padding; the loop condition then
        // ends the walk.
        for (uint32_t a = off; a < len;) {
            if (len - a < 4)
                return false;
            uint32_t alen = uw_be32(p + a) & 0x00ffffffu, aoff;
            if (alen < 4 || alen > len - a || !named(p + a, alen, 5 /* INT32 */, aoff) ||
                alen - aoff != 4)
                return false;
            a += (uint32_t)uw_pad(alen);
        }
        uint32_t step = (uint32_t)uw_pad(len);
        if (step > rem)
            step = rem; // the last one may come without its padding
        p += step;
        rem -= step;
    }
    return true;
}

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Clients and objects draw from one id space, so an id in use by either is rejected and drawn
// again. random() only stands in when getrandom gives no full value.
uint32_t Broker::new_id()
{
    for (;;) {
        uint32_t id = 0;
        if (getrandom(&id, sizeof(id), 0) != sizeof(id))
            id = (uint32_t)random() ^ ((uint32_t)random() << 16);
        if (id < kFirstId || clients_.count(id) || objects_.count(id))
            continue;
        return id;
    }
}

// Completes the message, queues a copy and tries to write at once. A message that failed to build
// or is over the limit is discarded and the client stays. The call may drop the client, so callers
// that go on using it check c->dead.
void Broker::send(Client *c, uw_buf &b)
{
    if (c->dead || uw_finish(&b) < 0)
        return;
    if (c->out_bytes + b.len > kMaxQueuedOut) {
        drop(c);
        return;
    }
    c->out.emplace_back(b.data, b.data + b.len);
    c->out_bytes += b.len;
    flush(c);
}

// Writes queued messages in order until the socket would block. It runs from send() and again when
// epoll reports the socket writable.
void Broker::flush(Client *c)
{
    while (!c->dead && !c->out.empty()) {
        auto &m = c->out.front();
        ssize_t n = ::send(c->fd, m.data() + c->out_off, m.size() - c->out_off,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            drop(c);
            return;
        }
        // A stream socket may accept part of a message; the offset lets the next call resume in
        // the middle.
        c->out_off += (size_t)n;
        if (c->out_off == m.size()) {
            c->out_bytes -= m.size();
            c->out.pop_front();
            c->out_off = 0;
        }
    }
    if (c->dead)
        return;
    // Ask for EPOLLOUT only while data is waiting. Epoll is level-triggered here, so an idle
    // writable socket would otherwise wake the loop constantly.
    bool want = !c->out.empty();
    if (want != c->writing) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? (uint32_t)EPOLLOUT : 0u);
        ev.data.fd = c->fd;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
        c->writing = want;
    }
}

// Echoes the request's seq and peer so the client can match the answer. The object id is added
// only when the caller passes a present attribute.
void Broker::status(Client *c, const uw_hdr &h, int st, const uw_attr *objid)
{
    uw_reset(&buf_, MSG_STATUS, h.seq, h.peer);
    uw_put_u32(&buf_, ATTR_STATUS, (uint32_t)st);
    if (objid && objid->raw)
        uw_put_u32(&buf_, ATTR_OBJID, uw_u32(objid));
    send(c, buf_);
}

void Broker::forget_calls_to(uint32_t objid)
{
    // Nobody answers these any more; as with the real broker the callers wait
    // for their own timeouts.
    for (auto it = calls_.begin(); it != calls_.end();) {
        // The key is copied, so these values don't depend on the entry erased below.
        auto [caller, seq, obj] = it->first;
        if (obj != objid) {
            ++it;
            continue;
        }
        auto cit = clients_.find(caller);
        if (cit != clients_.end())
            cit->second->pending_calls--;
        it = calls_.erase(it);
    }
}

// Takes the id by value, since callers may pass one read from the very entry that is erased here.
// The path goes first because its text lives in that entry.
void Broker::erase_object(uint32_t id)
{
    auto it = objects_.find(id);
    if (it == objects_.end())
        return;
    if (it->second.named)
        paths_.erase(it->second.path);
    objects_.erase(it);
    forget_calls_to(id);
}

void Broker::drop(Client *c)
{
    if (c->dead)
        return;
    // Only marked here: the registry is cleaned in reap(), outside every loop over it.
    c->dead = true;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    // Uses c->fd as the key, so it must come before the field is set to -1. Later events of the
    // same batch then find no client under this descriptor.
    by_fd_.erase(c->fd);
    c->fd = -1;
    reap_.push_back(c->id);
}

// Runs after each batch of events, when no handler holds a Client or Object pointer. It sends
// nothing, so clearing one client can't drop another.
void Broker::reap()
{
    while (!reap_.empty()) {
        uint32_t cid = reap_.back();
        reap_.pop_back();
        // Ids are collected first because erase_object changes objects_, which would break the
        // loop over it.
        std::vector<uint32_t> owned;
        for (auto &[id, o] : objects_)
            if (o.owner == cid)
                owned.push_back(id);
        // Calls made by this client go without touching pending_calls, as its counter disappears
        // with it. Calls made to its objects are cleared by erase_object below, which does adjust
        // the other callers.
        for (auto it = calls_.begin(); it != calls_.end();)
            it = std::get<0>(it->first) == cid ? calls_.erase(it) : std::next(it);
        clients_.erase(cid);
        for (uint32_t id : owned)
            erase_object(id);
    }
}

// Sends one DATA message per match and then a closing status. Without a path it lists all named
// objects and reports 0 even when there are none.
void Broker::lookup(Client *c, const uw_hdr &h, const uw_attr *tb)
{
    // If a send drops the client midway, the loops may run on: send() ignores a dead client and
    // the registry doesn't change until reap().
    auto emit = [&](const Object &o) {
        uw_reset(&buf_, MSG_DATA, h.seq, h.peer);
        uw_put_string(&buf_, ATTR_OBJPATH, o.path.c_str());
        uw_put_u32(&buf_, ATTR_OBJID, o.id);
        uw_put_u32(&buf_, ATTR_OBJTYPE, o.type_id);
        uw_put_raw(&buf_, o.signature.data(), o.signature.size());
        send(c, buf_);
    };
    bool found = false;
    if (!tb[ATTR_OBJPATH].raw) {
        for (auto &[p, id] : paths_)
            emit(objects_.at(id));
        status(c, h, 0);
        return;
    }
    std::string path = uw_str(&tb[ATTR_OBJPATH]);
    // Only a trailing star is special. "net*" starts at the first path not below "net" and stops
    // at the first one without that prefix; a lone "*" leaves an empty prefix, which matches every
    // path.
    if (!path.empty() && path.back() == '*') {
        path.pop_back();
        for (auto it = paths_.lower_bound(path);
             it != paths_.end() && it->first.compare(0, path.size(), path) == 0; ++it) {
            emit(objects_.at(it->second));
            found = true;
        }
    } else {
        auto it = paths_.find(path);
        if (it != paths_.end()) {
            emit(objects_.at(it->second));
            found = true;
        }
    }
    if (!c->dead)
        status(c, h, found ? 0 : ST_NOT_FOUND);
}

// Nothing is registered until the count, path and signature have all passed, so a refused request
// leaves no trace.
void Broker::add_object(Client *c, const uw_hdr &h, const uw_attr *tb)
{
    size_t count = 0;
    for (auto &[id, o] : objects_)
        count += o.owner == c->id;
    if (count >= kMaxObjectsPerClient) {
        status(c, h, ST_NO_MEMORY);
        return;
    }
    Object o{new_id(), 0, c->id, false, {}, {}};
    if (tb[ATTR_OBJPATH].raw) {
        o.path = uw_str(&tb[ATTR_OBJPATH]);
        // Paths are unique across all clients, so the first owner keeps the name.
        if (paths_.count(o.path)) {
            status(c, h, ST_INVALID_ARGUMENT);
            return;
        }
        o.named = true;
    }
    // Every method of a type needs a name: a catch-all makes the whole type invalid.
    if (tb[ATTR_SIGNATURE].raw && !valid_signature(tb[ATTR_SIGNATURE])) {
        status(c, h, ST_INVALID_ARGUMENT);
        return;
    }
    o.type_id = new_id();
    if (tb[ATTR_SIGNATURE].raw) {
        const uint8_t *s = tb[ATTR_SIGNATURE].raw;
        o.signature.assign(s, s + uw_pad(4 + tb[ATTR_SIGNATURE].len));
        // The last attribute may have arrived without its padding bytes.
        o.signature.resize(uw_pad(4 + tb[ATTR_SIGNATURE].len), 0);
    } else {
        // An object without methods still gets a complete attribute, id 6 with length 4, so lookup
        // can append it like any other.
        o.signature = {(uint8_t)ATTR_SIGNATURE, 0, 0, 4};
    }
    // Copied out, and the path recorded, before the object is moved into the map.
    uint32_t id = o.id, type_id = o.type_id;
    if (o.named)
        paths_[o.path] = id;
    objects_.emplace(id, std::move(o));

    uw_reset(&buf_, MSG_DATA, h.seq, h.peer);
    uw_put_u32(&buf_, ATTR_OBJID, id);
    uw_put_u32(&buf_, ATTR_OBJTYPE, type_id);
    send(c, buf_);
    if (!c->dead)
        status(c, h, 0);
}

void Broker::remove_object(Client *c, const uw_hdr &h, const uw_attr *tb)
{
    if (!tb[ATTR_OBJID].raw) {
        status(c, h, ST_INVALID_ARGUMENT);
        return;
    }
    auto it = objects_.find(uw_u32(&tb[ATTR_OBJID]));
    // A client asking for someone else's object gets the same answer as for an unknown id.
    if (it == objects_.end() || it->second.owner != c->id) {
        status(c, h, ST_NOT_FOUND);
        return;
    }
    erase_object(it->first);
    if (!c->dead)
        status(c, h, 0);
}

// Forwards a call to the object's owner and, unless no reply is wanted, records it so reply() can
// route the answer back. For example, client 5000 calling object 9000 with seq 7 stores the key
// (5000, 7, 9000).
void Broker::invoke(Client *c, const uw_hdr &h, const uw_attr *tb)
{
    // The target may come as an attribute or, without one, in the header's peer field.
    uint32_t objid = tb[ATTR_OBJID].raw ? uw_u32(&tb[ATTR_OBJID]) : h.peer;
    auto it = objects_.find(objid);
    if (it == objects_.end()) {
        uw_reset(&buf_, MSG_STATUS, h.seq, objid);
        uw_put_u32(&buf_, ATTR_STATUS, ST_NOT_FOUND);
        uw_put_u32(&buf_, ATTR_OBJID, objid);
        send(c, buf_);
        return;
    }
    if (!tb[ATTR_METHOD].raw) {
        uw_reset(&buf_, MSG_STATUS, h.seq, objid);
        uw_put_u32(&buf_, ATTR_STATUS, ST_INVALID_ARGUMENT);
        uw_put_u32(&buf_, ATTR_OBJID, objid);
        send(c, buf_);
        return;
    }
    auto owner = clients_.find(it->second.owner);
    if (owner == clients_.end())
        return;
    bool no_reply = tb[ATTR_NO_REPLY].raw && uw_payload(&tb[ATTR_NO_REPLY])[0];
    if (!no_reply) {
        CallKey key{c->id, h.seq, objid};
        // Reusing a seq for the same object replaces the old entry and gives it a new order. The
        // counter rises only for a new key, so it still matches the map.
        auto [pos, fresh] = calls_.insert_or_assign(key, Call{owner->first, order_++});
        (void)pos;
        if (fresh && ++c->pending_calls > kMaxPendingPerCaller) {
            // Calls nobody answers would pile up forever; forget the oldest.
            auto oldest = calls_.end();
            // Finds the caller's lowest order by walking the whole map. The new call has the
            // highest order, so it isn't the one removed: 4097 entries go back to 4096.
            for (auto ci = calls_.begin(); ci != calls_.end(); ++ci)
                if (std::get<0>(ci->first) == c->id &&
                    (oldest == calls_.end() || ci->second.order < oldest->second.order))
                    oldest = ci;
            calls_.erase(oldest);
            c->pending_calls--;
        }
    }
    // The owner sees the caller's id as peer and must send it back with the same seq, which is how
    // reply() rebuilds the key.
    uw_reset(&buf_, MSG_INVOKE, h.seq, c->id);
    uw_put_u32(&buf_, ATTR_OBJID, objid);
    uw_put_string(&buf_, ATTR_METHOD, uw_str(&tb[ATTR_METHOD]));
    if (tb[ATTR_DATA].raw)
        uw_put(&buf_, ATTR_DATA, uw_payload(&tb[ATTR_DATA]), tb[ATTR_DATA].len);
    else
        uw_put(&buf_, ATTR_DATA, nullptr, 0);
    if (no_reply)
        uw_put_u8(&buf_, ATTR_NO_REPLY, 1);
    // An owner dropped earlier in this batch is still in clients_; send() then does nothing, and
    // reap() clears the recorded call together with the object.
    send(owner->second.get(), buf_);
}

// Routes an owner's answer to the caller. The header's peer names the caller here, while the
// message passed on carries the object id as peer. An answer that matches no recorded call is
// ignored without an error.
void Broker::reply(Client *c, const uw_hdr &h, const uw_attr *tb)
{
    if (!tb[ATTR_OBJID].raw)
        return;
    uint32_t objid = uw_u32(&tb[ATTR_OBJID]);
    // Only the owner a call went to may answer it, and only once.
    auto it = calls_.find(CallKey{h.peer, h.seq, objid});
    if (it == calls_.end() || it->second.owner != c->id)
        return;
    auto caller = clients_.find(h.peer);
    if (caller == clients_.end())
        return;
    Client *cc = caller->second.get();
    // A status ends the call and removes its entry. DATA leaves it in place, so an owner may send
    // several data messages before the status.
    if (h.type == MSG_STATUS) {
        calls_.erase(it);
        cc->pending_calls--;
        uw_reset(&buf_, MSG_STATUS, h.seq, objid);
        // A status message without the attribute counts as 0.
        uw_put_u32(&buf_, ATTR_STATUS, tb[ATTR_STATUS].raw ? uw_u32(&tb[ATTR_STATUS]) : 0);
        uw_put_u32(&buf_, ATTR_OBJID, objid);
    } else {
        uw_reset(&buf_, MSG_DATA, h.seq, objid);
        uw_put_u32(&buf_, ATTR_OBJID, objid);
        if (tb[ATTR_DATA].raw)
            uw_put(&buf_, ATTR_DATA, uw_payload(&tb[ATTR_DATA]), tb[ATTR_DATA].len);
        else
            uw_put(&buf_, ATTR_DATA, nullptr, 0);
    }
    send(cc, buf_);
}

void Broker::handle(Client *c, const uw_hdr &h, const uint8_t *root, size_t len)
{
    uw_attr tb[UW_ATTR_MAX];
    // Handlers can rely on uw_parse having checked sizes and string endings, but must still test
    // whether each attribute is present.
    if (h.type >= MSG_LAST || uw_parse(root, len, tb) < 0) {
        drop(c);
        return;
    }
    switch (h.type) {
    case MSG_LOOKUP:
        lookup(c, h, tb);
        break;
    case MSG_ADD_OBJECT:
        add_object(c, h, tb);
        break;
    case MSG_REMOVE_OBJECT:
        remove_object(c, h, tb);
        break;
    case MSG_INVOKE:
        invoke(c, h, tb);
        break;
    case MSG_DATA:
    case MSG_STATUS:
        reply(c, h, tb);
        break;
    // Accepted but left unanswered.
    case MSG_HELLO:
    case MSG_PING:
        break;
    // Reached by the subscribe, unsubscribe, notify and monitor types, which are known numbers
    // without a handler; the client stays connected.
    default:
        status(c, h, ST_NOT_SUPPORTED);
        break;
    }
}

void Broker::read_client(Client *c)
{
    uint8_t chunk[65536];
    // At most 16 chunks of 64 KiB per event, so one busy client can't hold up the others. Unread
    // data makes epoll report the socket again.
    for (int round = 0; round < 16 && !c->dead; round++) {
        ssize_t n = recv(c->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means the peer closed its end; other errors are treated the same way.
        if (n <= 0) {
            drop(c);
            return;
        }
        size_t off = 0;
        // One chunk may hold several messages or only a piece of one, so bytes are taken just up
        // to what the current step needs.
        while (off < (size_t)n && !c->dead) {
            size_t take = std::min(c->need - c->in.size(), (size_t)n - off);
            c->in.insert(c->in.end(), chunk + off, chunk + off + take);
            off += take;
            if (c->in.size() < c->need)
                break;
            uw_hdr h;
            if (c->need == UW_HEAD_LEN) {
                long more = uw_head_check(c->in.data(), &h);
                if (more < 0) { // bad version, or bigger than UBUS_MAX_MSGLEN
                    drop(c);
                    return;
                }
                // With a root length of 10, 8 more bytes are due and the target becomes 20. A bare
                // root header needs nothing more and is handled at once.
                c->need = UW_HEAD_LEN + (size_t)more;
                if (more > 0)
                    continue;
            }
            // Decoded again because h is new in each pass, and the body usually completes in a
            // later pass than the head.
            uw_head_check(c->in.data(), &h);
            std::vector<uint8_t> msg;
            // Empties the input buffer before handling, so the next message starts clean while the
            // parsed attributes point into msg.
            msg.swap(c->in);
            c->need = UW_HEAD_LEN;
            handle(c, h, msg.data() + UW_HDR_LEN, msg.size() - UW_HDR_LEN);
        }
    }
}

void Broker::accept_clients()
{
    // Takes waiting connections until accept4 fails, which on this non-blocking socket includes
    // having none left.
    for (;;) {
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->id = new_id();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            continue;
        }
        Client *raw = c.get();
        by_fd_[fd] = raw;
        // Moving the unique_ptr doesn't move the Client, so raw and the by_fd_ entry remain valid.
        clients_[raw->id] = std::move(c);
        // The greeting tells the client its id through the peer field.
        uw_reset(&buf_, MSG_HELLO, 0, raw->id);
        send(raw, buf_);
    }
}

void Broker::client_event(Client *c, uint32_t events)
{
    // Flushing can drop the client, hence the second check. Hangups and errors go through the read
    // path, so input that already arrived is handled before recv reports the end.
    if (events & EPOLLOUT)
        flush(c);
    if (!c->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        read_client(c);
}

int Broker::run(const char *path)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The comparison leaves room for the terminating NUL that strcpy adds.
    if (strlen(path) >= sizeof(sun.sun_path)) {
        fprintf(stderr, "Socket path too long: %s\n", path);
        return 1;
    }
    strcpy(sun.sun_path, path);
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (lfd_ < 0) {
        perror("socket");
        return 1;
    }
    unlink(path);
    // Bind under a private name and rename, so clients never see a socket that refuses them.
    std::string tmp = std::string(path) + ".tmp";
    sockaddr_un tsun = sun;
    if (tmp.size() < sizeof(tsun.sun_path)) {
        unlink(tmp.c_str());
        strcpy(tsun.sun_path, tmp.c_str());
    } else {
        // If the longer name doesn't fit, an empty tmp means binding straight to the final path
        // and skipping the rename.
        tmp.clear();
    }
    if (bind(lfd_, (sockaddr *)&tsun, sizeof(tsun)) < 0 || listen(lfd_, 128) < 0 ||
        (!tmp.empty() && rename(tmp.c_str(), path) < 0)) {
        fprintf(stderr, "Failed to bind %s: %s\n", path, strerror(errno));
        return 1;
    }
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, lfd_, &ev);

    epoll_event evs[64];
    while (!g_stop) {
        int n = epoll_wait(epfd_, evs, 64, -1);
        // An interrupted wait continues with n at -1: the event loop is skipped and the while
        // condition then sees g_stop.
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd_) {
                accept_clients();
                continue;
            }
            // Looked up anew for each event because an earlier one in this batch may have dropped
            // the client.
            auto it = by_fd_.find(fd);
            if (it != by_fd_.end())
                client_event(it->second, evs[i].events);
        }
        reap();
    }
    unlink(path);
    for (auto &[id, c] : clients_)
        if (c->fd >= 0)
            close(c->fd);
    close(lfd_);
    close(epfd_);
    uw_free(&buf_);
    return 0;
}

void usage(const char *prog)
{
    fprintf(stderr,
            "Usage: %s [<options>]\n"
            "Options:\n"
            "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
            "\n",
            prog);
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = UBUS_UNIX_SOCKET;
    int ch;
    // A repeated -s replaces the earlier path; -A must have an argument, which is ignored.
    while ((ch = getopt(argc, argv, "s:A:")) != -1) {
        switch (ch) {
        case 's':
            path = optarg;
            break;
        case 'A': // ACL directory of the real broker; no ACLs here
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    struct sigaction sa {
    };
    // The remaining fields stay zero, so SA_RESTART is not set; the handler only sets a flag and
    // run() does the cleanup.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Broker b;
    return b.run(path);
}
