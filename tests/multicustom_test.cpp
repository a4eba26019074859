/*
 * Exercises three layers: parsing one metric line, running a multicustom script through the update
 * path, and writing the report. run_multi builds a fresh counter from a config string, then runs
 * init and update while capturing stdout and timing the call, and gathers the values and alert
 * texts that result. The runner cases check the return code, values, alerts, elapsed time and one
 * expected printed message. The report test adds counters to the shared stats state, then
 * serializes them with stats_to_bson and reads back the keys under "custom".
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "customs_support.hpp"
#include "encoding.hpp"
#include "vesk_bson.hpp"

// Good output end to end, with its report elements, is in customs_test.sh.
namespace {

// n times U+FFFD, what a stray byte becomes.
std::string ffff(size_t n)
{
    // Each U+FFFD is three bytes, so ffff(85) gives 255 bytes, which is exactly what a 256-byte
    // name buffer holds before its terminator.
    std::string out;
    while (n--) out += "\xef\xbf\xbd";
    return out;
}

// When a case is not METRIC_OK, the expected name is empty and the value stays 0, except in the
// METRIC_TOO_LONG case, where the name is still filled up to 255 bytes. "1e3kb" shows that
// trailing text after the number is ignored, giving 1000.
TEST(MetricLine, NameWordsThenNumber)
{
    struct {
        std::string line;
        int code;
        std::string name;
        double value;
    } cases[] = {
        {"cpu\tsystem   5.5", METRIC_OK, "cpu system", 5.5},
        {"42\n", METRIC_OK, "", 42},
        {"mem 1e3kb\n", METRIC_OK, "mem", 1000},
        {"  padded -7\r\n", METRIC_OK, "padded", -7},
        {"load abc\n", METRIC_NO_NUMBER, "", 0},
        {"   \t\n", METRIC_NO_NUMBER, "", 0},
        {"\n", METRIC_EMPTY, "", 0},
        {"# total 5\n", METRIC_COMMENT, "", 0},
        {std::string(300, 'n') + " 1\n", METRIC_TOO_LONG, std::string(255, 'n'), 0},
        // a stray byte takes the three of U+FFFD in the name: 255 bytes fit, one more does not
        {std::string(85, '\xff') + " 3\n", METRIC_OK, ffff(85), 3},
        {std::string(85, '\xff') + "A 11\n", METRIC_TOO_LONG, ffff(85), 0},
    };
    for (const auto &c : cases) {
        char name[256];
        // Filling the buffer with 'z' makes the check below pass only if parse_metric_line writes
        // a terminator, even when it leaves the name empty.
        memset(name, 'z', sizeof name);
        double value = 0;
        EXPECT_EQ(parse_metric_line(c.line.c_str(), name, sizeof name, &value), c.code) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// What one multicustom update produced: its return code, each value with its id, every alert text,
// the captured stdout and the wall time.
struct mc_result {
    int ok;
    std::vector<std::pair<std::string, double>> values;
    std::vector<std::string> alerts;
    std::string out;
    double seconds;
};

mc_result run_multi(const std::string &cfg)
{
    // A new counter for each run, so no state carries over from an earlier case.
    auto c = std::make_unique<vesk_mymulticustom_counter>();
    vesk_copy(c->cfg_string, cfg);
    multicustom_init(c.get());
    // Capture begins before update so the errors and warnings it prints can be matched afterwards.
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    mc_result r{};
    r.ok = multicustom_update(c.get());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    r.out = testing::internal::GetCapturedStdout();
    r.seconds = took.count();
    EXPECT_EQ(c->updated, r.ok);
    // Walks the mc_count data entries in order and flattens their alerts into one list, so order
    // matters in comparisons.
    for (uint64_t i = 0; i < c->mc_count; i++) {
        r.values.emplace_back(c->data[i].id, c->data[i].value);
        for (int k = 0; k < c->data[i].agent_alerts_count; k++) r.alerts.push_back(c->data[i].agent_alerts[k].text);
    }
    return r;
}

TEST(MulticustomRunner, OutputProtocol)
{
    REQUIRE_ROOT();
    reset_agent_state();
    // 512 is the value cap; the seq case feeds 600 lines and expects only v 1 through v 512 to be
    // kept.
    std::vector<std::pair<std::string, double>> first512;
    for (int i = 1; i <= 512; i++) first512.emplace_back("v", i);
    // A line past the bound is shown as the others are, in at most 1024 bytes.
    const std::string too_long = "[error] [multicustom] 'printf 'long%4091s1\\nx 1\\n' ''' line too long (4096 bytes "
                                 "max):\n>\tlong" + std::string(1017, ' ') + "\xe2\x80\xa6\n";
    struct {
        const char *what;
        std::string cfg;
        int ok;
        std::vector<std::pair<std::string, double>> values;
        std::vector<std::string> alerts;
        const char *printed; // expected in standard output, or null
    } cases[] = {
        {"bad line skipped, shown printable, and the command", " sys printf 'load \\033]0;x\\n# c\\n\\nx 1\\n' #\r", 1,
         {{"x", 1}}, {},
         "[error] [multicustom] 'printf 'load \\033]0;x\\n# c\\n\\nx 1\\n' #\\x0d' cannot parse line (no double "
         "number at the end):\n>\tload \\x1b]0;x\n\n"},
        {"alert on every value", " sys alert=>90 printf 'disk 95\\nswap 3\\n'", 1, {{"disk", 95}, {"swap", 3}},
         {"disk >90", "swap >90"}, nullptr},
        {"only comments is empty output", " sys echo '# nothing'", 0, {}, {},
         "ERROR! Multicustom script has returned an empty string, killed\n"},
        {"server status may print nothing", " sys type=11001 echo '# nothing'", 1, {}, {}, nullptr},
        {"names become valid UTF-8", " sys printf 'caf\\303\\251 \\377x 1\\n'", 1, {{"caf\xc3\xa9 \xef\xbf\xbdx", 1}},
         {}, nullptr},
        {"a line with a NUL byte is refused whole", " sys printf 'nulval 5\\000 7\\nnul_a\\000junk 1\\nx 1\\n'", 1,
         {{"x", 1}}, {}, ">\tnulval 5\\x00 7\n"},
        // lines of 4096 and 4095 bytes, then a last one without newline, held to the same bound
        {"a last line of 4096 bytes", " sys printf 'a%4094s1\\nb%4093s2\\nc%4094s3' '' '' ''", 1, {{"b", 2}}, {},
         nullptr},
        {"a last line of 4095 bytes", " sys printf 'c%4093s3' ''", 1, {{"c", 3}}, {}, nullptr},
        {"a line of 4096 bytes is too long", " sys printf 'long%4091s1\\nx 1\\n' ''", 1, {{"x", 1}}, {},
         too_long.c_str()},
        {"refused identity", " sys uid=-1 echo 'x 1'", 0, {}, {}, "[custom] ERROR! Cannot setuid to '-1'\n"},
        {"at most 512 values", " sys seq 1 600 | sed 's/^/v /'", 1, first512, {},
         "[warning] too many values (600) in multicustom 'seq 1 600 | sed 's/^/v /'' (max 512 allowed)\n"},
        // a line that never ends, from a script that never ends
        {"deadline", " sys timeout=1 printf 'x 1\\npartial'; sleep 30", 0, {{"x", 1}}, {},
         "ERROR! Multicustom script running too long (1 sec), killed\n"},
    };
    // SCOPED_TRACE tags any failure with the case's description.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mc_result r = run_multi(c.cfg);
        EXPECT_EQ(r.ok, c.ok) << r.out;
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.alerts, c.alerts);
        // The deadline case sleeps 30 seconds under timeout=1, so this holds only if the script is
        // killed instead of waited for.
        EXPECT_LT(r.seconds, 3);
        if (c.printed) {
            // A substring search, so other output printed during the run does not affect the
            // check.
            EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        }
    }
}

// Names that are one once made valid, or once joined to the report name, or
// simply printed twice: the report holds each key once.
TEST(MulticustomReport, NoKeyTwice)
{
    REQUIRE_ROOT();
    reset_agent_state();
    config.id = 1;
    std::string ff;
    // printf octal escapes: 85 stray bytes become 255 bytes of U+FFFD, and the following letter
    // makes the name too long, so those two lines yield no value.
    for (int i = 0; i < 85; i++) ff += "\\377";
    testing::internal::CaptureStdout();
    for (std::string cfg : {" mc uid=0 gid=0 printf '" + ff + "A 11\\n" + ff +
                                "B 22\\n\\377 1\\n\\357\\277\\275 2\\nd 3\\nd 4\\nx_y 5\\n'",
                            std::string(" mc_x uid=0 gid=0 echo 'y 6'")}) {
        // Takes the next free slot in the global stats table and counts it, so stats_to_bson sees
        // both counters.
        auto &c = stats.multicustom_counters[stats.nmulticustom_counters++];
        mymulticustom_set(&c, cfg.c_str(), {.tobson = multicustom_tobson});
        multicustom_init(&c);
        multicustom_update(&c);
        c.mustBeUpdated = 1;
        multicustom_delta(&c, 0, 0);
    }
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    stats_to_bson(&raw, &len, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Owns the serialized buffer and releases it with free on every exit, including a failed
    // ASSERT.
    std::unique_ptr<uint8_t, void (*)(void *)> doc(raw, free);
    bson_t report;
    bson_iter_t it, custom;
    ASSERT_TRUE(raw && bson_init_static(&report, raw, len) && bson_iter_init_find(&it, &report, "custom") &&
                bson_iter_recurse(&it, &custom));
    std::vector<std::string> keys;
    while (bson_iter_next(&custom)) keys.emplace_back(bson_iter_key(&custom));
    // \377 and a literal U+FFFD both become mc_ plus U+FFFD, d repeats, and mc with x_y collides
    // with mc_x with y. That leaves three keys and three that are left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"mc_" + ffff(1), "mc_d", "mc_x_y"}));
    EXPECT_NE(out.find("report: left out 3 custom objects named as an earlier one\n"), std::string::npos) << out;
}

} // namespace
