// The two JSON forms against fixed bytes and against Python's json module itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "calvora/shared/json_writers.h"
#include "test_env.h"

using calvora::shared::python_float_repr;
using calvora::shared::to_compact_json;
using calvora::shared::to_pretty_json;
using json = nlohmann::ordered_json;

// Checks the number text, the decimal rounding and the two JSON layouts that the writers produce.
// Expected values come from three sources: literals written here, a printf-based rounding used as
// a reference, and the output of a real python3 process. The literals pin single edge cases, the
// reference is compared over many random values and ties, and the Python run compares a whole
// document byte for byte. The last test therefore needs python3 on the path.
TEST(PythonFloatRepr, MatchesPythonForTheCasesThatDiffer) {
    // The pairs sit on both sides of the switch to exponent form: 1e15 is still written out while
    // 1e16 becomes 1e+16, and 0.0001 stays while 0.00001 becomes 1e-05. NaN and infinity are the
    // exception to Python's text, since both must come out as 0.0.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},       {1.0, "1.0"},         {-2.5, "-2.5"},          {0.1, "0.1"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {123456789.125, "123456789.125"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"},   {1.5e-7, "1.5e-07"},     {1e300, "1e+300"},
        {12.34, "12.34"},   {850.0, "850.0"},     {1.0 / 3, "0.3333333333333333"},
        {std::numeric_limits<double>::quiet_NaN(), "0.0"},
        {std::numeric_limits<double>::infinity(), "0.0"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(python_float_repr(v), want) << v;
}

// Python's round(v, 1), which printf gives on the exact value: the quick path must agree with it
// everywhere, next to ties above all (0.35 is stored below its tie, 0.25 exactly on it).
TEST(Round1, AgreesWithTheExactValuesRounding) {
    // Formats with the wanted number of decimals, then reads the text back as the nearest double.
    // The buffer must hold the largest double in %f form, which has 309 digits before the point.
    const auto exact = [](double v, int digits = 1) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        return std::strtod(buf, nullptr);
    };
    const std::pair<double, double> cases[] = {
        {0.25, 0.2}, {0.35, 0.3}, {0.45, 0.5}, {2.675, 2.7}, {1.05, 1.1}, {-0.25, -0.2}, {-0.35, -0.3},
        {89.95, 90.0}, {35.999999, 36.0}, {1e12 + 0.25, 1e12 + 0.2}, {410.5, 410.5}, {-0.04, -0.0},
    };
    for (const auto& [v, want] : cases) {
        EXPECT_EQ(calvora::shared::round1(v), exact(v)) << v;
        EXPECT_EQ(calvora::shared::round1(v), want) << v;
        // A plain comparison treats -0.0 and 0.0 as equal, so the sign is checked apart: -0.04
        // must round to -0.0.
        EXPECT_EQ(std::signbit(calvora::shared::round1(v)), std::signbit(want)) << v;
    }
    // Rounding the scaled product instead (std::round(v * 10) / 10) gives 0.2 for 0.15, which is
    // stored below its tie: not what a body or file of the Python rule holds.
    for (const auto& [v, digits, want] : std::vector<std::tuple<double, int, double>>{
             {0.15, 1, 0.1}, {1.0005, 3, 1.0}, {2.5, 0, 2.0}, {3.5, 0, 4.0}, {0.00005, 4, 0.0001}, {1.23455, 4, 1.2346},
             {0.12345, 4, 0.1235}, {-2.5, 0, -2.0}}) {
        // With no decimals the ties are exact in binary and go to the even neighbour: 2.5 gives 2,
        // 3.5 gives 4.
        EXPECT_EQ(calvora::shared::round_to(v, digits), want) << v << " to " << digits;
    }
    // NaN never equals itself, so it needs isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(calvora::shared::round1(NAN)));
    EXPECT_EQ(calvora::shared::round1(-INFINITY), -INFINITY);
    // The fixed seed repeats the same engine sequence on each run, so a failing value can be met
    // again.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    std::uniform_int_distribution<int> tenths(-100000, 100000);
    for (int i = 0; i < 200000; ++i) {
        // Random values, and values one ulp around ties (k + 0.5) / 10.
        const double tie = (tenths(rng) + 0.5) / 10.0;
        // The huge second argument of nextafter only sets the direction of the single step. For k
        // = 3 the tie is 0.35, tried with its neighbours just above and below.
        for (const double v : {wide(rng), tie, std::nextafter(tie, 1e300), std::nextafter(tie, -1e300)}) {
            const double got = calvora::shared::round1(v), want = exact(v, 1);
            ASSERT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << std::hexfloat << v;
        }
        const double tie4 = (tenths(rng) + 0.5) / 1e4;  // and at four decimals, as the hours are
        for (const double v : {tie4, std::nextafter(tie4, 1e300), std::nextafter(tie4, -1e300)})
            ASSERT_EQ(calvora::shared::round_to(v, 4), exact(v, 4)) << std::hexfloat << v;
    }
}

