#pragma once
// The physics service's command queue: what the host asked of the bodies,
// waiting for the next physics turn, coalesced so that it stays bounded
// however fast the host asks.
//
// Only a body's last state matters. So for each body there wait at most its
// removal or its last shape (an add: the body is made from nothing and
// replaces any old one, so it drops everything queued before it, a removal
// too: a removal and then an add, as the host sends an update, is one
// replacement and the old body steps on until the new one is made), its
// last owner pose, teleport, force and drive, and its last velocity of each
// set of values; a removal drops everything queued for the body. Impulses add up and other
// work is opaque: those wait as queued, at most `max_loose` of them, and
// more are dropped. A body's commands keep the place of its first waiting
// one and their own order; commands of different bodies touch different
// bodies, so only each body's own order is kept exactly.
//
// Threads: none of its own and no lock; the service guards it with its mutex.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "service/physics_service.hpp"

namespace kvo::world_service {

class CommandQueue {
public:
    using Command = PhysicsService::Command;
    using Kind = CommandKind;
    // The values a velocity command sets.
    static constexpr std::uint8_t sets_vel = 1;
    static constexpr std::uint8_t sets_rate = 2;
    // Impulses and opaque work that may wait at once.
    static constexpr std::size_t max_loose = 1024;

    struct Item {
        Kind kind = Kind::work;
        std::uint8_t sets = 0;  // a velocity's values
        Command command;
    };
    // One body's waiting commands in their order, or one piece of opaque
    // work (`body` false, id 0, one item).
    struct Group {
        bool body = false;
        std::uint64_t id = 0;
        std::vector<Item> items;
    };

    // Queues the command under the rules above; false when it was dropped
    // (an impulse or opaque work while `max_loose` of them wait). `id` is
    // not read for opaque work.
    bool push(Kind kind, std::uint64_t id, Command command, std::uint8_t sets = 0);
    // Whether a command of the kind waits for the body.
    bool waits(Kind kind, std::uint64_t id) const;
    // Everything waiting, in order; the queue is left empty.
    std::vector<Group> take();
    // The groups, or what is left of them, that a turn did not run: they go
    // back in front of what was queued since, and what was queued since
    // joins them by the same rules (a newer shape or removal of the body
    // replaces its left-over add).
    void put_back(std::vector<Group> undone);

    std::size_t size() const { return items_; }  // commands waiting
    std::size_t loose() const { return loose_; }  // impulses and opaque work among them

private:
    bool push_item(std::uint64_t id, Item item);
    Group& group_of(std::uint64_t id);

    std::vector<Group> order_;                            // in the order of each group's first command
    std::unordered_map<std::uint64_t, std::size_t> at_;  // body id -> its group in order_
    std::size_t items_ = 0;
    std::size_t loose_ = 0;
};

}  // namespace kvo::world_service
