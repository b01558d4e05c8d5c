#pragma once
// The phone's side of a relay session, played by an independent program
// (tests/data/e2ee_vectors.py, Python cryptography): its key pair, and relay
// payloads sealed with the key it derives from the node's public point; and
// the independent check of the node's identity signatures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/hex.h"
#include "support/test_support.h"

namespace tw_test {

class RelayPhone {
 public:
  using Bytes = std::vector<unsigned char>;

  // A fresh key pair; its public point in base64.
  std::string hello() { return run({"hello", state_}); }
  // nonce 12 | ciphertext | tag 16 of the plaintext.
  Bytes seal(const std::string& nodePub, const Bytes& plain) {
    const std::string hex = run({"seal", state_, nodePub, lowerHex(plain.data(), plain.size())});
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  Bytes seal(const std::string& nodePub, const std::string& plain) {
    return seal(nodePub, Bytes(plain.begin(), plain.end()));
  }
  // The label the program read from the project's header, in hex.
  std::string labelHex() { return run({"label"}); }

 private:
  std::string run(const std::vector<std::string>& args) {
    std::vector<std::string> all{"python3", std::string(TW_SOURCE_DIR) + "/tests/data/e2ee_vectors.py"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = runProgram("/usr/bin/env", all);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string state_ = makeTempDir("relay-phone") + "/key.pem";
};

// The landed independent verifier of identity signatures (Python
// cryptography): whether sigB64 (standard base64 r||s) verifies over payload
// for the public point pubB64.
inline bool pythonVerifies(const std::string& pubB64, const std::string& payload, const std::string& sigB64) {
  const std::string file = makeTempDir("payload") + "/p";
  EXPECT_TRUE(writeFile(file, payload));
  const RunResult r = runProgram("/usr/bin/env", {"python3", std::string(TW_SOURCE_DIR) + "/tests/data/identity_vectors.py",
                                                  "verify", pubB64, file, sigB64});
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
  return r.exitCode == 0;
}

}  // namespace tw_test
