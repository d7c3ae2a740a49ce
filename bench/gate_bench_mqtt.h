// gate_bench's mqtt mode: huxgate's MQTT front against a local mosquitto
// (see gate_bench_mqtt.cpp). `part`: rate, latency, queue or all.
#ifndef BENCH_GATE_BENCH_MQTT_H
#define BENCH_GATE_BENCH_MQTT_H

#include <string>

int BenchMqtt(double seconds, const std::string &part);

#endif // BENCH_GATE_BENCH_MQTT_H