TEST(JsonWriters, PrettyFormHasCrlfTwoSpacesAndEscapes) {
    json v = {{"a", "Piața"}, {"b", json::array({1, 2.0})}, {"c", json::object()}, {"d", nullptr}};
    // Pins the layout details: members keep their insertion order, the empty object stays on one
    // line, 2.0 keeps its decimal, and ț (U+021B) is escaped.
    EXPECT_EQ(to_pretty_json(v),
              "{\r\n  \"a\": \"Pia\\u021ba\",\r\n  \"b\": [\r\n    1,\r\n    2.0\r\n  ],\r\n"
              "  \"c\": {},\r\n  \"d\": null\r\n}");
    EXPECT_EQ(to_compact_json(v), "{\"a\": \"Pia\\u021ba\", \"b\": [1, 2.0], \"c\": {}, \"d\": null}");
}

TEST(JsonWriters, EmojiBecomesSurrogatePairAndBadUtf8BecomesReplacement) {
    // U+1F69A less 0x10000 is 0xF69A; its upper ten bits 0x3D give d83d and its lower ten bits
    // 0x29A give de9a.
    EXPECT_EQ(to_compact_json(json("🚚")), "\"\\ud83d\\ude9a\"");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(to_compact_json(json("a\xff" "b")), "\"a\\ufffdb\"");
    EXPECT_EQ(to_compact_json(json(std::string("\x01\x7f\t\"\\", 5))), "\"\\u0001\\u007f\\t\\\"\\\\\"");
}

namespace {
std::string python_dumps(const std::string& input_json, bool pretty) {
    const auto dir = calvora::test::make_temp_dir("py");
    calvora::test::write_text(dir / "in.json", input_json);
    // The shell gets this script inside double quotes, so it must hold no double quote, dollar
    // sign or backtick; Python's own strings use single quotes.
    const std::string script =
        "import json,sys; v=json.load(open(sys.argv[1],encoding='utf-8'), object_pairs_hook=dict);"
        "s=json.dumps(v, indent=2) if sys.argv[2]=='1' else json.dumps(v);"
        "sys.stdout.write(s.replace('\\n','\\r\\n'))";
    const std::string cmd = "python3 -c \"" + script + "\" '" + (dir / "in.json").string() + "' " +
                            (pretty ? "1" : "0");
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // A marker text is returned so that the caller's comparison fails visibly.
    if (!p) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}
}  // namespace

TEST(JsonWriters, ByteIdenticalToPythonJsonDumps) {
    // In this raw string the backslash sequences reach both JSON parsers undecoded. The integer
    // 18446744073709551615 is the largest unsigned 64-bit value and must not turn into a float.
    const std::string input = R"({"api_url": "https://hub.example/api", "username": "Ștefan 🚛",
        "overlay_enabled": true, "overlay_pos_x": null, "overlay_pos_y": -20,
        "nums": [0.0, 0.1, 1e15, 1e16, 1e-05, 0.0001, 123.456, -7, 18446744073709551615, 3.0e300],
        "nested": {"empty_list": [], "empty_obj": {}, "deep": [[{"k": "ăâîșț\u0001"}]]},
        "quote": "a\"b\\c\n\t/"})";
    const json v = json::parse(input);
    EXPECT_EQ(to_pretty_json(v), python_dumps(input, true));
    EXPECT_EQ(to_compact_json(v), python_dumps(input, false));
}
