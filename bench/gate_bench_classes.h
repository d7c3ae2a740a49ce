// gate_bench's classes mode: a hot and a cold class on a paced line (see
// gate_bench_classes.cpp).
#ifndef BENCH_GATE_BENCH_CLASSES_H
#define BENCH_GATE_BENCH_CLASSES_H

int BenchClasses(double seconds, const char *driverPath);

#endif // BENCH_GATE_BENCH_CLASSES_H
