#pragma once
// Regions for the solid-feed tests: the forest fixture's ground with street
// props, pylons, structures and region buildings placed by hand, and a
// receiver written in Python that replays the feed.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/building.hpp"
#include "model/footprint.hpp"
#include "testing/forest_fixture.hpp"
#include "nature/solid_feed.hpp"
#include "nature/solid_sources.hpp"
#include "nature/street_props.hpp"
#include "structures/power_set.hpp"
#include "structures/solid_parts.hpp"
#include "structures/structure_set.hpp"
#include "testing/test_support.hpp"

namespace zwfeed {

// A fence panel (a prop with one box solid) at (north, east).
inline kvo::StreetProp fence(float north, float east, float yaw = 0.0f) {
    kvo::StreetProp p;
    p.type = 2;
    p.north = north;
    p.east = east;
    p.yaw = yaw;
    p.size = 1.2f;
    return p;
}

// `count` fence panels on a grid 3 m apart starting at (north, east), rows of 10.
inline std::vector<kvo::StreetProp> fence_grid(int count, float north, float east) {
    std::vector<kvo::StreetProp> out;
    for (int k = 0; k < count; ++k) out.push_back(fence(north + 3.0f * (k / 10), east + 3.0f * (k % 10)));
    return out;
}

// A steel pylon of two members standing at (north, east).
inline kvo::PowerItem pylon(std::int64_t way, std::uint32_t index, double north, double east) {
    kvo::PowerItem it;
    it.id = kvo::pylon_solid_id(way, index);
    it.segments.push_back({1, {north - 1, east, 0}, {north, east, -20}, 0.2});
    it.segments.push_back({1, {north + 1, east, 0}, {north, east, -20}, 0.2});
    it.fit_bounds();
    return it;
}

// A structure of one box 4 m by 2 m, 5 m high, at (north, east).
inline kvo::Structure box_structure(double north, double east) {
    kvo::Structure st;
    kvo::add_box(st, {north, east}, {1.0, 0.0}, 2.0, 1.0, 0.0, -5.0, 1, 0.5);
    kvo::finish_solid(st, 3);
    return st;
}

// A flat-roofed square building of half side `half` at (north, east).
inline kvo::Building square_building(double north, double east, double half, float height) {
    auto fp = std::make_shared<kvo::Footprint>();
    const float n0 = static_cast<float>(north - half), n1 = static_cast<float>(north + half);
    const float e0 = static_cast<float>(east - half), e1 = static_cast<float>(east + half);
    fp->rings.push_back({n0, e0, n1, e0, n1, e1, n0, e1});
    fp->update_bounds();
    kvo::Building b;
    b.outline = fp;
    b.height = height;
    b.roof = 0;
    return b;
}

// Street props as a region's shared set.
inline std::shared_ptr<const kvo::StreetPropSet> prop_set(std::vector<kvo::StreetProp> list) {
    return std::make_shared<const kvo::StreetPropSet>(std::move(list));
}

// A region of 81 x 81 nodes 15 m apart rising 30 degrees eastwards: tree
// cover west of east -40, built-up land to east 40, bare ground beyond, with
// 12 fence panels, two pylons and a cable span, two structures and two
// buildings near the centre.
inline std::shared_ptr<kvo::WorldPatch> mixed_region() {
    auto p = zwnature::region(10, 30, 81, 15, 5);
    const int n = 81;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double e = c * 15.0 - 600.0;
            p->cover[static_cast<std::size_t>(r) * n + c] = e < -40 ? 10 : e < 40 ? 50 : 60;
        }
    p->props = prop_set(fence_grid(12, -30, -20));
    std::vector<kvo::PowerItem> power = {pylon(77, 0, 30, 10), pylon(77, 1, 40, 10)};
    kvo::PowerItem span;
    span.id = kvo::cable_span_id(77, 0);
    span.segments.push_back({0, {30, 10, -18}, {40, 10, -18}, 0.02});
    span.fit_bounds();
    power.push_back(span);
    std::sort(power.begin(), power.end(), kvo::PowerItem::less);
    p->power = std::make_shared<const kvo::PowerSet>(std::move(power));
    std::vector<kvo::Structure> st = {box_structure(-10, 30), box_structure(-10, 36)};
    p->structures = std::make_shared<const kvo::StructureSet>(std::move(st), std::vector<kvo::DeckLine>{});
    p->set_buildings({square_building(25, -5, 4, 10), square_building(25, 5, 3, 6)});
    return p;
}

