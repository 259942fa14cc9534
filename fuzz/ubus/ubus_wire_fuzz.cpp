// One message as it arrives on the bus socket: the head check, then the
// attribute index of the root, as broker and library run them. The input
// sits in a heap buffer of exactly the announced size, so any read past it
// is caught. Every attribute the index accepts must lie inside the root and
// obey its size rule, and a message rebuilt from the index must parse again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_entry.h"
#include "ubus_wire.h"

namespace
{

enum { A_STATUS = 1, A_OBJPATH, A_OBJID, A_METHOD, A_OBJTYPE, A_TARGET = 8, A_ACTIVE, A_NO_REPLY };

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void check_index(const uint8_t *root, size_t len, const uw_attr *tb)
{
    for (unsigned id = 0; id < UW_ATTR_MAX; id++) {
        const uw_attr &a = tb[id];
        if (!a.raw)
            continue;
        require(id != 0);
        require(a.raw >= root + 4 && a.raw + 4 + a.len <= root + len);
        switch (id) {
        case A_STATUS:
        case A_OBJID:
        case A_OBJTYPE:
        case A_TARGET:
            require(a.len == 4);
            (void)uw_u32(&a);
            break;
        case A_ACTIVE:
        case A_NO_REPLY:
            require(a.len == 1);
            break;
        case A_OBJPATH:
        case A_METHOD:
        case 12: // USER
        case 13: // GROUP
            require(a.len > 0 && std::strlen(uw_str(&a)) == a.len - 1);
            break;
        default:
            break;
        }
    }
}

void check_rebuilt(const uw_hdr &h, const uw_attr *tb)
{
    uw_buf b{};
    uw_reset(&b, h.type, h.seq, h.peer);
    for (unsigned id = 1; id < UW_ATTR_MAX; id++)
        if (tb[id].raw)
            uw_put(&b, id, uw_payload(&tb[id]), tb[id].len);
    require(uw_finish(&b) == 0);
    uw_hdr h2;
    long more = uw_head_check(b.data, &h2);
    require(more >= 0 && UW_HEAD_LEN + static_cast<size_t>(more) == b.len);
    require(h2.type == h.type && h2.seq == h.seq && h2.peer == h.peer);
    uw_attr tb2[UW_ATTR_MAX];
    require(uw_parse(b.data + UW_HDR_LEN, b.len - UW_HDR_LEN, tb2) == 0);
    for (unsigned id = 0; id < UW_ATTR_MAX; id++)
        require(!tb[id].raw == !tb2[id].raw && tb[id].len == tb2[id].len);
    uw_free(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < UW_HEAD_LEN)
        return 0;
    uw_hdr h;
    long more = uw_head_check(data, &h);
    if (more < 0)
        return 0;
    require(h.version == 0 && more <= UBUS_MAX_MSGLEN);
    // What the reader collects after the head: the root attribute, padded.
    size_t len = 4 + static_cast<size_t>(more);
    if (size - UW_HDR_LEN < len)
        return 0;
    auto root = std::make_unique<uint8_t[]>(len);
    std::memcpy(root.get(), data + UW_HDR_LEN, len);
    uw_attr tb[UW_ATTR_MAX];
    if (uw_parse(root.get(), len, tb) < 0)
        return 0;
    check_index(root.get(), len, tb);
    check_rebuilt(h, tb);
    return 0;
}
