// Serves the built phone page with the real page server and small fakes behind its services,
// for the browser test: prints "PORT <n>", then one line per service call the page makes.
// Runs until its standard input closes.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "calvora/companion/assistant_client.h"
#include "calvora/companion/page_server.h"

using namespace calvora::companion;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: page_host <bin folder>\n");
        return 2;
    }
    const std::filesystem::path bin = argv[1];
    std::mutex out;
    auto say = [&](const std::string& line) {
        std::lock_guard lock(out);
        std::cout << line << std::endl;
    };
    AssistantClient assistant(bin);
    PageServices s;
    s.telemetry = [] {
        return nlohmann::ordered_json{{"speed", 42.0}, {"gear", "D5"}, {"sdk_connected", true}};
    };
    s.set_audio_volume = [&](double level, bool muted) {
        say("VOLUME " + std::to_string(level) + " " + (muted ? "1" : "0"));
    };
    s.answer_query = [&](const std::string& q, const nlohmann::json& t) {
        say("SIRI " + q + " " + t.dump());
        return assistant.answer_query(q, t);
    };
    s.fetch_tts = [&](const std::string& text) {
        say("TTS " + text);
        return std::string("ID3");
    };
    s.recognise = [&](const std::string& audio) {
        say("STT " + std::to_string(audio.size()) + " " + audio.substr(0, 4));
        return SttOutcome{SttOutcome::Kind::recognised, "cât mai am", {}};
    };
    PageServer server(bin / "phone", s);
    const int port = server.start();
    if (port <= 0) return 1;
    say("PORT " + std::to_string(port));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
