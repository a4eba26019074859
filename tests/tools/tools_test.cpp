// The test tools against documents built with libbson and signatures from sha1sum.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../process_stat.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// A temporary directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/tools_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened reads as an empty vector, so a packet file that was never written
// compares unequal to any packet.
bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// status stays -1 unless the command exited normally, so a command killed by a signal never
// matches an expected exit code.
struct result {
    int status;
    std::string out;
};

// Runs `cmd FILE` with the bytes in FILE; its standard output and exit status.
result run_on(const std::string &cmd, const bytes &input)
{
    // The input goes to a file in a fresh directory that is removed when this returns, and the
    // command gets the file's path as its last argument.
    temp_dir dir;
    std::string file = dir.path + "/in";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(input.data()), std::ssize(input));
    result r{-1, ""};
    // Standard error is discarded, so out holds only what the command printed on standard output.
    FILE *p = popen((cmd + " " + file + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// Copies the serialized document: the b->len bytes that start at bson_get_data.
bytes of(const bson_t *b) { return bytes(bson_get_data(b), bson_get_data(b) + b->len); }

// The packet: the document and 40 hex digits of SHA-1(document + secret), by sha1sum.
bytes signed_packet(const bytes &doc, const std::string &secret)
{
    // sha1sum prints 40 hex digits, then the file name; substr keeps only the digits. With an
    // empty secret the signature is SHA-1 of the document alone.
    bytes keyed = doc;
    keyed.insert(keyed.end(), secret.begin(), secret.end());
    std::string sig = run_on("sha1sum", keyed).out.substr(0, 40);
    bytes packet = doc;
    packet.insert(packet.end(), sig.begin(), sig.end());
    return packet;
}

// The types a report holds.
TEST(Bson2Json, TypesDepthFirst)
{
    bson_t *b = bson_new();
    BSON_APPEND_DOUBLE(b, "d", 0.1);
    // Holds a backslash, a tab, a newline, the control byte 0x01 and two non-ASCII bytes. The
    // expected line shows each escaped: the backslash doubled, \t, \n, and \x01, \xc3, \xa9 as
    // hex.
    BSON_APPEND_UTF8(b, "s", "a\\b\tc\nd\x01\xc3\xa9");
    bson_t sub, arr, inner;
    // A nested document prints its own line with an empty value, then each member under a dotted
    // path such as mem.total.
    BSON_APPEND_DOCUMENT_BEGIN(b, "mem", &sub);
    BSON_APPEND_INT64(&sub, "total", -5000000000LL);
    bson_append_document_end(b, &sub);
    // The agent's arrays hold named documents, not "0", "1", ...
    BSON_APPEND_ARRAY_BEGIN(b, "custom", &arr);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "disk_root", &inner);
    BSON_APPEND_INT32(&inner, "value", -7);
    bson_append_document_end(&arr, &inner);
    bson_append_array_end(b, &arr);
    BSON_APPEND_BOOL(b, "t", true);
    BSON_APPEND_BOOL(b, "f", false);
    // The dot in this key is printed as it is and only the tab is escaped, so the key shows as
    // a.b\t.
    BSON_APPEND_INT32(b, "a.b\t", 3);
    result r = run_on(BSON2JSON, of(b));
    bson_destroy(b);
    EXPECT_EQ(r.status, 0);
    // Lines come in document order, depth first. The double is printed with 17 significant digits,
    // so 0.1 shows as 0.10000000000000001.
    EXPECT_EQ(r.out, "d\tdouble\t0.10000000000000001\n"
                     "s\tstring\ta\\\\b\\tc\\nd\\x01\\xc3\\xa9\n"
                     "mem\tdocument\t\n"
                     "mem.total\tint64\t-5000000000\n"
                     "custom\tarray\t\n"
                     "custom.disk_root\tdocument\t\n"
                     "custom.disk_root.value\tint32\t-7\n"
                     "t\tbool\ttrue\n"
                     "f\tbool\tfalse\n"
                     "a.b\\t\tint32\t3\n");
}

TEST(Bson2Json, PacketsAndRefusals)
{
    bson_t *b = BCON_NEW("a", BCON_INT32(1));
    const bytes doc = of(b);
    bson_destroy(b);
    // Signed with an empty secret. The "unsigned packet" case also passes with --packet, so the
    // tool accepts a document with or without 40 trailing digits. It has no secret to check them
    // against.
    const bytes packet = signed_packet(doc, "");
    const struct {
        const char *what;
        bytes input;
        const char *args;
        int status;
        const char *out;
    } cases[] = {
        {"document", doc, "", 0, "a\tint32\t1\n"},
        {"signed packet", packet, "--packet", 0, "a\tint32\t1\n"},
        {"unsigned packet", doc, "--packet", 0, "a\tint32\t1\n"},
        {"signature without --packet", packet, "", 1, ""},
        {"39 trailing digits", bytes(packet.begin(), packet.end() - 1), "--packet", 1, ""},
        {"invalid UTF-8 key", {0x0c, 0, 0, 0, 0x10, 0xff, 0, 1, 0, 0, 0, 0}, "", 1, ""},
        // libbson alone lets the next four through.
        {"value cut inside a character", {0x0f, 0, 0, 0, 0x02, 's', 0, 3, 0, 0, 0, 'a', 0xc3, 0, 0}, "", 1, ""},
        {"overlong sequence", {0x10, 0, 0, 0, 0x02, 's', 0, 4, 0, 0, 0, 0xe0, 0x80, 0x80, 0, 0}, "", 1, ""},
        {"nested key cut inside a character",
         {0x15, 0, 0, 0, 0x03, 'o', 0, 0x0d, 0, 0, 0, 0x02, 0xc3, 0, 1, 0, 0, 0, 0, 0, 0}, "", 1, ""},
        {"surrogate", {0x10, 0, 0, 0, 0x02, 's', 0, 4, 0, 0, 0, 0xed, 0xa0, 0x80, 0, 0}, "", 1, ""},
        {"truncated", bytes(doc.begin(), doc.end() - 1), "", 1, ""},
        {"empty input", {}, "", 1, ""},
    };
    // A refused input must also print nothing: out is expected to be empty wherever status is 1.
    for (const auto &c : cases) {
        result r = run_on(std::string(BSON2JSON) + " " + c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST(VeskCollector, UdpPacketsVerifiedAndStored)
{
    bson_t *b = BCON_NEW("name", BCON_UTF8("host"));
    const bytes doc = of(b);
    bson_destroy(b);
    const bytes good = signed_packet(doc, "s3cr3t");
    bytes wrong = good;
    // Flipping the last digit between '0' and '1' makes a signature that still has 40 hex digits
    // but differs from the good one. The collector must therefore report "bad signature", not a
    // malformed tail.
    wrong.back() = wrong.back() == '0' ? '1' : '0';

    temp_dir dir;
    // Port 0 lets the kernel choose the port, and the first line printed names it. With --count 3
    // the collector exits 0 after the third packet; --timeout 20 limits the wait if packets go
    // missing.
    std::string cmd = std::string(VESK_COLLECTOR) + " --port 0 --secret s3cr3t --count 3 --timeout 20 --out " + dir.path;
    FILE *c = popen(cmd.c_str(), "r");
    // Returns an empty string once the collector's output ends.
    auto line = [c] {
        char buf[512];
        return std::string(fgets(buf, sizeof buf, c) ? buf : "");
    };
    // "listening udp 127.0.0.1:PORT"
    std::string first = line();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port follows the last ':' of the first line; atoi stops at the newline.
    sa.sin_port = htons(static_cast<uint16_t>(atoi(first.c_str() + first.rfind(':') + 1)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    for (const bytes &p : {good, wrong, doc})
        EXPECT_EQ(sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa), std::ssize(p));
    close(s);
    EXPECT_EQ(line(), "packet 1: " + std::to_string(good.size()) + " bytes, valid\n");
    EXPECT_EQ(line(), "packet 2: " + std::to_string(wrong.size()) + " bytes, invalid: bad signature\n");
    // The bare document has no 40-byte tail, so with a secret given it is reported as unsigned
    // rather than as a bad signature.
    EXPECT_EQ(line(), "packet 3: " + std::to_string(doc.size()) + " bytes, invalid: no signature\n");
    EXPECT_EQ(pclose(c), 0);
    // Each packet-K.bin holds the raw bytes received, whatever the verdict on them.
    EXPECT_EQ(read_file(dir.path + "/packet-1.bin"), good);
    EXPECT_EQ(read_file(dir.path + "/packet-2.bin"), wrong);
    EXPECT_EQ(read_file(dir.path + "/packet-3.bin"), doc);
}

// A collector told to stop takes what was sent before the signal first, over UDP and
// TCP: a test stops it right after the agent ends and loses nothing. It is held
// stopped while the packets arrive, so they wait in its socket, signal and all. It is
// stopped in its wait for a packet, which the signal then ends before any is taken.
TEST(VeskCollector, StopTakesWhatArrivedFirst)
{
    bson_t *b = BCON_NEW("name", BCON_UTF8("host"));
    const bytes doc = of(b);
    bson_destroy(b);
    for (const char *proto : {"udp", "tcp"}) {
        SCOPED_TRACE(proto);
        const bool tcp = proto[0] == 't';
        temp_dir dir;
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        // The child's standard output becomes the pipe, so the parent reads its lines. _exit(127)
        // runs only if execl fails.
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            // Without --count, only SIGTERM or the 60-second time-out ends this collector.
            execl(VESK_COLLECTOR, VESK_COLLECTOR, "--port", "0", tcp ? "--tcp" : "--udp", "--timeout", "60", "--out",
                  dir.path.c_str(), nullptr);
            _exit(127);
        }
        // The parent closes its write end so that the reads below see end of file once the
        // collector exits.
        close(out[1]);
        FILE *lines = fdopen(out[0], "r");
        char buf[512];
        std::string first = fgets(buf, sizeof buf, lines) ? buf : "";
        ASSERT_TRUE(first.starts_with(std::string("listening ") + proto)) << first;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(atoi(first.c_str() + first.rfind(':') + 1)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto *a = reinterpret_cast<sockaddr *>(&sa);

        // After its first line, sleeping means waiting for a packet.
        auto reaches = [pid](char state) {
            // Polls /proc/PID/stat up to 500 times at 2 ms intervals, about one second, for the
            // state letter.
            for (int i = 0; i < 500 && process_stat_of(pid).state != state; i++) usleep(2000);
            return process_stat_of(pid).state == state;
        };
        ASSERT_TRUE(reaches('S'));
        // A stopped collector ('T') takes nothing, so the three packets below wait in its socket.
        // For TCP, connect still completes through the listen backlog and the write lands in the
        // kernel's buffer.
        kill(pid, SIGSTOP);
        ASSERT_TRUE(reaches('T'));
        for (int k = 0; k < 3; k++) {
            int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
            EXPECT_TRUE(tcp ? connect(s, a, sizeof sa) == 0 && write(s, doc.data(), doc.size()) == std::ssize(doc)
                            : sendto(s, doc.data(), doc.size(), 0, a, sizeof sa) == std::ssize(doc));
            close(s);
        }
        // SIGTERM stays pending while the process is stopped. After SIGCONT the collector must
        // still take all three queued packets before it exits.
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
        std::string rest;
        while (fgets(buf, sizeof buf, lines)) rest += buf;
        fclose(lines);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string valid = std::to_string(doc.size()) + " bytes, valid\n";
        EXPECT_EQ(rest, "packet 1: " + valid + "packet 2: " + valid + "packet 3: " + valid);
        // The third file matching the document shows the last packet was stored, not only printed,
        // before the exit.
        EXPECT_EQ(read_file(dir.path + "/packet-3.bin"), doc);
    }
}

} // namespace
