// huxgate's status page in a real browser: headless Chromium loads it from
// huxgate (with a simulated controller on a pseudo-terminal) and runs its
// scripts; the DOM then shows the controller's state and the controller's
// values, follows a change in the controller without a reload, writes a
// value with the token, and shows a lost line. Everything on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/gateway/gate_fixture.h"

namespace {

using namespace gatetest;

constexpr char kToken[] = "page-token";

// tests/gateway/browser.py as a child: one command in, one line out.
class Browser {
  public:
    Browser() {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", BROWSER_PY, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Browser() {
        if (to_ != nullptr) {
            std::fputs("quit\n", to_);
            std::fclose(to_);
        }
        if (from_ != nullptr) {
            std::fclose(from_);
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // The answer line to one command.
    std::string Do(const std::string &command) {
        if (to_ == nullptr) {
            return "error no browser";
        }
        std::fputs((command + "\n").c_str(), to_);
        std::fflush(to_);
        char line[65536];
        return std::fgets(line, sizeof line, from_) != nullptr ? std::string(line) : "error the browser ended";
    }

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

class GateBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(RunCommand("command -v chromium >/dev/null && echo found"), "found\n")
            << "chromium is missing: apt-get install chromium (scripts/test installs it)";
        char path[] = "/tmp/huxgate_page_XXXXXX";
        dir_ = mkdtemp(path);
        std::ofstream(dir_ + "/token") << kToken << "\n";
        // MW00040 = 4660 (1234h), MB00200 = 7, MB00012 = 0x01.
        sim.sim.Poke(kMarker + 40, {0x34, 0x12});
        sim.sim.Poke(kMarker + 200, {7});
        sim.sim.Poke(kMarker + 12, {0x01});
        const std::string toml = "[http]\nlisten = \"127.0.0.1:0\"\ntoken_file = \"" + dir_ + "/token\"\n" +
                                 OneController(sim.sim.DriverName());
        started_ = gate.Start(toml);
        ASSERT_TRUE(started_) << gate.Log();
        const std::regex line(R"(metrics on (http://127\.0\.0\.1:\d+/))");
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        std::smatch m;
        std::string log;
        while (Clock::now() < deadline && !std::regex_search(log = gate.Log(), m, line)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(m.empty()) << gate.Log();
        url = m[1].str();
        // The first poll cycle is in before the page is looked at.
        ASSERT_TRUE(gate.WaitFor(1, 0, {0x1234})) << gate.Log();
    }
    void TearDown() override {
        if (started_) {
            EXPECT_EQ(gate.Stop(), 0) << gate.Log();
        }
        RunCommand("rm -rf '" + dir_ + "'");
    }

    Sim sim;
    Gate gate;
    std::string url;
    std::string dir_;
    bool started_ = false;
};

// The text of a gate row's value cell, in the page.
std::string ValueCell(const std::string &gate) {
    return "(document.querySelector('tr[data-gate=\"press1/" + gate + "\"] td.v') || {}).textContent";
}

TEST_F(GateBrowser, TheDomAfterTheScriptsRanShowsTheStateAndTheControllersValues) {
    const std::string dom = RunCommand("chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                                       "--virtual-time-budget=5000 --dump-dom '" +
                                       url + "' 2>/dev/null");
    ASSERT_NE(dom.find("<title>huxgate</title>"), std::string::npos) << dom.substr(0, 500);
    EXPECT_TRUE(std::regex_search(dom, std::regex(R"re(data-controller="press1"[\s\S]*?<span class="state online">online</span>)re")))
        << dom;
    struct Cell {
        const char *gate;
        const char *value;
        const char *hex;
    };
    for (const Cell &c : {Cell{"MW00040", "4660", "1234h"}, Cell{"MB00200", "7", "07h"}, Cell{"MB00012.0", "1", "—"},
                          Cell{"MB00012.1", "0", "—"}}) {
        const std::regex row(std::string(R"re(<tr data-gate="press1/)re") + c.gate +
                             R"re("[^>]*>[\s\S]*?<td class="num v">([^<]*)</td><td class="num hex mono">([^<]*)</td>[\s\S]*?<span class="q good">good</span>)re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dom, m, row)) << c.gate << "\n" << dom;
        EXPECT_EQ(m[1].str(), c.value) << c.gate;
        EXPECT_EQ(m[2].str(), c.hex) << c.gate;
    }
    EXPECT_NE(dom.find("Marker area</dt><dd>1000h..1FFFh</dd>"), std::string::npos) << dom;
}

TEST_F(GateBrowser, ThePageFollowsTheControllerWritesWithTheTokenAndShowsALostLine) {
    Browser browser;
    ASSERT_EQ(browser.Do("open " + url), "ok\n");
    ASSERT_EQ(browser.Do("wait 10 " + ValueCell("MW00040") + " === '4660'"), "ok true\n");
    // A mark on this page: it must still be there after the change shows,
    // or the page was loaded again.
    ASSERT_EQ(browser.Do("eval window.huxMark = 42"), "ok 42\n");
    sim.sim.Poke(kMarker + 40, {0x35, 0x12});
    EXPECT_EQ(browser.Do("wait 10 " + ValueCell("MW00040") + " === '4661'"), "ok true\n");
    EXPECT_EQ(browser.Do("eval window.huxMark"), "ok 42\n") << "the page was reloaded";

    // A write from the page's own form, the token given once.
    ASSERT_EQ(browser.Do(std::string("eval sessionStorage.setItem('huxgate-token', '") + kToken + "'), 1"),
              "ok 1\n");
    const std::string form = "document.querySelector('tr[data-gate=\"press1/MB00200\"] form')";
    ASSERT_EQ(browser.Do("eval " + form + ".querySelector('input').value = '99'"), "ok \"99\"\n");
    ASSERT_EQ(browser.Do("eval " + form + ".requestSubmit(), 1"), "ok 1\n");
    // The result once the answer is in ("…" while it is on its way).
    EXPECT_EQ(browser.Do("wait 10 ((t) => t.length > 1 ? t : '')(" + form + ".querySelector('.result').textContent)"),
              "ok \"\\u2713 99\"\n");
    EXPECT_EQ(sim.sim.Peek(kMarker + 200, 1), (ps4sim::Bytes{99}));
    EXPECT_EQ(browser.Do("wait 10 " + ValueCell("MB00200") + " === '99'"), "ok true\n");

    // The line lost: the card says so, and the values turn stale.
    sim.sim.Stop();
    EXPECT_EQ(browser.Do("wait 15 document.querySelector('[data-controller=\"press1\"] .state').textContent === "
                         "'lost'"),
              "ok true\n");
    EXPECT_EQ(browser.Do("wait 15 document.querySelector('tr[data-gate=\"press1/MW00040\"] .q').textContent === "
                         "'stale'"),
              "ok true\n");
}

} // namespace
