#include "service/physics_queue.hpp"

#include <algorithm>
#include <utility>

namespace kvo::world_service {

namespace {

using Kind = CommandQueue::Kind;

bool is_loose(Kind k) { return k == Kind::work || k == Kind::impulse; }

// Whether `older`, queued for the same body, is made needless by `newer`.
bool replaces(const CommandQueue::Item& newer, const CommandQueue::Item& older) {
    switch (newer.kind) {
    // A removal and then an add of the body is one replacement: the add
    // alone stays, so the old body steps on until the new one is made.
    case Kind::remove:
    case Kind::add: return true;
    case Kind::owner_pose:
    case Kind::teleport:
    case Kind::force:
    case Kind::drive: return older.kind == newer.kind;
    // A velocity replaces one that sets no value it does not set itself.
    case Kind::velocity: return older.kind == Kind::velocity && (older.sets & ~newer.sets) == 0;
    case Kind::impulse:
    case Kind::work: return false;
    }
    return false;
}

}  // namespace

CommandQueue::Group& CommandQueue::group_of(std::uint64_t id) {
    const auto [it, fresh] = at_.try_emplace(id, order_.size());
    if (fresh) order_.push_back(Group{true, id, {}});
    return order_[it->second];
}

bool CommandQueue::push_item(std::uint64_t id, Item item) {
    const Kind kind = item.kind;
    if (is_loose(kind) && loose_ >= max_loose) return false;
    if (item.kind == Kind::work) {
        order_.push_back(Group{false, 0, {}});
        order_.back().items.push_back(std::move(item));
    } else {
        std::vector<Item>& items = group_of(id).items;
        const auto gone = std::remove_if(items.begin(), items.end(), [&](const Item& old) {
            if (!replaces(item, old)) return false;
            --items_;
            if (is_loose(old.kind)) --loose_;
            return true;
        });
        items.erase(gone, items.end());
        items.push_back(std::move(item));
    }
    ++items_;
    if (is_loose(kind)) ++loose_;
    return true;
}

bool CommandQueue::waits(Kind kind, std::uint64_t id) const {
    const auto it = at_.find(id);
    if (it == at_.end()) return false;
    const std::vector<Item>& items = order_[it->second].items;
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.kind == kind; });
}

bool CommandQueue::push(Kind kind, std::uint64_t id, Command command, std::uint8_t sets) {
    return push_item(id, Item{kind, sets, std::move(command)});
}

std::vector<CommandQueue::Group> CommandQueue::take() {
    std::vector<Group> out = std::move(order_);
    order_.clear();
    at_.clear();
    items_ = 0;
    loose_ = 0;
    return out;
}

void CommandQueue::put_back(std::vector<Group> undone) {
    std::vector<Group> since = take();
    for (std::vector<Group>* list : {&undone, &since})
        for (Group& g : *list)
            for (Item& item : g.items) push_item(g.id, std::move(item));
}

}  // namespace kvo::world_service
