// Peak resident size while the updater fetches a 64 MiB installer from the
// stand-in, checks it and holds it for an idle shop, measured above the
// child's resident size just before the download.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonObject>

#include <cstdio>
#include <cstring>
#include <vector>
#include <fstream>
#include <string>

#include "bench/child_peak.h"
#include "support/child_run.h"
#include "support/event_pump.h"
#include "support/stand_in.h"
#include "updates/auto_updater.h"
#include "updates/update_signature.h"

namespace {

constexpr long long kInstallerBytes = 67108864;

using tw_bench::statusKiB;

std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, so 32 bytes reserve 45 characters and leave a
  // string of 44.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The child's body: 0 when the installer was held; the two readings (KiB)
// go to fd.
int fetchCheckAndHold(int fd) {
  if (sodium_init() < 0) return 2;
  char tmpl[] = "/tmp/tw-update-bench-XXXXXX";
  const int file = ::mkstemp(tmpl);
  if (file < 0) return 3;
  {
    // One 1 MiB buffer written 64 times keeps the file out of the child's memory. VmHWM covers the
    // whole life of the process, so a large allocation here could raise the peak before the
    // download begins.
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char('a' + i % 23);
    chunk[0] = '#', chunk[1] = '!';
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (long long at = 0; at < kInstallerBytes; at += chunk.size()) {
      if (::write(file, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return 4;
      hash.addData(chunk.data(), int(chunk.size()));
      // The "#!" mark belongs at offset 0 alone. It is overwritten after the first chunk has been
      // written and hashed, so the digest matches the file.
      if (at == 0) chunk[0] = chunk[1] = 'x';
    }
    ::close(file);
    const QByteArray digest = hash.result();

    // A root of the bench's own certifies a release key, which signs the digest.
    unsigned char rootPk[32], rootSk[64], relPk[32], relSk[64], certSig[64], sig[64];
    crypto_sign_keypair(rootPk, rootSk);
    crypto_sign_keypair(relPk, relSk);
    const auto msg = UpdateSignature::certificateMessage(relPk, 1, 0);
    crypto_sign_detached(certSig, nullptr, msg.data(), msg.size(), rootSk);
    // The signature covers the 32 raw digest bytes, while info.sha256 carries the same digest as
    // hex.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(digest.constData()), 32, relSk);

    int argc = 1;
    char arg0[] = "tarnwick_bench";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    tw_test::StandIn svc;
    if (!svc.start()) return 5;
    if (!svc.command(QJsonObject{{"cmd", "update_installer"}, {"name", "big"}, {"path", tmpl}}).value("ok").toBool())
      return 6;
    AutoUpdater u(QStringLiteral("0.33.1"), QString::fromStdString(svc.baseUrl()));
    const std::vector<unsigned char> root(rootPk, rootPk + 32);
    // The certificate chain is still verified in full, but against the root generated above.
    u.certifiedCheck = [root](const UpdateSignature::ReleaseCert& c, const unsigned char* m, std::uint64_t n,
                              const std::string& s, std::uint64_t now) {
      return UpdateSignature::verifyCertifiedUnderRoot(root.data(), c, m, n, s, now);
    };
    u.workProvider = [] {
      NodeWorkSnapshot w;
      w.printing = true;  // held, not started
      return w;
    };
    UpdateInfo info;
    info.latestVersion = QStringLiteral("0.34.0");
    info.sha256 = QString::fromLatin1(digest.toHex());
    info.signature = QString::fromStdString(b64(sig, 64));
    info.releaseKey = QString::fromStdString(b64(relPk, 32));
    info.keyCertSig = QString::fromStdString(b64(certSig, 64));
    info.keyEpoch = 1;
    bool done = false, ok = false;
    const long baseline = statusKiB("VmRSS:");
    u.downloadAndInstallUpdate(QString::fromStdString(svc.url("/stand-in/updates/big")), info, nullptr,
                               [&](bool good, const QString&, const QString&) { done = true, ok = good; });
    // The callback sets done from the event loop. If 120 seconds pass first, ok stays false and
    // the child ends with 8.
    tw_test::pumpUntil([&] { return done; }, 120000);
    ::unlink(tmpl);
    const long peak = statusKiB("VmHWM:");
    const long both[2] = {baseline, peak};
    if (::write(fd, both, sizeof both) != ssize_t(sizeof both)) return 7;
    return ok && u.heldInstaller.size() == kInstallerBytes ? 0 : 8;
  }
}

void BM_UpdaterFetchCheckHold64MiB(benchmark::State& state) {
  double aboveMiB = 0;
  for (auto _ : state)
    if (!tw_bench::peakAboveBaselineMiB(state, fetchCheckAndHold, &aboveMiB)) return;
  state.counters["installer_MiB"] = kInstallerBytes / 1048576.0;
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
  // Twice the installer, 128 MiB, reported beside the measured figure for comparison; nothing here
  // enforces it.
  state.counters["limit_MiB"] = 2 * kInstallerBytes / 1048576.0;
}
// Manual time is needed because the duration comes from the child's run, set through
// SetIterationTime.
BENCHMARK(BM_UpdaterFetchCheckHold64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
