// Any bytes as Steam's libraryfolders.vdf: the library list never crashes, holds the Steam
// root first, then only existing folders, each once, each one the vdf named.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "game/steam_folders.h"

namespace fs = std::filesystem;
using namespace calvora::tracker::game;
using calvora::fuzz::expect;

// Writes each input to a vdf inside a private Steam tree, then compares two routes to the library
// list: parsing the cleaned text directly, and letting the folder lookup read the file from disk.
// The tree is built on the first call and reused, so only the vdf changes between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = [] {
        const fs::path r = calvora::fuzz::process_dir("calvora-fuzz-steam") / "Steam";
        fs::create_directories(r / "steamapps");
        fs::create_directories(r.parent_path() / "library one");
        return r;
    }();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        // The inner scope closes the stream, so the bytes are on file before the reads below;
        // truncation drops a longer previous input's tail.
        std::ofstream out(root / "steamapps" / "libraryfolders.vdf", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    const std::string text = drop_invalid_utf8(bytes);
    expect(calvora::fuzz::valid_utf8(text), "drop_invalid_utf8 leaves invalid UTF-8");
    expect(drop_invalid_utf8(text) == text, "drop_invalid_utf8 is not idempotent");
    expect(read_utf8_lossy(root / "steamapps" / "libraryfolders.vdf") == text, "file and text readings differ");

    const auto named = parse_library_folders(text);
    const auto libraries = steam_library_folders({root});
    expect(!libraries.empty() && libraries.front() == root, "the Steam root is not first");
    // Starts at 1 because the root is listed whether or not the vdf names it.
    for (std::size_t i = 1; i < libraries.size(); ++i) {
        const auto& lib = libraries[i];
        std::error_code ec;
        expect(fs::is_directory(lib, ec), "a library folder that does not exist");
        expect(std::find(named.begin(), named.end(), lib) != named.end(), "a library the vdf did not name");
        // Counts over the whole list, so a repeated root fails too. Comparing native text keeps
        // spellings apart: a/b and a//b are equal as paths but count separately here.
        expect(std::count_if(libraries.begin(), libraries.end(),
                             [&](const fs::path& p) { return p.native() == lib.native(); }) == 1,
               "a library listed twice");
    }
    return 0;
}
