/*
 * Checks the JSON text made from the rock library: its fixed opening and closing, the number
 * format, the change from model to viewer axes and the winding of the triangles. Some tests
 * compare the text with strings built here from the library's first model; others pipe it to a
 * Python program, which parses it on its own and reports through its exit status and output. The
 * last test repeats the export under another numeric locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "nature/rock_document.hpp"
#include "nature/rock_library.hpp"
#include "testing/test_support.hpp"
#include "testing/comma_locale.hpp"

namespace {

const char kOpening[] = "{\"format\":\"zembrat/rocks\",\"version\":1,\"variants\":[";

TEST(RockDocument, OpeningAndClosing) {
    const std::string doc = kvo::rock_models_json();
    // sizeof counts the terminating zero, hence the minus one. The offset 50 used in these tests
    // depends on this length.
    ASSERT_EQ(sizeof kOpening - 1, 50u);
    EXPECT_EQ(doc.substr(0, 50), kOpening);
    EXPECT_EQ(doc.substr(50, 7), "{\"top\":");
    // These close the triangle list, the last model, the list of variants and the document.
    EXPECT_EQ(doc.substr(doc.size() - 4), "]}]}");
    EXPECT_EQ(doc.find_first_of(" \n\t\r"), std::string::npos);
    EXPECT_EQ(doc, kvo::rock_models_json());
}

TEST(RockDocument, FirstModelLayout) {
    const std::string doc = kvo::rock_models_json();
    const kvo::RockModel& m = kvo::rock_library()[0];
    char head[160];
    std::snprintf(head, sizeof head, "{\"top\":%.4f,\"bottom\":%.4f,\"radius\":%.4f,\"tris\":[", m.top, m.bottom,
                  m.radius);  // the test runs in the "C" locale
    EXPECT_EQ(doc.substr(50, std::string(head).size()), head);
    // The first vertex: triangle 0, vertex A, with no comma before it.
    const auto& A = m.triangles[0][0];
    const auto& n = m.normals[0];
    char first[200];
    // Viewer axes are model y, minus z, minus x, for positions and normals alike: (1, 2, 3) is
    // written as 2, -3, -1. The final comma shows that another vertex follows.
    std::snprintf(first, sizeof first, "%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,", A[1], -A[2], -A[0], n[1], -n[2], -n[0]);
    EXPECT_EQ(doc.substr(50 + std::string(head).size(), std::string(first).size()), first);
}

TEST(RockDocument, PythonJsonReadsTheModels) {
    const std::string doc = kvo::rock_models_json();
    // Each triangle takes 18 numbers: three vertices, each with a position and a normal of three.
    // The program prints one triangle count per model.
    const std::string program = R"PY(
import json, math, sys
text = sys.stdin.read()
d = json.loads(text)
assert list(d.keys()) == ["format", "version", "variants"], list(d.keys())
assert d["format"] == "zembrat/rocks" and d["version"] == 1
v = d["variants"]
assert len(v) == 12
for m in v:
    assert list(m.keys()) == ["top", "bottom", "radius", "tris"]
    t = m["tris"]
    assert len(t) % 18 == 0 and len(t) > 0
    print(len(t) // 18, end=" ")
    # Bottom faces: normal (0, 0, 1) in the model becomes (0, -1, -0) in the viewer.
    bottoms = 0
    for k in range(0, len(t), 18):
        nx, ny, nz = t[k + 3], t[k + 4], t[k + 5]
        if ny == -1.0:
            assert nx == 0.0 and nz == 0.0 and math.copysign(1.0, nz) < 0
            bottoms += 1
    assert bottoms > 0
print()
# Every number has exactly four decimals.
import re
nums = re.findall(r"-?\d+\.\d+", text)
assert all(len(x.split(".")[1]) == 4 for x in nums)
assert "-0.0000" in text
)PY";
    const zwtest::RunResult r = zwtest::run_python(program, {}, doc);
    // A failed assert in the program ends Python with a non-zero status, and r.err then shows
    // which one.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const auto& m : kvo::rock_library()) expected += std::to_string(m.triangles.size()) + " ";
    EXPECT_EQ(r.out, expected + "\n");
}

TEST(RockDocument, BottomNormalWrittenWithMinusZero) {
    const std::string doc = kvo::rock_models_json();
    // Negating the zero x of a downward normal gives minus zero, and printf-style output keeps its
    // sign.
    EXPECT_NE(doc.find(",0.0000,-1.0000,-0.0000"), std::string::npos);
}

TEST(RockDocument, TrianglesWindClockwiseFromOutsideInViewerAxes) {
    // Read back by Python and check the winding against the written normal.
    const std::string program = R"PY(
import json, sys
d = json.loads(sys.stdin.read())
bad = 0
for m in d["variants"]:
    t = m["tris"]
    for k in range(0, len(t), 18):
        a, b, c = t[k:k+3], t[k+6:k+9], t[k+12:k+15]
        n = t[k+3:k+6]
        u = [b[i] - a[i] for i in range(3)]
        w = [c[i] - a[i] for i in range(3)]
        cr = [u[1]*w[2]-u[2]*w[1], u[2]*w[0]-u[0]*w[2], u[0]*w[1]-u[1]*w[0]]
        if sum(cr[i]*n[i] for i in range(3)) > 1e-6:
            bad += 1
print(bad)
)PY";
    // The program counts triangles whose edge cross product points along the normal. Corners
    // (0,0,0), (1,0,0), (0,1,0) give (0,0,1); with the normal (0,0,-1) the product is -1, which
    // passes as clockwise.
    const zwtest::RunResult r = zwtest::run_python(program, {}, kvo::rock_models_json());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
}

TEST(RockDocument, SameTextUnderACommaLocale) {
    const std::string before = kvo::rock_models_json();
    // A decimal comma would run into the commas between the numbers, so the text must not follow
    // the locale.
    zwtest::CommaLocale comma(LC_NUMERIC);
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string after = kvo::rock_models_json();
    comma.restore();
    EXPECT_EQ(before, after);
}

}  // namespace
