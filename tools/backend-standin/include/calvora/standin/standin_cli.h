// The stand-in's command line: "serve" and the admin commands, which edit the same database
// file and so change a running server's behaviour at its next request.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace calvora::tools::standin {

struct CliIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    // "serve" calls this once the server listens and stops the server when it returns.
    std::function<void()> wait_for_stop;
};

// `args` without the program name. Returns the exit code: 0 done, 1 failed, 2 usage error.
int run_cli(const std::vector<std::string>& args, CliIo io);

std::string usage_text();

// Update signing keys: the public key is what the tracker's build takes as its publisher key.
struct SigningKeys {
    std::string public_hex;  // 64 hex digits
    std::string secret_hex;  // 128 hex digits
};
SigningKeys generate_signing_keys();
// Detached Ed25519 signature (64 raw bytes) of `data` with a secret key in hex; throws on a bad key.
std::string sign_detached(const std::string& data, const std::string& secret_hex);

}  // namespace calvora::tools::standin
