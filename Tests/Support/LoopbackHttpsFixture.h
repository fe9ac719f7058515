#pragma once

// A loopback HTTPS server plus a libcurl transport that trusts its authority, for the suites that
// test HTTP clients end to end. The certificates are made once per test process; the server and
// transport are fresh for every test.

#include "Support/AsyncTestSupport.h"
#include "LoopbackHttps/LoopbackCertificates.h"
#include "LoopbackHttps/LoopbackHttpsServer.h"
#include "Platform/Http/CurlHttpTransport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace orvina::testing {

struct LoopbackAuthority {
  loopback::LoopbackCertificates certificates;
  std::filesystem::path authorityFile;

  static const LoopbackAuthority& shared() {
    static const LoopbackAuthority authority = [] {
      LoopbackAuthority made{loopback::generateLoopbackCertificates(), {}};
      std::string folder = (std::filesystem::path(::testing::TempDir()) / "loopback-ca-XXXXXX").string();
      if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      made.authorityFile = std::filesystem::path(folder) / "authority.pem";
      loopback::writePemFile(made.authorityFile, made.certificates.authorityCertificatePem);
      return made;
    }();
    return authority;
  }
};

inline platform::CurlHttpTransportOptions trustingLoopback() {
  platform::CurlHttpTransportOptions options;
  options.extraCaFile = LoopbackAuthority::shared().authorityFile;
  return options;
}

class LoopbackHttpsTest : public ::testing::Test {
 protected:
  // Runs `io` until `outcome` is done. Real transfers complete from the transport's thread, so this
  // blocks on the io_context (never sleeps); `limit` only guards against a hang.
  template <class T>
  void runUntilDone(const std::shared_ptr<Outcome<T>>& outcome, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
      if (io.run_one_until(deadline) == 0) break;
    }
    ASSERT_TRUE(outcome->done) << "the operation did not finish";
  }

  boost::asio::io_context io;
  loopback::LoopbackHttpsServer server{LoopbackAuthority::shared().certificates};
  std::shared_ptr<platform::CurlHttpTransport> transport =
      std::make_shared<platform::CurlHttpTransport>(trustingLoopback());
};

}  // namespace orvina::testing
