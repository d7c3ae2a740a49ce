// hux_soak: the soak as a program, for runs of any length.
//
//   hux_soak --ops 100000 --seed 7
//
// Exit status 0 when no wrong value was delivered, no write was lost, no
// operation overran its time bound and no buffer or result was wrong.
#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <string>

#include "tests/soak/soak.h"

namespace {

void AddOptions(CLI::App &app, soak::Options &o) {
    app.add_option("--ops", o.ops, "operations to run (default 3000)");
    app.add_option("--seed", o.seed, "seed of the operation mix and of the faults (default 1)");
    app.add_option("--rate", o.rate,
                   "probability that an answer of the controller gets a fault (default 0.05)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--timeout", o.timeout, "the driver's read timeout in 10 ms units (default 5 = 50 ms)")
        ->check(CLI::Range(1, INT_MAX));
    app.add_option("--max-delay", o.maxDelayMs,
                   "longest delay fault in ms (default 25; above the timeout a delayed answer arrives "
                   "after the driver has given up on it)")
        ->check(CLI::NonNegativeNumber);
    app.add_option_function<std::string>(
        "--faults",
        [&o](const std::string &text) {
            std::string error;
            if (!ps4sim::ParseFaultKinds(text, &o.kinds, &error)) {
                throw CLI::ValidationError("--faults", error);
            }
        },
        "comma-separated: drop,short,corrupt,lrc,count,nack,noise,delay (default all)");
    app.add_option("--check-every", o.checkEvery,
                   "compare the model with the controller's memory every N operations (500)");
    app.add_flag("--progress", o.progress, "a line on stderr every 5% of the run");
    app.add_flag("--verbose", o.verbose, "every finding with the driver's last log lines");
    app.add_flag("--trace", o.trace, "every operation on stderr");
}

} // namespace

int main(int argc, char **argv) {
    soak::Options options;
    CLI::App app("hux_soak: the soak as a program, for runs of any length");
    AddOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2; // --help is no error
    }
    const soak::Report report = soak::Run(options);
    std::fputs(soak::Format(options, report).c_str(), stdout);
    return report.Clean() ? 0 : 1;
}
