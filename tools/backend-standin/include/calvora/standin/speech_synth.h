// Romanian text to MP3 with espeak-ng and lame, run as child processes joined by pipes.
// The text only ever travels through a pipe into espeak-ng's standard input: no shell, and no
// command line that could read it as an option.
#pragma once

#include <optional>
#include <string>

namespace calvora::tools::standin {

struct SpeechTools {
    std::string espeak = "espeak-ng";  // looked up in PATH when not absolute
    std::string lame = "lame";
    std::string voice = "ro";
    double timeout_s = 20.0;
};

struct SynthResult {
    std::optional<std::string> mp3;  // the audio, or nullopt
    std::string error;               // why not
};

SynthResult synthesize_mp3(const std::string& text, const SpeechTools& tools);

}  // namespace calvora::tools::standin