// Replays messages (one text a line) in Python: checks the numbering, the
// message layout, that every text is the compact sorted-key form with
// Python's number text, that every item names a shape already received and
// that every removed id was held. Prints "id<TAB>item text" per held object.
inline const char* kReceiver = R"PY(
import json, re, sys

def compact(v):
    return json.dumps(v, separators=(',', ':'), sort_keys=True, ensure_ascii=False, allow_nan=False)

NUM = re.compile(r'-?\d+(\.\d+)?([eE][-+]?\d+)?')
def check_numbers(text):
    # Floats: positional from 1e-4 to below 1e15 with at least one decimal,
    # else a signed exponent of at least two digits.
    for m in NUM.finditer(text):
        tok = m.group(0)
        if tok.lstrip('-').isdigit():
            continue
        v = float(tok)
        if 'e' in tok:
            mant, exp = tok.split('e')
            assert exp[0] in '+-' and len(exp) >= 3, tok
            assert abs(v) < 1e-4 or abs(v) >= 1e15, tok
        else:
            assert '.' in tok and (v == 0 or 1e-4 <= abs(v) < 1e15), tok
        if not 1e15 <= abs(v) < 1e16:  # Python keeps positional form there
            assert repr(v) == tok, tok

held = {}
shapes = set()
seq = int(sys.argv[1])
first = True
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    m = json.loads(line)
    assert compact(m) == line, 'not the compact sorted form: ' + line[:200]
    check_numbers(line)
    assert m['seq'] == seq, (m['seq'], seq)
    seq += 1
    assert set(m) <= {'add', 'clear', 'remove', 'seq', 'shapes'}, sorted(m)
    assert len(m) > 1, 'empty message'
    assert not ('add' in m and 'shapes' in m), 'items share a message with shapes'
    if 'clear' in m:
        assert m['clear'] is True
        held.clear()
        shapes.clear()
    rem = m.get('remove', [])
    assert rem == sorted(rem) and len(rem) == len(set(rem)), rem
    assert 'remove' not in m or rem, 'empty removal list'
    for i in rem:
        assert i in held, i
        del held[i]
    for s in m.get('shapes', []):
        assert s['name'] not in shapes, s['name']
        shapes.add(s['name'])
    add = m.get('add', [])
    assert 'add' not in m or 1 <= len(add) <= 100
    for it in add:
        if 'shape' in it:
            assert it['shape'] in shapes, it['shape']
            assert sorted(it) == ['at', 'id', 'scale', 'shape', 'yaw'], sorted(it)
        held[it['id']] = compact(it)
for i in sorted(held):
    print('%d\t%s' % (i, held[i]))
)PY";

// Runs the receiver over the messages and compares what it holds with what
// the sender recorded as sent: the same ids, and each held text hashing to
// the recorded hash.
inline void expect_receiver_matches(const std::vector<std::string>& messages, const kvo::SolidSources& set,
                                    std::uint64_t first_seq = 1) {
    std::string input;
    for (const std::string& m : messages) input += m + "\n";
    const zwtest::RunResult r = zwtest::run_python(kReceiver, {std::to_string(first_seq)}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::uint64_t, std::string> held;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        held[std::stoull(line.substr(0, tab))] = line.substr(tab + 1);
    }
    ASSERT_EQ(held.size(), set.sent.size());
    for (const auto& [id, entry] : set.sent) {
        const auto it = held.find(id);
        ASSERT_NE(it, held.end()) << "receiver lacks " << id;
        EXPECT_EQ(kvo::feed_hash(it->second), entry.hash) << id << " " << it->second;
    }
}

}  // namespace zwfeed
