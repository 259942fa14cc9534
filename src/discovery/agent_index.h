// Lookup of agents by MAC, and the memory of MACs evicted while heard once
// (the rule is in agent_list.h). Both belong to the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct AgentInfo;

// A MAC as one 48-bit key, first byte highest.
uint64_t AgentMacKey(const uint8_t mac[6]);

// MACs evicted while heard once, so that one of them reported again counts
// as heard more than once: a genuine candidate that first probes during a
// flood is evicted before its second probe, and that second probe must not
// make it a newcomer again. A Bloom filter of two generations, each of
// 2^20 bits (128 KiB) for 2^16 evictions; when the current one is full
// the older is cleared and takes its place, so every eviction is
// remembered for at least 65,536 later ones. False positives (about 0.5 %)
// only let a flood MAC join the agents heard again, where it is still the
// least recently heard. Allocated at the first eviction, freed with the
// index once a flood has aged out.
class EvictedMacs
{
  public:
    void remember(uint64_t key);
    bool contains(uint64_t key) const;
    void release();

  private:
    static constexpr size_t BITS = size_t{1} << 20;
    static constexpr size_t WORDS = BITS / 64;
    static constexpr size_t GEN_MACS = size_t{1} << 16;
    static constexpr int HASHES = 4;

    static uint64_t mix(uint64_t x);
    template <typename F> static void for_each_bit(uint64_t key, F f);
    bool allocate();

    std::unique_ptr<uint64_t[]> gen_[2];
    size_t cur_ = 0;
    size_t count_ = 0;
};

// The index by MAC: open addressing with linear probing, at most half full,
// so that a probe report finds its agent in one or two adjacent slots
// without chasing a node per entry. Slots come from calloc: a failed
// allocation is a refused insert (or a kept table), never an exception.
class AgentIndex
{
  public:
    AgentIndex() = default;
    AgentIndex(const AgentIndex &) = delete;
    AgentIndex &operator=(const AgentIndex &) = delete;
    ~AgentIndex();

    size_t size() const { return count_; }
    AgentInfo *find(uint64_t key) const;
    // False when the table could not grow; the key must not be present.
    bool insert(uint64_t key, AgentInfo *agent);
    // Removes key's slot if it holds agent.
    void erase(uint64_t key, const AgentInfo *agent);
    // Rebuilds the table for its current size; on a failed allocation the
    // larger table stays, which is harmless.
    void shrink();
    void release();

  private:
    struct Slot {
        uint64_t key;
        AgentInfo *agent; // null: empty
    };
    static constexpr size_t MIN_CAPACITY = 16;

    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    static size_t capacity_for(size_t n);
    size_t home(uint64_t key) const;
    void place(uint64_t key, AgentInfo *agent);
    bool rehash(size_t cap);

    Slot *slots_ = nullptr;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};
