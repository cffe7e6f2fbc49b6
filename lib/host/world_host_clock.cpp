// The session clock and the weather.
#include <cmath>

#include "host/world_host.hpp"
#include "util/number_text.hpp"

namespace kvo::world_host {

namespace {

using nlohmann::json;

// The type is tested first because get<double> throws on a string or an object.
bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

json weather_json(const wp::Weather& w) {
    return {{"qnh_hpa", w.qnh_hpa},
            {"temperature_c", w.temperature_c},
            {"wind_mps", w.wind_mps},
            {"wind_from_deg", w.wind_from_deg},
            {"turbulence", w.turbulence}};
}

}  // namespace

// ---- Clock ----

void WorldHost::on_time(std::uint64_t c, Participant&, const wp::Envelope& e) {
    // Every check before anything changes.
    const json& body = e.body;
    // Members the message leaves out keep the current rate and pause state, and a step of 0 means
    // none.
    double rate = rate_;
    bool paused = paused_;
    double step = 0.0;
    if (const auto v = body.find("rate"); v != body.end()) {
        if (!finite_number(*v) || !(v->get<double>() >= 0.05 && v->get<double>() <= 20.0))
            fail(ErrorCode::bad_message, "time.rate must be 0.05 … 20");
        rate = v->get<double>();
    }
    if (const auto v = body.find("paused"); v != body.end()) {
        if (!v->is_boolean()) fail(ErrorCode::bad_message, "time.paused must be true or false");
        paused = v->get<bool>();
    }
    if (const auto v = body.find("step"); v != body.end()) {
        if (!finite_number(*v) || !(v->get<double>() > 0.0 && v->get<double>() <= 10.0))
            fail(ErrorCode::bad_message, "time.step must be 0 … 10 s");
        // Tests the pause state this message asks for, so paused and step together are accepted on
        // a running session.
        if (!paused) fail(ErrorCode::not_allowed, "time.step needs a paused session");
        step = v->get<double>();
    }
    set_time(rate, paused, step);
    if (e.id) send(c, wp::make_result(*e.id, {{"time", session_time()}, {"rate", rate_}, {"paused", paused_}}));
}

// Banks the time run at the old rate before the new rate applies; otherwise the new rate would
// count for time already past. At rate 2, 3 s after set_at_, the base grows by 6; pausing with a
// step of 0.5 makes that 6.5. While paused, real time adds nothing.
void WorldHost::set_time(double rate, bool paused, double step) {
    const double t = now();
    const double elapsed = paused_ ? 0.0 : (t - set_at_) * rate_;
    time_base_ += elapsed + (paused ? step : 0.0);
    set_at_ = t;
    rate_ = rate;
    paused_ = paused;
    config_.session.rate = rate;
    config_.session.paused = paused;
    if (physics) {
        // A paused world gets rate 0 and then the same step the clock took, which keeps bodies and
        // session time together.
        physics->set_rate(paused ? 0.0 : rate);
        if (paused && step > 0.0) physics->step(step);
    }
    broadcast(0, {{"type", "time"}, {"time", session_time()}, {"rate", rate}, {"paused", paused}});
    if (log_)
        log_(paused ? "time: paused at " + fixed_text(session_time(), 6) + " s" : "time: rate " + fixed_text(rate, 6));
}

// ---- Weather ----

void WorldHost::on_weather(std::uint64_t c, Participant&, const wp::Envelope& e) {
    const json& w = wp::member(e.body, "weather");
    if (!w.is_object())
        fail(ErrorCode::bad_message, "weather needs weather: {qnh_hpa, temperature_c, wind_mps, wind_from_deg, turbulence}");
    // Works on a copy, so members not named keep their values and a refused one leaves the
    // session's weather as it was, even if earlier members passed.
    wp::Weather next = config_.session.weather;
    read_weather_value(w, "qnh_hpa", &next.qnh_hpa, 870.0, 1085.0);
    read_weather_value(w, "temperature_c", &next.temperature_c, -60.0, 60.0);
    read_weather_value(w, "wind_mps", &next.wind_mps, 0.0, 60.0);
    read_weather_value(w, "wind_from_deg", &next.wind_from_deg, 0.0, 360.0);
    read_weather_value(w, "turbulence", &next.turbulence, 0.0, 40.0);
    set_weather(next);
    if (e.id) send(c, wp::make_result(*e.id, json::object()));
}

// An absent member leaves the value alone, while a null one is refused as not a number. Both
// bounds are allowed: a turbulence of 40 passes, 40.1 does not.
void WorldHost::read_weather_value(const json& obj, const std::string& name, double* value, double lowest,
                                   double highest) {
    const auto v = obj.find(name);
    if (v == obj.end()) return;
    if (!finite_number(*v) || !(v->get<double>() >= lowest && v->get<double>() <= highest))
        fail(ErrorCode::bad_message, "weather." + name + " out of range");
    *value = v->get<double>();
}

// Checks no ranges itself; on_weather does so before calling. All five values are broadcast, even
// when the request named just one.
void WorldHost::set_weather(const wp::Weather& weather) {
    config_.session.weather = weather;
    broadcast(0, {{"type", "weather"}, {"weather", weather_json(weather)}});
}

}  // namespace kvo::world_host
