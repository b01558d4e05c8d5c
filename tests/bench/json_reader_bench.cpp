// The repeated-key scan in front of Qt's parser, on an 800 KB reply of job
// rows: what the check adds to every outside JSON read. And the strict read
// of 8 MiB of "[", which a phone may send: refused at once.
#include <benchmark/benchmark.h>

#include <QJsonDocument>

#include "foundation/json_reader.h"

namespace {

QByteArray jobsReply() {
  QByteArray doc = "{\"jobs\":[";
  for (int i = 0; doc.size() < 800 * 1024; ++i) {
    doc += "{\"token\":\"#TRK-" + QByteArray::number(i) +
           "\",\"state\":\"QUEUED\",\"digest\":\"0123456789abcdef0123456789abcdef\",\"staged\":false,"
           "\"pages\":3,\"copies\":1,\"at\":1767225000000,\"note\":\"a\\\"b\"},";
  }
  doc += "{}]}";
  return doc;
}

void BM_RepeatedKeyScan800KB(benchmark::State& state) {
  const QByteArray doc = jobsReply();
  for (auto _ : state) benchmark::DoNotOptimize(json_reader::hasRepeatedKey(doc.constData(), doc.size()));
}
BENCHMARK(BM_RepeatedKeyScan800KB)->Unit(benchmark::kMillisecond);

void BM_QtParse800KB(benchmark::State& state) {
  const QByteArray doc = jobsReply();
  for (auto _ : state) benchmark::DoNotOptimize(QJsonDocument::fromJson(doc));
}
BENCHMARK(BM_QtParse800KB)->Unit(benchmark::kMillisecond);

void BM_StrictParse800KB(benchmark::State& state) {
  const QByteArray doc = jobsReply();
  for (auto _ : state) benchmark::DoNotOptimize(json_reader::parse(doc));
}
BENCHMARK(BM_StrictParse800KB)->Unit(benchmark::kMillisecond);

void BM_StrictParseDeep8MiB(benchmark::State& state) {
  const QByteArray doc(8 << 20, '[');
  for (auto _ : state) benchmark::DoNotOptimize(json_reader::parse(doc));
}
BENCHMARK(BM_StrictParseDeep8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
