#include "service/physics_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "service/physics_impl.hpp"
#include "service/physics_queue.hpp"

namespace kvo::world_service {

namespace {

using world_host::BodyMode;
using world_host::IBodyPhysics;
using world_physics::BodyWorld;

constexpr std::int64_t kTick = 16'666'666;          // ns: 60 Hz
constexpr std::int64_t kLate = 183'333'326;         // 11 ticks: later than this restarts the schedule
constexpr std::int64_t kSyncEvery = 500'000'000;    // ns between static syncs
constexpr double kStep = 1.0 / 60.0;
constexpr double kMaxCarry = 10.0;  // s
constexpr std::int64_t kMaxSteps = 24;
constexpr std::size_t kEventsCap = 10'000;
constexpr std::size_t kEventsDrop = 5'000;
// Making a body of many planes costs milliseconds: a turn makes bodies for
// this long at most (and always one), so its steps still run.
constexpr std::int64_t kRebuildSlice = 4'000'000;  // ns

void to_stderr(const std::string& line) {
    const std::string out = line + "\n";
    std::fputs(out.c_str(), stderr);
}

// The wall time of the work itself, whatever the schedule's clock.
double ms_since(std::int64_t t0) { return static_cast<double>(SessionEnv::steady_ns() - t0) / 1e6; }

SessionEnv resolved(SessionEnv env) {
    if (!env.report) env.report = &to_stderr;
    return env;
}

PhysicsService::Loop resolved(PhysicsService::Loop loop) {
    if (!loop.sync) loop.sync = &sync_static_regions;
    return loop;
}

// The body world keeps Bullet's side of every point as a plain array.
std::array<double, 3> array_of(const Vec3& v) { return {v.x, v.y, v.z}; }
std::optional<std::array<double, 3>> array_of(const std::optional<Vec3>& v) {
    if (!v) return std::nullopt;
    return array_of(*v);
}
Vec3 vec_of(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

IBodyPhysics::BodyState state_of(BodyWorld::BodyPose& p) {
    IBodyPhysics::BodyState s;
    s.entity_id = p.id;
    s.pos = vec_of(p.position);
    s.quat = p.rotation;
    for (std::size_t k = 0; k < 3; ++k) {
        s.vel[k] = static_cast<float>(p.velocity[k]);
        s.rate[k] = static_cast<float>(p.rate[k]);
    }
    s.asleep = p.sleeping;
    s.wheel_joints = std::move(p.wheels);
    return s;
}

IBodyPhysics::ContactEvent event_of(BodyWorld::Contact& c) {
    IBodyPhysics::ContactEvent e;
    e.entity_id = c.entity_id;
    e.other = c.other;
    e.kind = std::move(c.kind);
    e.at = vec_of(c.at);
    e.impulse = vec_of(c.impulse);
    return e;
}

// Bodies of more planes than this have their shapes made by the workers
// (some 0.5 ms of corner search and hull); fewer are made in the turn.
constexpr std::size_t kInlinePlanes = 256;

bool heavy(const IBodyPhysics::Body& body) {
    std::size_t planes = 0;
    for (const IBodyPhysics::Body::Convex& piece : body.convexes) planes += piece.size();
    return planes > kInlinePlanes;
}

void cancel_build(PhysicsService::Impl& im, std::uint64_t id) {
    const auto it = im.builds.find(id);
    if (it == im.builds.end()) return;
    it->second.job->cancel.request_stop();
    im.builds.erase(it);
}

// Makes the body from its description (its pose is the Body's) and shapes.
void place_body(PhysicsService::Impl& im, std::uint64_t id, BodyMode mode, const BodyWorld::EntitySpec& spec,
                std::shared_ptr<BodyWorld::Shapes> shapes) {
    ++im.made;
    // An add starts from nothing, also when the host did not remove first.
    im.targets.erase(id);
    im.recorded_asleep.erase(id);
    if (!im.world.add_entity(id, spec, std::move(shapes))) {
        im.modes.erase(id);  // the body world dropped any old body of the id
        return;
    }
    im.modes[id] = static_cast<std::int32_t>(mode);
    if (world_host::effective_mode(mode) == BodyMode::owner_driven)
        im.targets[id] = PhysicsService::Impl::Target{spec.position, spec.rotation};
}

// The add numbered `ticket`: a light body is made at once; a heavy one is
// handed to the crew and waits (`im.waiting`) until a later turn finds its
// shapes made. A heavy update of a body whose build is under way waits for
// that build, which goes on (cancelling it would starve a body updated
// faster than it is made); only the newest update waits, as the queue keeps
// only a body's last add. The finished build is applied when it is found
// done, and then the update is built. A light update is made at once and
// cancels the older build.
void add_body(PhysicsService::Impl& im, std::uint64_t id, const IBodyPhysics::Body& body, std::uint64_t ticket) {
    std::exception_ptr failed;  // of an older build applied here: reported once this update is under way
    if (const auto it = im.builds.find(id); it != im.builds.end()) {
        const bool own = it->second.ticket == ticket;
        if (!own && !heavy(body)) {
            cancel_build(im, id);
        } else {
            const PhysicsService::Impl::Build build = it->second;
            if (!build.job->done.load(std::memory_order_acquire)) {
                im.waiting = true;
                return;
            }
            im.builds.erase(it);
            if (own) {
                if (build.job->error) std::rethrow_exception(build.job->error);
                place_body(im, id, body.mode, build.job->spec, std::move(build.job->shapes));
                return;
            }
            if (build.job->error) failed = build.job->error;
            else place_body(im, id, build.mode, build.job->spec, std::move(build.job->shapes));
        }
    }
    BodyWorld::EntitySpec spec = entity_spec(body, im.stop);
    if (im.stop.stop_requested()) return;  // the world is going away
    if (heavy(body)) {
        auto job = std::make_shared<ShapeBuild>();
        job->spec = std::move(spec);
        if (!im.crew) im.crew = std::make_unique<ShapeCrew>(im.crew_threads, im.crew_probe);
        im.builds[id] = PhysicsService::Impl::Build{ticket, body.mode, job};
        im.crew->start(std::move(job));
        im.waiting = true;
        if (failed) std::rethrow_exception(failed);
        return;
    }
    place_body(im, id, body.mode, spec, BodyWorld::make_shapes(spec, im.stop));
}

}  // namespace

BodyWorld::EntitySpec entity_spec(const IBodyPhysics::Body& body, const std::stop_token& stop) {
    BodyWorld::EntitySpec spec;
    spec.mode = static_cast<std::int32_t>(world_host::effective_mode(body.mode));
    if (!stop.stop_requested()) spec.pieces.assign(body.convexes.begin(), body.convexes.end());
    spec.mass_kg = body.mass_kg;
    spec.friction = body.friction;
    spec.restitution = body.restitution;
    spec.position = array_of(body.pose.pos);
    spec.rotation = body.pose.quat;
    if (body.vehicle) {
        const wp::Vehicle& v = *body.vehicle;
        spec.has_vehicle = true;
        for (const wp::Wheel& w : v.wheels) {
            BodyWorld::WheelSpec ws;
            ws.position = array_of(w.pos);
            ws.radius = w.radius;
            ws.width = w.width;
            ws.steer = w.steer;
            ws.drive = w.drive;
            ws.handbrake = w.handbrake;
            spec.wheels.push_back(ws);
        }
        spec.travel_m = v.travel_m;
        spec.spring_hz = v.spring_hz;
        spec.damping = v.damping;
        spec.engine_nm = v.engine_nm;
        spec.rpm_max = v.rpm_max;
        spec.brake_nm = v.brake_nm;
        spec.handbrake_nm = v.handbrake_nm;
        spec.steer_max_deg = v.steer_max_deg;
    }
    return spec;
}

std::vector<IBodyPhysics::ContactEvent> keep_events(std::vector<IBodyPhysics::ContactEvent> held,
                                                    std::vector<IBodyPhysics::ContactEvent> turn) {
    held.insert(held.end(), std::make_move_iterator(turn.begin()), std::make_move_iterator(turn.end()));
    if (held.size() <= kEventsCap) return held;
    // A single turn of more than 5,000 new contacts must not grow the list
    // for ever: never more than 10,000 stay.
    const std::size_t drop = std::max(kEventsDrop, held.size() - kEventsCap);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    return held;
}

PhysicsService::PhysicsService(std::shared_ptr<const PatchQuery> query, SessionEnv env)
    : PhysicsService(std::move(query), std::move(env), Loop{}) {}

PhysicsService::PhysicsService(std::shared_ptr<const PatchQuery> query, SessionEnv env, Loop loop)
    : query_(std::move(query)),
      env_(resolved(std::move(env))),
      loop_(resolved(std::move(loop))),
      faults_("physics: ", env_),
      queue_(std::make_unique<CommandQueue>()) {
    if (loop_.thread) {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } else {
        impl_ = std::make_unique<Impl>();
        impl_->crew_threads = env_.worker_threads();
        impl_->crew_probe = loop_.shape_build;
        manual_.next_tick = manual_.next_sync = env_.now_ns();
    }
}

PhysicsService::~PhysicsService() {
    if (thread_.joinable()) {
        thread_.request_stop();
        // Taking the mutex once orders the stop before the waiter's next look
        // at it, so the notification cannot slip past a thread about to wait.
        { MutexLock lock(mutex_); }
        wake_.notify_all();
        thread_.join();
    }
    impl_.reset();
}

void PhysicsService::set_rate(double rate) { rate_.exchange(std::isfinite(rate) && rate > 0.0 ? rate : 0.0); }

void PhysicsService::step(double seconds) {
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return;
    double have = step_budget_.load();
    while (!step_budget_.compare_exchange_weak(have, have + seconds)) {
    }
    wake_.notify_all();
}

bool PhysicsService::push(CommandKind kind, std::uint64_t id, Command command, std::uint8_t sets) {
    MutexLock lock(mutex_);
    return queue_->push(kind, id, std::move(command), sets);
}

void PhysicsService::enqueue(Command command) { push(CommandKind::work, 0, std::move(command)); }

std::size_t PhysicsService::queued() const {
    MutexLock lock(mutex_);
    return queue_->size();
}

void PhysicsService::add(std::uint64_t entity_id, const Body& body) {
    const std::uint64_t ticket = ++tickets_;
    Command command = [entity_id, body, ticket](Impl& im) { add_body(im, entity_id, body, ticket); };
    MutexLock lock(mutex_);
    // The add takes the place of a removal still waiting: the body stays,
    // and so do its states.
    if (queue_->waits(CommandKind::remove, entity_id)) removing_.erase(entity_id);
    queue_->push(CommandKind::add, entity_id, std::move(command));
}

void PhysicsService::remove(std::uint64_t entity_id) {
    Command command = [this, entity_id](Impl& im) {
        {
            MutexLock lock(mutex_);
            removing_.erase(entity_id);
            states_.erase(entity_id);
        }
        cancel_build(im, entity_id);
        im.world.remove(entity_id);
        im.modes.erase(entity_id);
        im.targets.erase(entity_id);
        im.recorded_asleep.erase(entity_id);
    };
    // Queued and marked at once, so that the command cannot run before the
    // mark and leave it behind. While the removal waits, no state of the
    // body is delivered (nor recorded by a turn already under way); an add
    // taking the removal's place lets the held state through.
    MutexLock lock(mutex_);
    queue_->push(CommandKind::remove, entity_id, std::move(command));
    removing_.insert(entity_id);
}

void PhysicsService::owner_pose(std::uint64_t entity_id, const wp::Pose& pose) {
    push(CommandKind::owner_pose, entity_id, [entity_id, pose](Impl& im) {
        if (im.modes.count(entity_id)) im.targets[entity_id] = Impl::Target{array_of(pose.pos), pose.quat};
    });
}

void PhysicsService::teleport(std::uint64_t entity_id, const wp::Pose& pose) {
    push(CommandKind::teleport, entity_id,
         [entity_id, pose](Impl& im) { im.world.teleport(entity_id, array_of(pose.pos), pose.quat); });
}

void PhysicsService::force(const wp::Force& f) {
    push(CommandKind::force, f.entity_id,
         [f](Impl& im) {
             im.world.add_force(f.entity_id, array_of(f.force), array_of(f.torque), array_of(f.at), f.hold_s);
         });
}

void PhysicsService::impulse(const wp::Impulse& i) {
    push(CommandKind::impulse, i.entity_id,
         [i](Impl& im) { im.world.add_impulse(i.entity_id, array_of(i.impulse), array_of(i.at)); });
}

void PhysicsService::velocity(const wp::Velocity& v) {
    const std::uint8_t sets = (v.vel ? CommandQueue::sets_vel : 0) | (v.rate ? CommandQueue::sets_rate : 0);
    push(
        CommandKind::velocity, v.entity_id,
        [v](Impl& im) { im.world.set_velocity(v.entity_id, array_of(v.vel), array_of(v.rate)); }, sets);
}

void PhysicsService::drive(const wp::Drive& d) {
    push(CommandKind::drive, d.entity_id,
         [d](Impl& im) { im.world.drive(d.entity_id, d.throttle, d.steer, d.brake, d.handbrake); });
}

std::vector<PhysicsService::BodyState> PhysicsService::states() {
    MutexLock lock(mutex_);
    std::vector<BodyState> out;
    out.reserve(states_.size());
    for (auto it = states_.begin(); it != states_.end();) {
        if (removing_.count(it->first)) {
            ++it;
            continue;
        }
        out.push_back(std::move(it->second));
        it = states_.erase(it);
    }
    return out;
}

std::vector<PhysicsService::ContactEvent> PhysicsService::take_events() {
    MutexLock lock(mutex_);
    return std::exchange(events_, {});
}

PhysicsService::Stats PhysicsService::stats() const {
    MutexLock lock(mutex_);
    return stats_;
}

PhysicsService::Turn PhysicsService::run_turn() {
    if (loop_.thread || !impl_) return {};
    return turn(*impl_, manual_);
}

void PhysicsService::run(std::stop_token stop) {
    Schedule s;
    try {
        impl_ = std::make_unique<Impl>();
        impl_->crew_threads = env_.worker_threads();
        impl_->crew_probe = loop_.shape_build;
    } catch (const std::exception& e) {
        faults_.report(e.what());
        return;
    }
    impl_->stop = stop;
    s.next_tick = s.next_sync = env_.now_ns();
    for (;;) {
        {
            MutexLock lock(mutex_);
            // Only a stop ends the wait early; any other notification waits on.
            while (!stop.stop_requested()) {
                const std::int64_t now = env_.now_ns();
                if (now >= s.next_tick) break;
                wake_.wait_for(lock, std::chrono::nanoseconds(s.next_tick - now));
            }
        }
        if (stop.stop_requested()) break;
        try {
            turn(*impl_, s);
        } catch (const std::exception& e) {
            faults_.report(e.what());  // outside every unit of work: out of memory
        } catch (...) {
            faults_.report("unknown error");
        }
    }
    impl_.reset();
}

PhysicsService::Turn PhysicsService::turn(Impl& impl, Schedule& s) {
    // A fault in one unit of work is reported and the turn goes on.
    const auto guarded = [&](auto&& work) { faults_.guarded(work); };

    Turn t;
    t.ran = true;
    const std::int64_t now = env_.now_ns();
    // A thread far behind starts a new schedule instead of running turns back to back.
    s.next_tick = now > s.next_tick + kLate ? now : s.next_tick + kTick;
    t.next_tick = s.next_tick;

    std::vector<CommandQueue::Group> taken;
    {
        MutexLock lock(mutex_);
        taken = queue_->take();
    }
    // A stop ends the turn after the unit of work under way; what is left
    // is dropped with the world.
    const auto stopping = [&] { return impl.stop.stop_requested(); };
    // Bodies are made until the slice is spent; a body past it keeps the
    // rest of its commands (they are meant for the new body) for the next
    // turn. Everything else runs.
    const std::int64_t slice_start = env_.now_ns();
    std::vector<CommandQueue::Group> undone;
    for (CommandQueue::Group& g : taken) {
        for (std::size_t k = 0; k < g.items.size(); ++k) {
            if (stopping()) return t;
            CommandQueue::Item& item = g.items[k];
            const auto hold = [&] {
                g.items.erase(g.items.begin(), g.items.begin() + static_cast<std::ptrdiff_t>(k));
                t.left += g.items.size();
                undone.push_back(std::move(g));
            };
            if (item.kind != CommandKind::add) {
                guarded([&] { item.command(impl); });
                continue;
            }
            if (t.rebuilds > 0 && env_.now_ns() - slice_start >= kRebuildSlice) {
                hold();
                break;
            }
            impl.waiting = false;
            const std::uint64_t made = impl.made;
            guarded([&] { item.command(impl); });
            // An update waiting for a build may have applied that build.
            t.rebuilds += static_cast<std::int64_t>(impl.made - made);
            if (impl.waiting) {  // its shapes are still being made
                hold();
                break;
            }
        }
    }
    t.building = impl.builds.size();
    if (stopping()) return t;
    if (!undone.empty()) {
        MutexLock lock(mutex_);
        queue_->put_back(std::move(undone));
    }

    // Without a body no time is consumed: asked-for steps wait for one.
    // The counters say so at once, not on the next turn with bodies.
    if (impl.modes.empty()) {
        forget_bodies(impl);
        return t;
    }
    const double v = rate_.load() / 60.0 + s.carry + step_budget_.exchange(0.0);
    s.carry = std::min(kMaxCarry, v);
    const auto g = static_cast<std::int64_t>(60.0 * s.carry + 0.000001);
    if (g <= 0) return t;
    t.advanced = true;

    if (now >= s.next_sync) {
        s.next_sync = now + kSyncEvery;
        const std::int64_t t0 = SessionEnv::steady_ns();
        guarded([&] { loop_.sync(impl, query_.get()); });
        t.synced = true;
        t.sync_ms = ms_since(t0);
    }

    const std::int64_t n = std::min(g, kMaxSteps);
    guarded([&] {
        const std::int64_t t0 = SessionEnv::steady_ns();
        for (std::int64_t k = 0; k < n; ++k) {
            if (stopping()) return;
            for (const auto& [id, target] : impl.targets)
                impl.world.move_kinematic(id, target.position, target.rotation, kStep);
            impl.world.step(kStep);
        }
        const double step_ms = ms_since(t0);

        // A body that stays asleep is recorded once, on the turn it fell asleep.
        std::vector<BodyState> fresh;
        for (BodyWorld::BodyPose& p : impl.world.poses()) {
            bool& asleep = impl.recorded_asleep.try_emplace(p.id, false).first->second;
            if (p.sleeping && asleep) continue;
            asleep = p.sleeping;
            fresh.push_back(state_of(p));
        }
        publish(impl, fresh, step_ms);
    });
    s.carry -= static_cast<double>(n) / 60.0;
    t.steps = n;
    return t;
}

void PhysicsService::forget_bodies(Impl& impl) {
    const std::uint64_t objects = impl.world.body_count();
    const std::uint64_t grounds = impl.regions.size();
    MutexLock lock(mutex_);
    if (stats_.bodies == 0) return;
    stats_ = Stats{0, objects, grounds, 0.0};
}

void PhysicsService::publish(Impl& impl, std::vector<BodyState>& fresh, double step_ms) {
    std::vector<ContactEvent> turn_events;
    for (BodyWorld::Contact& c : impl.world.take_contacts()) turn_events.push_back(event_of(c));
    Stats st;
    st.bodies = impl.modes.size();
    // The body world counts entity bodies and world solids together.
    const std::uint64_t all = impl.world.body_count();
    st.world_objects = all > st.bodies ? all - st.bodies : 0;
    st.grounds = impl.regions.size();
    st.step_ms = step_ms;

    MutexLock lock(mutex_);
    for (BodyState& b : fresh)
        if (!removing_.count(b.entity_id)) states_[b.entity_id] = std::move(b);
    events_ = keep_events(std::move(events_), std::move(turn_events));
    stats_ = st;
}

}  // namespace kvo::world_service
