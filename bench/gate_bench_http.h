// gate_bench's http mode: huxgate's HTTP front (see gate_bench_http.cpp).
// `part`: rest, metrics, beside or all.
#ifndef BENCH_GATE_BENCH_HTTP_H
#define BENCH_GATE_BENCH_HTTP_H

#include <string>

int BenchHttp(double seconds, const std::string &part);

#endif // BENCH_GATE_BENCH_HTTP_H
