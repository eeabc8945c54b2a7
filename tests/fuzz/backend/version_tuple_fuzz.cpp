// Any two version texts: the tuple has one number per dot-separated piece, a leading "v"
// changes nothing, and "newer than" is a strict order (never both ways, never to itself).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "backend/update_check.h"
#include "fuzz_check.h"

using namespace calvora::tracker::backend;
using calvora::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string a = in.ConsumeRandomLengthString(64);
    const std::string b = in.ConsumeRemainingBytesAsString();

    const auto ta = parse_version_tuple(a);
    std::string without_v = a;
    without_v.erase(std::remove(without_v.begin(), without_v.end(), 'v'), without_v.end());
    expect(ta.size() == static_cast<std::size_t>(std::count(without_v.begin(), without_v.end(), '.')) + 1,
           "not one number per piece");
    expect(parse_version_tuple("v" + a) == ta, "a leading v changed the tuple");

    const bool ab = is_newer_version(a, b);
    const bool ba = is_newer_version(b, a);
    expect(!(ab && ba), "each version newer than the other");
    expect(!is_newer_version(a, a), "a version newer than itself");
    return 0;
}
