#pragma once
// The solid-feed messages: compact JSON texts that tell a receiver which
// objects to add or replace ("add"), which to drop ("remove"), which shared
// shapes to learn ("shapes") and when to forget everything ("clear"), each
// numbered by "seq". SolidSources::update makes them; these are its steps.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nature/solid_sources.hpp"

namespace kvo {

// What one update gathers: the set (for what was sent), the items to send
// and every object the sources produced.
struct FeedContext {
    const SolidSources& set;
    std::vector<nlohmann::json>& adds;
    std::map<std::uint64_t, FeedEntry>& current;
};

// Hash of an item's compact text; it never leaves the process.
std::uint64_t feed_hash(const std::string& text);

// Records an object of this update and queues its item unless the receiver
// already holds exactly this text under the id.
void note_item(FeedContext& ctx, std::uint64_t id, nlohmann::json item, double north, double east,
               double radius);

// The item of a house, building, structure or prop solid: "id", "at" and
// "convexes" for convex parts, "prism" for a footprint; then noted.
void solid_item_json(FeedContext& ctx, const SolidObject& solid);

// The item of a pylon: "at", "branches", "capsules" (relative to "at"), "id".
nlohmann::json power_item_json(const SolidObject& solid);

// Packs one update's changes into message texts. Numbers them from seq + 1
// and leaves `seq` at the last number emitted; nothing (and `seq` unchanged)
// when there are no shapes, items or removals and no clear is due.
std::vector<std::string> feed_messages(std::uint64_t& seq, bool clear, nlohmann::json shapes,
                                       std::vector<nlohmann::json> adds, nlohmann::json removes);

// Shape text above which the shapes of an update go on in a further message.
inline constexpr std::size_t kFeedShapeBytes = 500000;
// Items per message.
inline constexpr std::size_t kFeedItemsPerMessage = 100;
// Keep band: a vanished object whose edge lies from radius - 5 to radius + 30
// metres from the centre stays with the receiver.
inline constexpr double kFeedKeepInside = 5.0;
inline constexpr double kFeedKeepOutside = 30.0;

}  // namespace kvo
