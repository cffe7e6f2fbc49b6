// The receiving half of the session client: the text messages and binary
// frames its frame step takes from the link, the pose tracks and their
// playback, and the session clock.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "native/ZmbClient.hpp"
#include "native/client_engine.hpp"
#include "native/client_share.hpp"
#include "wire/pose_frame.hpp"

namespace kvo {

using godot::Array;
using godot::Dictionary;
using godot::String;
using godot::Variant;
using namespace engine_glue;

namespace {

// Marks a pose that has no session time: it sorts before every finite time, and on_binary
// recognises it by its not being finite.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
// Poses are shown this much wall time (scaled by the rate) behind the estimate.
constexpr double kPlayDelay = 0.05;
// An offset falls towards earlier frame times by at most this much per second.
constexpr double kOffsetFall = 0.002;
// After this long without pose frames an offset starts over.
constexpr double kOffsetStale = 2.0;

bool is_chunk_frame(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "ZMWC"; }

// The engine's Quaternion (x, y, z, w) of a wire quaternion [w, x, y, z].
godot::Quaternion engine_quat(double w, double x, double y, double z) {
    return godot::Quaternion(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                             static_cast<float>(w));
}

std::string utf8_of(const Variant& v) { return to_utf8(String(v)); }

}  // namespace

// Runs linearly from the last apply_clock and stands still at base_time_ while paused. With
// base_time_ 10, base_clock_ 100 and rate 2, a clock reading of 103 gives 16.
double ZmbClient::local_time(double now) const {
    return base_time_ + (paused_ ? 0.0 : (now - base_clock_) * rate_);
}

// The offset is NaN until the first pose frame has been read; until then it counts as zero and the
// local clock alone is the answer.
double ZmbClient::session_time() const {
    return (std::isnan(time_offset_) ? 0.0 : time_offset_) + local_time(clock_now());
}

// Restarts the local clock at the present moment with a new rate and pause state. With an offset
// of 5 and t = 20 the base becomes 15, so session_time() gives 5 + 15 = 20.
void ZmbClient::apply_clock(double t, bool paused, double rate) {
    const double now = clock_now();
    // Until a pose frame has set the offset the local clock runs on without a
    // jump; afterwards the session time equals t from now on.
    base_time_ = std::isnan(time_offset_) ? local_time(now) : t - time_offset_;
    // Set only after the base time: local_time(now) above still needs the old base clock, pause
    // state and rate.
    base_clock_ = now;
    paused_ = paused;
    rate_ = rate;
}

// Follows the largest raw offset, since a frame that was held up on its way arrives with a smaller
// one. A larger value is taken at once, a smaller one is approached slowly: from 5.000 with raw
// 4.990 after 0.5 s the result is 4.999. The inner max keeps a clock reading older than the last
// update from raising the offset.
void ZmbClient::update_offset(double* offset, double* updated, double raw, double now) {
    if (std::isnan(*offset) || now - *updated > kOffsetStale) {
        *offset = raw;
    } else {
        *offset = std::max(raw, *offset - kOffsetFall * std::max(now - *updated, 0.0));
    }
    *updated = now;
}

// Parses one message and hands it to the handler of its type. Text that is not a JSON object, or
// has a type not listed here, is dropped without a warning.
void ZmbClient::on_text(std::string_view text) {
    const Variant parsed = godot::JSON::parse_string(from_utf8(text));
    if (parsed.get_type() != Variant::DICTIONARY) return;
    const Dictionary msg = parsed;
    const String type = msg.get("type", String());
    const std::u32string& t = type.code_points();
    if (t == U"welcome") {
        on_welcome(msg);
    } else if (t == U"time") {
        on_time(msg);
    } else if (t == U"chunks") {
        // Queued as raw text for whoever takes the next snapshot. With a host in this process the
        // message is ignored, as chunks then do not travel over the link.
        if (!host_.is_valid()) client_share().add_chunk_message(std::string(text));
    } else if (t == U"entities") {
        on_entities(msg);
    } else if (t == U"removed") {
        on_removed(msg);
    } else if (t == U"view") {
        emit_signal("view_requested", int64_t(msg.get("entity_id", 0)), String(msg.get("camera", String())));
    } else if (t == U"overlay") {
        emit_signal("overlay_received", msg);
    } else if (t == U"effect") {
        emit_signal("effect_received", msg);
    } else if (t == U"error") {
        on_error(msg);
    }
}

// Takes over the session description, with defaults for absent keys. The shared state and the
// clock are updated before the signals go out, so a handler already sees the new session.
void ZmbClient::on_welcome(const Dictionary& msg) {
    participant_ = int64_t(msg.get("participant", 0));
    session_ = Dictionary(msg.get("session", Dictionary()));

    std::vector<std::string> texts, licenses;
    const Array credits = session_.get("credits", Array());
    for (int64_t i = 0; i < credits.size(); ++i) {
        const Dictionary credit = credits[i];
        texts.push_back(utf8_of(credit.get("text", String())));
        licenses.push_back(utf8_of(credit.get("license", String())));
    }
    // With a host in this process only the credits are passed on; the welcome count and the queues
    // of the share stay as they are.
    if (host_.is_valid()) {
        client_share().local_welcome(std::move(texts), std::move(licenses));
    } else {
        ClientShare::Welcome w;
        w.session_id = utf8_of(session_.get("id", String()));
        const Dictionary origin = session_.get("origin", Dictionary());
        w.origin_lat = double(origin.get("lat", 0.0));
        w.origin_lon = double(origin.get("lon", 0.0));
        w.origin_alt = double(origin.get("alt", 0.0));
        const Dictionary spawn = session_.get("spawn", Dictionary());
        w.spawn_n = double(spawn.get("n", 0.0));
        w.spawn_e = double(spawn.get("e", 0.0));
        w.credit_texts = std::move(texts);
        w.credit_licenses = std::move(licenses);
        client_share().remote_welcome(std::move(w));
    }

    apply_clock(double(session_.get("time", 0.0)), bool(session_.get("paused", false)),
                double(session_.get("rate", 1.0)));
    emit_signal("time_changed", rate_, paused_);
    emit_signal("welcomed", session_);
}

void ZmbClient::on_time(const Dictionary& msg) {
    // A message without a time changes only pause and rate: the current session time is read
    // before apply_clock alters the clock, so playback goes on from the same point.
    const double t = msg.has("time") ? double(msg["time"]) : session_time();
    apply_clock(t, bool(msg.get("paused", false)), double(msg.get("rate", 1.0)));
    emit_signal("time_changed", rate_, paused_);
}

void ZmbClient::on_entities(const Dictionary& msg) {
    const Array list = msg.get("entities", Array());
    for (int64_t i = 0; i < list.size(); ++i) {
        const Dictionary entity = list[i];
        const int64_t id = entity.get("entity_id", 0);
        entities_[id] = entity;
        // The message's pose only fills an entity that has no track yet; samples that came in pose
        // frames are never mixed with it.
        if (entity.has("pose") && tracks_.find(id) == tracks_.end()) {
            tracks_[id].push_back(pose_sample_from_json(entity["pose"]));
        }
    }
    emit_signal("entities_changed", list);
}

void ZmbClient::on_removed(const Dictionary& msg) {
    const Array ids = msg.get("entity_ids", Array());
    for (int64_t i = 0; i < ids.size(); ++i) {
        const int64_t id = ids[i];
        // All three maps are cleared together, so an id that is used again does not inherit old
        // samples or an old clock offset.
        entities_.erase(id);
        tracks_.erase(id);
        entity_clocks_.erase(id);
    }
    emit_signal("entities_removed", ids);
}

void ZmbClient::on_error(const Dictionary& msg) {
    const String text = String(msg.get("code", "?")) + String(": ") + String(msg.get("message", String()));
    errors_.push_back(text);
    if (errors_.size() > kMaxErrors) {
        godot::PackedStringArray newest;
        // Copies the newest kMaxErrors entries: with one entry too many the loop starts at index 1
        // and drops the oldest.
        for (int64_t i = errors_.size() - kMaxErrors; i < errors_.size(); ++i) newest.push_back(errors_[i]);
        errors_ = std::move(newest);
    }
    godot::UtilityFunctions::push_warning(String("world host: ") + escape_controls(text));
}

// Chunk frames are told apart by their first four bytes and queued unchecked; anything else must
// parse as a pose frame or is dropped before it touches clocks or tracks.
void ZmbClient::on_binary(std::string_view bytes) {
    if (is_chunk_frame(bytes)) {
        if (!host_.is_valid()) client_share().add_chunk_frame(std::string(bytes));
        return;
    }
    wp::PoseFrame frame;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!wp::try_read_pose_frame(view, &frame)) return;

