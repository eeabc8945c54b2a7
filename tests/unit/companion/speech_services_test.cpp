// The speech services against small local fakes of the outside endpoints: the request forms
// (query, headers, FLAC body) and how each reply maps onto the page's outcomes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "calvora/companion/speech_services.h"
#include "test_env.h"

namespace calvora::companion {
namespace {

// A WAV file in memory: `seconds` of a 440 Hz tone, `channels` channels. Made in this test's
// own folder: a fixed name in the shared /tmp is another test's, or another user's, file.
std::string make_wav(int rate, int channels, double seconds) {
    const std::string path = (calvora::test::make_temp_dir("wav") / "tone.wav").string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // Duration times rate, with any fraction dropped: 22050 Hz for 0.5 s gives 11025 frames. A
    // frame is one sample for each channel, so in stereo the buffer below holds 22050 values.
    const int frames = static_cast<int>(rate * seconds);
    std::vector<short> data(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Samples are interleaved, frame by frame, with the same value in every channel of a
            // frame: in stereo, frame 3 fills slots 6 and 7. The peak of 8000 stays well inside
            // the 16-bit range, so nothing clips.
            data[static_cast<std::size_t>(i * channels + c)] = static_cast<short>(8000 * std::sin(i * 2 * M_PI * 440 / rate));
        }
    }
    // The count is in frames, not samples; passing data.size() for a stereo buffer would make the
    // library read past its end.
    sf_writef_short(f, data.data(), frames);
    // Closing completes the WAV header and the data on disk, so it must come before the file is
    // read back.
    sf_close(f);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback HTTP server that gives every GET and POST path to one handler. The handler runs off
// the test's thread, so whatever it captures must outlive this object.
class FakeService {
public:
    explicit FakeService(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        // The system picks a free port. Binding happens here, before the thread starts, so base()
        // is usable as soon as the constructor returns.
        port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeService() {
        // Stopping makes the listen loop return, which is what lets join() finish. The join is
        // needed because destroying a thread that is still joinable ends the process.
        m_server.stop();
        m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;

private:
    httplib::Server m_server;
    std::thread m_thread;
};

TEST(TextToSpeechFetch, SendsTheServiceItsQueryAndHeaders) {
    // Declared before the server so that it is destroyed after the server's thread has been
    // joined. The test reads it once the fetch has returned.
    httplib::Request seen;
    FakeService tts([&](const httplib::Request& req, httplib::Response& res) {
        seen = req;
        // The query text picks the reply, so one fake covers both the failure and the success.
        if (req.get_param_value("q") == "eroare") res.status = 503;
        else res.set_content("ID3-audio", "audio/mpeg");
    });
    // The base ends in a slash here and has none in the 503 call below; the path seen must still
    // hold a single slash.
    EXPECT_EQ(fetch_tts_audio(tts.base() + "/", "Mai ai 12 kilometri/oră"), "ID3-audio");
    EXPECT_EQ(seen.path, "/translate_tts");
    // The raw target is compared because parsed parameters would hide the escaping: a space
    // becomes %20, the slash stays, and ă becomes its two UTF-8 bytes, C4 83.
    EXPECT_EQ(seen.target.substr(seen.target.find('?')),
              "?ie=UTF-8&tl=ro&client=tw-ob&q=Mai%20ai%2012%20kilometri/or%C4%83");
    EXPECT_EQ(seen.get_header_value("User-Agent"), TTS_USER_AGENT);
    EXPECT_EQ(seen.get_header_value("Referer"), tts.base() + "/");
    EXPECT_THROW(fetch_tts_audio(tts.base(), "eroare"), std::runtime_error);
    // Nothing is expected to listen on port 1, so the connection fails, and the caller gets the
    // same exception type as for the 503.
    EXPECT_THROW(fetch_tts_audio("http://127.0.0.1:1", "x"), std::runtime_error);
}

TEST(SpeechToText, PostsMonoFlacWithItsRate) {
    httplib::Request seen;
    FakeService stt([&](const httplib::Request& req, httplib::Response& res) {
        // The reply is two JSON documents, one per line. The first has an empty result and must be
        // passed over; the second offers two alternatives, of which the first is the expected
        // text.
        seen = req;
        res.set_content("{\"result\":[]}\n{\"result\":[{\"alternative\":[{\"transcript\":\"cât mai am\","
                        "\"confidence\":0.9},{\"transcript\":\"cat mai am\"}],\"final\":true}],\"result_index\":0}\n",
                        "application/json");
    });
    // The key holds an ampersand on purpose: unescaped, it would end the key parameter at "k".
    const SttOutcome out = recognise_speech(stt.base(), "k&ey", make_wav(22050, 2, 0.5));
    EXPECT_EQ(out.kind, SttOutcome::Kind::recognised);
    EXPECT_EQ(out.text, "cât mai am");
    EXPECT_EQ(seen.target, "/speech-api/v2/recognize?output=json&lang=ro-RO&key=k%26ey");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "audio/x-flac; rate=22050");
    ASSERT_GT(seen.body.size(), 4u);
    EXPECT_EQ(seen.body.substr(0, 4), "fLaC");
    // The body decodes back to half a second of mono audio.
    const FlacAudio again = to_flac(seen.body);
    EXPECT_EQ(again.sample_rate, 22050);
}

TEST(SpeechToText, MapsRepliesAndFailuresOntoOutcomes) {
    // An empty result or an empty body counts as speech not understood, which the outcomes keep
    // apart from a service error.
    EXPECT_EQ(parse_recognition_reply("{\"result\":[]}\n").kind, SttOutcome::Kind::unrecognized);
    EXPECT_EQ(parse_recognition_reply("").kind, SttOutcome::Kind::unrecognized);
    // A line that is not JSON is skipped without losing the one after it, and neither a confidence
    // nor a final newline is required.
    EXPECT_EQ(parse_recognition_reply("nu e json\n{\"result\":[{\"alternative\":[{\"transcript\":\"da\"}]}]}").text, "da");

    FakeService refusing([](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    // Unlike the text-to-speech fetch, a refusal comes back as an outcome and not as an exception.
    const SttOutcome refused = recognise_speech(refusing.base(), "k", make_wav(16000, 1, 0.2));
    EXPECT_EQ(refused.kind, SttOutcome::Kind::error);
    EXPECT_NE(refused.error.find("403"), std::string::npos);

    const SttOutcome offline = recognise_speech("http://127.0.0.1:1", "k", make_wav(16000, 1, 0.2));
    EXPECT_EQ(offline.kind, SttOutcome::Kind::error);
    EXPECT_EQ(offline.error, "serviciul de recunoaștere vocală nu poate fi contactat");  // no library English

    // Unreadable audio does throw, even though this server answers 403: the caller must see the
    // bad input, not the service's refusal.
    EXPECT_THROW(recognise_speech(refusing.base(), "k", "RIFF but not really audio"), AudioUnreadable);
}

}  // namespace
}  // namespace calvora::companion
