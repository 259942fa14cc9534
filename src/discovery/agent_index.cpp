#include "discovery/agent_index.h"

#include <cstdlib>
#include <cstring>
#include <new>

uint64_t AgentMacKey(const uint8_t mac[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 6; ++i)
        k = k << 8 | mac[i];
    return k;
}

void EvictedMacs::remember(uint64_t key)
{
    if (!gen_[0] && !allocate())
        return;
    if (count_ == GEN_MACS) {
        cur_ ^= 1;
        memset(gen_[cur_].get(), 0, WORDS * sizeof(uint64_t));
        count_ = 0;
    }
    for_each_bit(key, [&](size_t bit) { gen_[cur_][bit / 64] |= uint64_t{1} << (bit % 64); });
    ++count_;
}

bool EvictedMacs::contains(uint64_t key) const
{
    if (!gen_[0])
        return false;
    for (const auto &g : gen_) {
        bool all = true;
        for_each_bit(key, [&](size_t bit) { all = all && (g[bit / 64] >> (bit % 64) & 1); });
        if (all)
            return true;
    }
    return false;
}

void EvictedMacs::release()
{
    gen_[0].reset();
    gen_[1].reset();
    cur_ = 0;
    count_ = 0;
}

uint64_t EvictedMacs::mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

template <typename F> void EvictedMacs::for_each_bit(uint64_t key, F f)
{
    uint64_t h1 = mix(key), h2 = mix(h1) | 1;
    for (int i = 0; i < HASHES; ++i)
        f(static_cast<size_t>((h1 + static_cast<uint64_t>(i) * h2) % BITS));
}

bool EvictedMacs::allocate()
{
    gen_[0].reset(new (std::nothrow) uint64_t[WORDS]());
    gen_[1].reset(new (std::nothrow) uint64_t[WORDS]());
    if (gen_[0] && gen_[1])
        return true;
    release(); // without it eviction works, only less kindly
    return false;
}

AgentIndex::~AgentIndex()
{
    std::free(slots_);
}

AgentInfo *AgentIndex::find(uint64_t key) const
{
    if (!slots_)
        return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
        const Slot &s = slots_[i];
        if (!s.agent)
            return nullptr;
        if (s.key == key)
            return s.agent;
    }
}

bool AgentIndex::insert(uint64_t key, AgentInfo *agent)
{
    if ((count_ + 1) * 2 > capacity() && !rehash(capacity_for(count_ + 1)))
        return false;
    place(key, agent);
    ++count_;
    return true;
}

void AgentIndex::erase(uint64_t key, const AgentInfo *agent)
{
    if (!slots_)
        return;
    size_t i = home(key);
    while (slots_[i].agent && !(slots_[i].key == key && slots_[i].agent == agent))
        i = (i + 1) & mask_;
    if (!slots_[i].agent)
        return;
    // Backward-shift deletion: every later entry of the run that may sit
    // in the hole moves into it, so lookups need no tombstones.
    for (size_t j = (i + 1) & mask_; slots_[j].agent; j = (j + 1) & mask_) {
        size_t h = home(slots_[j].key);
        if (((j - h) & mask_) >= ((j - i) & mask_)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{};
    --count_;
}

void AgentIndex::shrink()
{
    if (count_ == 0)
        release();
    else
        rehash(capacity_for(count_));
}

void AgentIndex::release()
{
    std::free(slots_);
    slots_ = nullptr;
    mask_ = 0;
    shift_ = 64;
    count_ = 0;
}

size_t AgentIndex::capacity_for(size_t n)
{
    size_t c = MIN_CAPACITY;
    while (c < 2 * n)
        c *= 2;
    return c;
}

// Fibonacci hashing: the top bits of the product mix all 48 bits.
size_t AgentIndex::home(uint64_t key) const
{
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
}

void AgentIndex::place(uint64_t key, AgentInfo *agent)
{
    size_t i = home(key);
    while (slots_[i].agent)
        i = (i + 1) & mask_;
    slots_[i] = Slot{key, agent};
}

bool AgentIndex::rehash(size_t cap)
{
    auto *fresh = static_cast<Slot *>(std::calloc(cap, sizeof(Slot)));
    if (!fresh)
        return false;
    Slot *old = slots_;
    size_t old_cap = capacity();
    slots_ = fresh;
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c /= 2)
        --shift_;
    for (size_t i = 0; i < old_cap; ++i)
        if (old[i].agent)
            place(old[i].key, old[i].agent);
    std::free(old);
    return true;
}
