// Any bytes as the tail of a TruckersMP log: the tail reader gives exactly the last 50 lines
// of the whole text (read backwards in 64 KiB chunks, so filler moves the chunk border through
// the fuzzed bytes), and the server name read from a fresh log folder is the
// one those lines name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "game/steam_folders.h"
#include "game/truckersmp_log.h"

namespace fs = std::filesystem;
using namespace calvora::tracker::game;
using calvora::fuzz::expect;

namespace {

// Lines end at \n, \r\n or \r; a last line without a break counts.
std::vector<std::string> reference_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(cur);
            cur.clear();
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += text[i];
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path folder = [] {
        const fs::path f = calvora::fuzz::process_dir("calvora-fuzz-tmp") / "TruckersMP";
        fs::create_directories(f / "logs");
        return f;
    }();
    FuzzedDataProvider in(data, size);
    // Filler between two runs of fuzzed bytes, with up to 60 breaks: a little, or about 64 KiB so
    // the chunk border falls anywhere in the first run and the count of breaks in the last
    // chunk lands on either side of what the reader needs. (Long inputs are slow to fuzz.)
    const bool long_log = in.ConsumeBool();
    const std::size_t filler = long_log ? in.ConsumeIntegralInRange<std::size_t>(61000, 70000)
                                        : in.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::size_t breaks = in.ConsumeIntegralInRange<std::size_t>(0, 60);
    const int brk = in.ConsumeIntegralInRange(0, 2);
    const std::string head = in.ConsumeRandomLengthString(4096);
    const std::string tail = in.ConsumeRemainingBytesAsString();
    std::string text = head;
    for (std::size_t i = 0; i < breaks; ++i) {
        text.append(filler / (breaks + 1), 'x');
        text += brk == 0 ? "\r\n" : brk == 1 ? "\n" : "\r";
    }
    text.append(filler - (filler / (breaks + 1)) * breaks, 'x');
    text += tail;

    const fs::path file = folder / "logs" / "log_fuzz.log";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto got = read_last_lines(file, LOG_TAIL_LINES);
    expect(got.has_value(), "a readable log gave no lines");
    std::vector<std::string> want = reference_lines(drop_invalid_utf8(text));
    if (want.size() > LOG_TAIL_LINES) want.erase(want.begin(), want.end() - LOG_TAIL_LINES);
    expect(*got == want, "the tail is not the last 50 lines of the log");

    const auto server = server_from_log_lines(*got);
    if (server) {
        expect(!server->empty(), "an empty server name");
        expect(server->find(':') == std::string::npos, "a server name with ':'");
        expect(server->find("...") == std::string::npos, "a server name with '...'");
    }
    // The file was just written, so the folder reading takes it.
    const std::string name = truckersmp_server_name({folder}, calvora::fuzz::wall_now());
    expect(name == (server ? "TruckersMP [" + *server + "]" : std::string("TruckersMP")),
           "the folder reading names another server");
    return 0;
}
