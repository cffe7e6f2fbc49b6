/*
 * Turns solids into JSON items and packs them into numbered messages, leaving out items the
 * receiver already holds. An item is compared by the hash of its text with the entry known under
 * its id, queued if it differs, and entered in the current record either way. The message builder
 * then takes the queued items together with shapes and removals, and splits them by size and
 * count.
 */
#include "nature/solid_feed.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "model/footprint.hpp"
#include "nature/solid_shapes.hpp"

namespace kvo {

using nlohmann::json;

// The standard promises equal hashes for equal strings only within one run of the program, so the
// result is fit for comparing in memory, not for storing. Each mixing step can be undone, so the
// mix adds no collisions.
std::uint64_t feed_hash(const std::string& text) {
    // Finished with a 64-bit mix so that the value does not depend on how
    // well the library's string hash spreads its bits.
    std::uint64_t h = static_cast<std::uint64_t>(std::hash<std::string>{}(text));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

void note_item(FeedContext& ctx, std::uint64_t id, json item, double north, double east, double radius) {
    // The JSON library keeps object keys sorted by default, so the text does not depend on the
    // order in which the fields were set.
    const std::uint64_t h = feed_hash(item.dump());
    // What the receiver holds under this id once the items queued so far are
    // applied: an item met earlier in this update replaces what was sent, so
    // two objects that share an id never leave the record out of step.
    const auto now = ctx.current.find(id);
    bool held = false;
    if (now != ctx.current.end()) {
        held = now->second.hash == h;
    } else {
        const auto it = ctx.set.sent.find(id);
        held = it != ctx.set.sent.end() && it->second.hash == h;
    }
    if (!held) ctx.adds.push_back(std::move(item));
    // Entered even when nothing is queued, so the record covers unchanged objects as well.
    ctx.current[id] = FeedEntry{h, north, east, radius};
}

// A solid may have hulls, a prism or both; with neither, the item holds only its id. The planes
// are written against the same anchor values that are sent as "at".
void solid_item_json(FeedContext& ctx, const SolidObject& s) {
    json item = json::object();
    item["id"] = s.id;
    if (!s.convexes.empty()) {
        const std::array<double, 3> at{feed_r4(s.x), feed_r4(s.y), feed_r4(s.z)};
        json convexes = json::array();
        for (const auto& part : s.convexes) convexes.push_back(planes_json(part, at));
        item["convexes"] = std::move(convexes);
        item["at"] = json::array({at[0], at[1], at[2]});
    }
    if (s.shape) {
        json rings = json::array();
        for (const auto& ring : s.shape->rings) {
            json r = json::array();
            for (float v : ring) r.push_back(feed_r3(static_cast<double>(v)));
            rings.push_back(std::move(r));
        }
        json prism = json::object();
        prism["rings"] = std::move(rings);
        prism["base"] = feed_r4(s.base);
        prism["top"] = feed_r4(s.top);
        prism["open_bottom"] = s.open_bottom != 0;
        prism["open_top"] = s.open_top != 0;
        item["prism"] = std::move(prism);
    }
    note_item(ctx, s.id, std::move(item), s.x, s.y, s.radius);
}

// Only builds the item; unlike solid_item_json it does not compare or queue it.
json power_item_json(const SolidObject& s) {
    // The anchor as sent is also what is subtracted from the capsule ends, so its rounding does
    // not shift them: an end at 102 with an anchor of 100.5 is written as 1.5.
    const double p0 = feed_r4(s.x), p1 = feed_r4(s.y), p2 = feed_r4(s.z);
    json branches = json::array();
    for (const SolidBranch& b : s.branches)
        branches.push_back(json::array({std::int64_t{b.parent}, feed_r4(b.length), b.base_radius, b.tip_radius}));
    json capsules = json::array();
    for (const SolidCapsule& c : s.capsules)
        capsules.push_back(json::array({feed_r3(c.a.x - p0), feed_r3(c.a.y - p1), feed_r3(c.a.z - p2),
                                        feed_r3(c.b.x - p0), feed_r3(c.b.y - p1), feed_r3(c.b.z - p2), c.ra, c.rb,
                                        std::int64_t{c.branch}, std::int64_t{0}}));
    json item = json::object();
    item["id"] = s.id;
    item["at"] = json::array({p0, p1, p2});
    item["branches"] = std::move(branches);
    item["capsules"] = std::move(capsules);
    return item;
}

// `seq` is the last number used and moves on by one per message; with nothing to send it stays as
// it is. The clear flag and the removals go into the first message, and shapes go out before
// items.
std::vector<std::string> feed_messages(std::uint64_t& seq, bool clear, json shapes, std::vector<json> adds,
                                       json removes) {
    std::vector<std::string> out;
    const bool have_shapes = shapes.is_array() && !shapes.empty();
    const bool have_removes = removes.is_array() && !removes.empty();
    if (!have_shapes && adds.empty() && !have_removes && !clear) return out;

    // n is the number of the message being filled. From seq = 7, two messages get 8 and 9, n ends
    // at 10 and seq becomes 9.
    std::uint64_t n = seq + 1;
    json msg = json::object();
    msg["seq"] = n;
    std::size_t bytes = 0;
    const auto flush = [&] {
        out.push_back(msg.dump());
        ++n;
        msg = json::object();
        msg["seq"] = n;
        bytes = 0;
    };

    if (clear) msg["clear"] = true;
    if (have_removes) msg["remove"] = std::move(removes);
    if (have_shapes) {
        msg["shapes"] = json::array();
        for (json& shape : shapes) {
            const std::size_t len = shape.dump().size();
            // The test for 0 lets a shape above the limit travel alone instead of sending an empty
            // message first. With a limit of 100, shapes of 60, 50 and 120 bytes make three
            // messages.
            if (bytes != 0 && bytes + len > kFeedShapeBytes) {
                flush();
                msg["shapes"] = json::array();
                bytes = len;
            } else {
                bytes += len;
            }
            msg["shapes"].push_back(std::move(shape));
        }
        if (bytes != 0) flush();
    }
    // Each batch closes its message. Without shapes, the first batch shares its message with the
    // clear flag and the removals.
    for (std::size_t i = 0; i < adds.size(); i += kFeedItemsPerMessage) {
        const std::size_t end = std::min(i + kFeedItemsPerMessage, adds.size());
        json add = json::array();
        for (std::size_t k = i; k < end; ++k) add.push_back(std::move(adds[k]));
        msg["add"] = std::move(add);
        flush();
    }
    // More than the number alone is left only when there were neither shapes nor items, just a
    // clear or removals.
    if (msg.size() > 1) flush();
    // The message the last flush started is never sent.
    seq = n - 1;
    return out;
}

}  // namespace kvo