    const double now = clock_now();
    // Frame time minus local time: a frame stamped 120 that arrives at local time 100 gives 20.
    // This one value feeds the session offset and the offset of each entity in the frame.
    const double raw = frame.time - local_time(now);
    update_offset(&time_offset_, &offset_updated_, raw, now);
    ++frames_in_;

    for (const wp::EntityPose& e : frame.entities) {
        PoseSample sample;
        sample.t = frame.time;
        sample.pos = godot::Vector3(static_cast<float>(e.pose.pos.x), static_cast<float>(e.pose.pos.y),
                                    static_cast<float>(e.pose.pos.z));
        const wp::Quat& q = e.pose.quat;
        sample.quat = engine_quat(q[0], q[1], q[2], q[3]);
        sample.joints.resize(static_cast<int64_t>(e.joints.size()));
        // The resize above makes room for the copy. An empty list is skipped because memcpy may
        // not be given a null pointer, even for zero bytes.
        if (!e.joints.empty()) std::memcpy(sample.joints.ptrw(), e.joints.data(), e.joints.size() * sizeof(float));

        // Each entity keeps its own offset, so one that was silent for more than kOffsetStale
        // starts over without disturbing the others.
        EntityClock& clock = entity_clocks_[e.id];
        update_offset(&clock.offset, &clock.updated, raw, now);

        std::deque<PoseSample>& track = tracks_[e.id];
        // The placeholder from an "entities" message gives way to the first real pose.
        if (!track.empty() && !std::isfinite(track.front().t)) track.clear();
        track.push_back(std::move(sample));
        while (track.size() > kTrackSamples) track.pop_front();
    }
}

// Builds the placeholder sample of an entity not yet seen in a pose frame. A position or
// quaternion that is not an array of the right length keeps the sample's default, and joints are
// not read.
ZmbClient::PoseSample ZmbClient::pose_sample_from_json(const Variant& pose) {
    PoseSample s;
    s.t = kMinusInfinity;
    const Dictionary p = pose;
    const Variant pos = p.get("pos", Variant());
    if (pos.get_type() == Variant::ARRAY) {
        const Array a = pos;
        if (a.size() == 3) s.pos = godot::Vector3(float(a[0]), float(a[1]), float(a[2]));
    }
    const Variant quat = p.get("quat", Variant());
    if (quat.get_type() == Variant::ARRAY) {
        const Array a = quat;
        if (a.size() == 4) s.quat = engine_quat(double(a[0]), double(a[1]), double(a[2]), double(a[3]));
    }
    return s;
}

Dictionary ZmbClient::pose_dictionary(const PoseSample& sample) {
    Dictionary d;
    d["t"] = sample.t;
    d["pos"] = sample.pos;
    d["quat"] = sample.quat;
    d["joints"] = sample.joints;
    return d;
}

// Works out the play time on the entity's clock, finds the two samples around it and blends them.
// An unknown id and a caught exception both give an empty dictionary.
Dictionary ZmbClient::pose_at(int64_t id) const {
    return guarded("ZmbClient.pose_at", Dictionary(), [&] {
        const auto found = tracks_.find(id);
        if (found == tracks_.end() || found->second.empty()) return Dictionary();
        const std::deque<PoseSample>& track = found->second;

        const double local = local_time(clock_now());
        const auto clock = entity_clocks_.find(id);
        // The entity's own offset comes first, then the session's, then zero.
        double d = local + (clock != entity_clocks_.end() ? clock->second.offset
                                                          : (std::isnan(time_offset_) ? 0.0 : time_offset_));
        // Multiplying by the rate keeps the lag constant in wall time: at rate 2 it is 0.1 session
        // seconds, still 0.05 s of waiting. A paused session is shown without the lag.
        if (!paused_) d -= kPlayDelay * rate_;

        // Past the newest sample the pose is held, not extrapolated, and the dictionary carries
        // that sample's own time.
        if (track.size() == 1 || d >= track.back().t) return pose_dictionary(track.back());
        // The newest pair whose older sample is not after the play time.
        std::size_t newer = track.size() - 1;
        while (newer > 0 && !(track[newer - 1].t <= d)) --newer;
        // The play time lies before the whole track, so the oldest sample is held.
        if (newer == 0) return pose_dictionary(track.front());
        const PoseSample& a = track[newer - 1];
        const PoseSample& b = track[newer];

        const double span = b.t - a.t;
        // With samples at 10.0 and 10.2 and a play time of 10.05 the fraction is 0.25. A zero or
        // infinite span cannot be divided and selects the newer pose.
        const double f = span > 0.0 && std::isfinite(span) ? std::clamp((d - a.t) / span, 0.0, 1.0) : 1.0;
        const float ff = static_cast<float>(f);
        PoseSample out;
        out.t = d;
        out.pos = a.pos + (b.pos - a.pos) * ff;
        out.quat = a.quat.slerp(b.quat, ff);
        // Joints can be paired only when both samples have the same number; otherwise the newer
        // set is taken whole.
        if (a.joints.size() == b.joints.size()) {
            out.joints.resize(a.joints.size());
            for (int64_t i = 0; i < a.joints.size(); ++i) out.joints[i] = a.joints[i] + (b.joints[i] - a.joints[i]) * ff;
        } else {
            out.joints = b.joints;
        }
        return pose_dictionary(out);
    });
}

}  // namespace kvo
